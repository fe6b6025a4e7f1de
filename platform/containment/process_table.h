// One reading of the system's process table from /proc: for every process its parent, its process
// group and its state, and the members of a process tree within one reading.
//
// A tree's members are its seeds, every process of its group, and, transitively, every child of a
// member: a descendant that moved itself into another group or session (setsid, setpgid) is still
// found through its parent link as long as that parent lives. An orphan (its parent gone, so it was
// handed to init) is found only through the group.
//
// A reading is a snapshot: processes start and end while /proc is read, and one that ends during the
// reading is simply left out. Errors: "read /proc: {}".
//
// Threads: free functions without state; any thread. They read /proc, so they belong on a thread
// that may do short file work.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

struct ProcessEntry {
    int process_id = 0;
    int parent_id = 0;
    int group_id = 0;
    // The state letter of /proc/<pid>/stat ('R', 'S', 'D', 'T', 'Z', ...).
    char state = '?';

    // Zombies and dead processes count as gone.
    bool is_live() const { return state != 'Z' && state != 'X' && state != 'x'; }
    // Stopped by a signal or by a tracer: such a process runs no code and starts no process.
    bool is_stopped() const { return state == 'T' || state == 't'; }
};

// One /proc/<pid>/stat text: "pid (comm) state ppid pgrp ...". The command name may hold spaces and
// parentheses, so the fields are read after its last ')'.
std::optional<ProcessEntry> parse_process_stat(std::string_view stat);

std::expected<std::vector<ProcessEntry>, std::string> read_process_table();
// None when the process is gone (or its entry cannot be read).
std::optional<ProcessEntry> read_process_entry(int process_id);

// The members of the tree with these seeds and this process group (none: no group) in `table`.
std::vector<ProcessEntry> tree_members(
    std::span<ProcessEntry const> table, std::span<int const> seeds, std::optional<int> group_id);

}
