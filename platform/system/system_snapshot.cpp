/*
 * Cuts proc text into lines and each line into a name and a value, from which the two parsers pick
 * the names they know and skip the rest. The snapshot reader feeds them the files' text and asks
 * sysinfo(2) for a memory figure they could not supply. The helpers pass views into the text that
 * was read, so it must outlive the parse; brands and figures are copied out. A figure that neither
 * source gives ends as 0.
 */
#include "platform/system/system_snapshot.h"

#include "common/text/ascii.h"

#include <sys/sysinfo.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace zarn::platform::system {

namespace {

using common::text::trim_ascii_whitespace;

// "name<tabs> : value" → name and value, each trimmed; nullopt for a line without a colon.
std::optional<std::pair<std::string_view, std::string_view>> split_field(std::string_view line)
{
    // The first colon splits, so a value with a colon of its own stays whole.
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return std::pair(trim_ascii_whitespace(line.substr(0, colon)), trim_ascii_whitespace(line.substr(colon + 1)));
}

// A last line without a newline is still visited, and a closing newline adds no empty line:
// "a\nb\n" visits "a" and "b".
template <typename Visit>
void for_each_line(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        auto end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> parse_kilobytes(std::string_view value)
{
    // "16318480 kB"
    auto space = value.find(' ');
    std::string_view digits = value.substr(0, space);
    std::uint64_t kilobytes = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), kilobytes);
    // The number must fill everything before the space, so "12x kB" is refused; the unit itself is
    // not checked.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    // Refused here because the multiplication below would wrap to a small figure.
    if (kilobytes > UINT64_MAX / 1024)
        return std::nullopt;
    return kilobytes * 1024;
}

std::optional<std::string> read_text(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    // Reads to the end without asking for a size, since files under /proc report a size of 0.
    std::ostringstream text;
    text << file.rdbuf();
    return std::move(text).str();
}

}

std::vector<std::string> parse_cpuinfo_brands(std::string_view text)
{
    std::vector<std::string> brands;
    for_each_line(text, [&](std::string_view line) {
        auto field = split_field(line);
        if (!field)
            return;
        // The entry is added before its name is known, so a processor without a "model name" still
        // counts.
        if (field->first == "processor")
            brands.emplace_back();
        else if (field->first == "model name" && !brands.empty() && brands.back().empty())
            brands.back() = std::string(field->second);
    });
    return brands;
}

MemoryFigures parse_meminfo(std::string_view text)
{
    MemoryFigures figures;
    for_each_line(text, [&](std::string_view line) {
        auto field = split_field(line);
        if (!field)
            return;
        if (field->first == "MemTotal")
            figures.total_bytes = parse_kilobytes(field->second);
        else if (field->first == "MemAvailable")
            figures.available_bytes = parse_kilobytes(field->second);
    });
    return figures;
}

SystemSnapshot read_system_snapshot(SystemSnapshotSources const& sources)
{
    SystemSnapshot snapshot;
    if (auto cpuinfo = read_text(sources.cpuinfo))
        snapshot.processor_brands = parse_cpuinfo_brands(*cpuinfo);

    MemoryFigures figures;
    if (auto meminfo = read_text(sources.meminfo))
        figures = parse_meminfo(*meminfo);
    if (!figures.total_bytes || !figures.available_bytes) {
        struct sysinfo info { };
        if (::sysinfo(&info) == 0) {
            // The counts are multiples of mem_unit; taking 0 as 1 keeps them from becoming 0.
            std::uint64_t const unit = info.mem_unit == 0 ? 1 : info.mem_unit;
            if (!figures.total_bytes)
                figures.total_bytes = static_cast<std::uint64_t>(info.totalram) * unit;
            // Kernels before 3.14 have no MemAvailable; free plus buffers is the old estimate.
            if (!figures.available_bytes)
                figures.available_bytes = (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit;
        }
    }
    snapshot.ram_total_bytes = figures.total_bytes.value_or(0);
    snapshot.ram_available_bytes = figures.available_bytes.value_or(0);
    return snapshot;
}

}
