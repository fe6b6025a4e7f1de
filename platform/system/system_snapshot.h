// A snapshot of the machine's processors and memory, as the system information command reports
// them: the brand string of every logical processor from /proc/cpuinfo, total and available
// physical memory from /proc/meminfo (sysinfo(2) for a figure that file does not give). The
// process list is never read.
//
// The parsers are pure functions; read_system_snapshot reads the files each time it is called
// (blocking, small reads). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::system {

struct SystemSnapshot {
    // One entry per logical processor, in the file's order; the "model name" value as written
    // (empty when the processor's block has none).
    std::vector<std::string> processor_brands;
    std::uint64_t ram_total_bytes = 0;
    std::uint64_t ram_available_bytes = 0;
};

struct SystemSnapshotSources {
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path meminfo = "/proc/meminfo";
};

// The processors of a /proc/cpuinfo text: a block begins at each "processor" line.
std::vector<std::string> parse_cpuinfo_brands(std::string_view text);

struct MemoryFigures {
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> available_bytes;
};

// MemTotal and MemAvailable of a /proc/meminfo text (values in kB, returned in bytes).
MemoryFigures parse_meminfo(std::string_view text);

// Unreadable files give no processors and the sysinfo(2) memory figures.
SystemSnapshot read_system_snapshot(SystemSnapshotSources const& sources = {});

}
