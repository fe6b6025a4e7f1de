/*
 * Finds the llama-server executable and reads a graphics device from its device listing. The
 * locating rules work only on values passed to them, and a thin wrapper supplies the environment
 * variable and this program's own path. The probe likewise only runs the executable and hands the
 * printed text to a separate parser, which walks it line by line and stops at the first line that
 * yields a device. Locating reports failures as text, while probing turns them into an empty
 * result.
 */
#include "edge-core/llama/llama_discovery.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "common/text/utf8.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>

namespace zarn::edge {

namespace {

auto& log()
{
    return common::logging::logger("zarn_edge_core::llama::discovery");
}

constexpr std::string_view PLAIN_NAME = "llama-server";
constexpr std::string_view TARGET_NAME = "llama-server-x86_64-unknown-linux-gnu";
constexpr std::array<std::string_view, 5> DEVICE_PREFIXES { "MTL", "CUDA", "Vulkan", "ROCm", "SYCL" };

// Whether the path's metadata can be read (links followed).
bool has_metadata(std::filesystem::path const& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0;
}

// Trims Unicode white space, not just ASCII, so indented listing lines still match a prefix at
// their first character.
std::string_view trim_ascii_line(std::string_view line)
{
    return common::text::trim_unicode_white_space(line);
}

// The first word of `text` as an unsigned decimal with an optional leading '+'.
std::optional<std::uint64_t> leading_number(std::string_view text)
{
    // Words are bounded by Unicode white space, stepped over one code point at a time, so a
    // multi-byte space is never cut in half.
    std::size_t start = 0;
    while (start < text.size()) {
        auto const [c, length] = common::text::next_code_point(text.substr(start));
        if (!common::text::is_unicode_white_space(c))
            break;
        start += length;
    }
    std::size_t end = start;
    while (end < text.size()) {
        auto const [c, length] = common::text::next_code_point(text.substr(end));
        if (common::text::is_unicode_white_space(c))
            break;
        end += length;
    }
    std::string_view word = text.substr(start, end - start);
    // std::from_chars accepts no leading '+', so one is removed here; a second one makes the parse
    // fail.
    if (!word.empty() && word.front() == '+')
        word.remove_prefix(1);
    if (word.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto const [rest, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be digits: "8192" passes, while "8192MiB", "-1" and a value beyond 64
    // bits all give none.
    if (error != std::errc {} || rest != word.data() + word.size())
        return std::nullopt;
    return value;
}

// Expects "{id}: {name} ({number} ...". For "CUDA0: Card (8192 MiB, 8000 MiB free)" the name is
// "Card" and the size 8192 * 1,048,576 = 8,589,934,592 bytes; the second number is not read.
std::optional<LlamaDeviceInfo> parse_device_line(std::string_view line)
{
    auto const colon = line.find(": ");
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view const rest = line.substr(colon + 2);
    auto const paren = rest.find(" (");
    if (paren == std::string_view::npos)
        return std::nullopt;
    auto const mib = leading_number(rest.substr(paren + 2));
    // The upper bound keeps the multiplication below from wrapping: the largest accepted count is
    // 17,592,186,044,415. A size of zero counts as no usable report.
    if (!mib || *mib == 0 || *mib > UINT64_MAX / 1'048'576)
        return std::nullopt;
    return LlamaDeviceInfo { std::string(trim_ascii_line(rest.substr(0, paren))), *mib * 1'048'576 };
}

}

std::expected<std::filesystem::path, std::string> locate_llama_server_from(
    std::optional<std::string> const& env_value, std::expected<std::filesystem::path, std::string> const& current_exe)
{
    // A set variable is final: if its path is missing the call fails instead of falling back to
    // the program's folder, so a mistyped override is noticed.
    if (env_value) {
        std::filesystem::path const path(*env_value);
        if (has_metadata(path))
            return path;
        return std::unexpected(fmt::format("{} points at a missing file: {}", LLAMA_SERVER_ENV, *env_value));
    }
    if (!current_exe)
        return std::unexpected(fmt::format("locate current exe: {}", current_exe.error()));
    // Links are resolved so that the search runs in the real folder of the program. When that
    // fails, for example because the running file was deleted, the unresolved path still gives a
    // folder to try.
    std::error_code error;
    auto canonical = std::filesystem::canonical(*current_exe, error);
    if (error)
        canonical = *current_exe;
    auto const folder = canonical.parent_path();
    if (folder.empty() || !canonical.has_filename())
        return std::unexpected(std::string("main binary has no parent dir"));
    auto const plain = folder / PLAIN_NAME;
    auto const target = folder / TARGET_NAME;
    if (has_metadata(plain))
        return plain;
    if (has_metadata(target))
        return target;
    return std::unexpected(fmt::format("llama-server binary not found next to {} \u2014 looked for {} and {}",
        common::files::path_text(*current_exe), common::files::path_text(plain), common::files::path_text(target)));
}

std::expected<std::filesystem::path, std::string> locate_llama_server()
{
    std::optional<std::string> env_value;
    // The name is copied into a std::string because getenv needs a terminating zero, which a
    // string_view does not promise.
    if (char const* value = std::getenv(std::string(LLAMA_SERVER_ENV).c_str()))
        env_value = value;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // The read error is passed on, not returned here, so a set variable still works when the
    // program's own path cannot be read.
    if (error)
        return locate_llama_server_from(env_value, std::unexpected(common::system_error_text(error.value())));
    return locate_llama_server_from(env_value, exe);
}

std::optional<LlamaDeviceInfo> parse_llama_device_listing(std::string_view listing)
{
    while (!listing.empty()) {
        auto const newline = listing.find('\n');
        std::string_view line = listing.substr(0, newline);
        // A last line without a newline empties the listing, which ends the loop after that line
        // is examined.
        listing = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = trim_ascii_line(line);
        for (auto const prefix : DEVICE_PREFIXES) {
            if (!line.starts_with(prefix))
                continue;
            if (auto device = parse_device_line(line))
                return device;
            // No prefix begins with another one, so once one has matched, the rest cannot; an
            // unparsable device line just moves the search to the next line.
            break;
        }
    }
    return std::nullopt;
}

std::optional<LlamaDeviceInfo> probe_llama_devices(
    std::filesystem::path const& executable, DeviceProbeLimits const& limits)
{
    common::process::SpawnOptions options;
    options.program = executable.string();
    options.arguments = { "--list-devices" };
    // With no input to wait for, the child cannot block on a read; the time limit covers other
    // hangs.
    options.stdin_mode = common::process::Stdio::Null;
    auto const run = common::process::run_to_completion(options, { .time_limit = limits.time_limit });
    if (!run) {
        ZARN_LOG_DEBUG(log(), "llama --list-devices probe failed to run: {}", run.error());
        return std::nullopt;
    }
    std::string text = common::text::utf8_lossy(run->stdout_bytes);
    text += common::text::utf8_lossy(run->stderr_bytes);
    return parse_llama_device_listing(text);
}

}
