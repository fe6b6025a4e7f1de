/*
 * Turns the text of /proc stat entries into process records and picks the members of one tree out
 * of a set of them. Both readers go through one helper that opens an entry relative to a /proc
 * descriptor and passes its text to the parser. The tree search does no reading of its own, so its
 * answer is only as fresh as the table it is given.
 */
#include "platform/containment/process_table.h"

#include "common/error/system_error_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace zarn::platform {

namespace {

// The next space-separated field of `rest` as a number; the field is consumed.
std::optional<int> take_number(std::string_view& rest)
{
    auto const end = rest.find(' ');
    auto const field = rest.substr(0, end);
    int value = 0;
    auto const [last, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be a number: "12x" stops early and an empty field has no digits, so
    // both fail and leave `rest` unconsumed.
    if (error != std::errc() || last != field.data() + field.size())
        return std::nullopt;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return value;
}

std::optional<ProcessEntry> read_entry_at(int proc_fd, char const* name)
{
    int const fd = openat(proc_fd, (std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // One read is enough, as the parsed fields stand at the front of the line; a cut-off tail does
    // no harm.
    char buffer[1024];
    ssize_t const length = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (length <= 0)
        return std::nullopt;
    return parse_process_stat(std::string_view(buffer, static_cast<std::size_t>(length)));
}

}

std::optional<ProcessEntry> parse_process_stat(std::string_view stat)
{
    ProcessEntry entry;
    auto const name_start = stat.find(" (");
    auto const name_end = stat.rfind(')');
    // The last test also guarantees that `rest` below is not empty, so taking its first character
    // is valid.
    if (name_start == std::string_view::npos || name_end == std::string_view::npos || name_end < name_start
        || name_end + 2 >= stat.size())
        return std::nullopt;
    std::string_view head = stat.substr(0, name_start);
    auto pid = take_number(head);
    if (!pid)
        return std::nullopt;
    entry.process_id = *pid;
    auto rest = stat.substr(name_end + 2);
    entry.state = rest[0];
    // Drops the state letter and its space: for "7 (a) b) S 1 7 7", `rest` goes from "S 1 7 7" to
    // "1 7 7", giving parent 1 and group 7.
    rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
    auto parent = take_number(rest);
    auto group = take_number(rest);
    if (!parent || !group)
        return std::nullopt;
    entry.parent_id = *parent;
    entry.group_id = *group;
    return entry;
}

std::expected<std::vector<ProcessEntry>, std::string> read_process_table()
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return std::unexpected("read /proc: " + common::system_error_text(errno));
    std::vector<ProcessEntry> table;
    while (dirent* entry = readdir(proc)) {
        std::string_view const name(entry->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        // A process that ends during the reading is simply left out.
        if (auto read = read_entry_at(dirfd(proc), entry->d_name))
            table.push_back(*read);
    }
    closedir(proc);
    return table;
}

std::optional<ProcessEntry> read_process_entry(int process_id)
{
    int const proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return std::nullopt;
    auto entry = read_entry_at(proc, std::to_string(process_id).c_str());
    close(proc);
    return entry;
}

// Indexes the table by parent, then walks down from the seeds and group members. With seed 10, a
// child 11 in group 11 and its child 12 in group 12 are both found. A seed absent from the table
// adds nothing.
std::vector<ProcessEntry> tree_members(
    std::span<ProcessEntry const> table, std::span<int const> seeds, std::optional<int> group_id)
{
    std::unordered_map<int, std::vector<ProcessEntry const*>> children;
    std::unordered_set<int> chosen;
    std::vector<ProcessEntry const*> pending;
    std::unordered_set<int> const seed_set(seeds.begin(), seeds.end());
    for (auto const& entry : table) {
        children[entry.parent_id].push_back(&entry);
        if (seed_set.contains(entry.process_id) || (group_id && entry.group_id == *group_id)) {
            if (chosen.insert(entry.process_id).second)
                pending.push_back(&entry);
        }
    }
    std::vector<ProcessEntry> members;
    while (!pending.empty()) {
        auto const* member = pending.back();
        pending.pop_back();
        members.push_back(*member);
        auto found = children.find(member->process_id);
        if (found == children.end())
            continue;
        for (auto const* child : found->second) {
            // `chosen` admits each id once, so a process reached both by group and by parent is
            // listed once and the walk ends even if parent links form a loop.
            if (chosen.insert(child->process_id).second)
                pending.push_back(child);
        }
    }
    return members;
}

}
