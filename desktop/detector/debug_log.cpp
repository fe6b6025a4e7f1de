/*
 * Appends timestamped detector lines to a per-user log, gated by an environment switch.
 * append_detector_debug_log checks the switch, resolves the path, creates the folder, formats the
 * line and writes it, and it gives up quietly when there is no path or the file cannot be opened.
 * Lookups go through an EnvironmentReader, so a caller can supply its own values; the overloads
 * without one use process_environment(). No state is kept between calls.
 */
#include "desktop/detector/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace zarn::desktop::detector {

EnvironmentReader process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, so the name is
        // copied. A variable set to nothing comes back as an empty string, not as nullopt.
        char const* value = std::getenv(std::string(name).c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
}

bool detector_debug_enabled(EnvironmentReader const& environment)
{
    auto value = environment(detector_debug_variable);
    return value && (*value == "true" || *value == "on" || *value == "1");
}

bool detector_debug_enabled()
{
    return detector_debug_enabled(process_environment());
}

std::optional<std::filesystem::path> detector_debug_log_path(EnvironmentReader const& environment)
{
    std::filesystem::path base;
    // An empty APPDATA or HOME counts as unset. With only HOME=/home/u the result is
    // /home/u/.local/state/zarn-desktop/detector-debug.log.
    if (auto appdata = environment("APPDATA"); appdata && !appdata->empty()) {
        base = *appdata;
    } else if (auto state = environment("XDG_STATE_HOME"); state && std::filesystem::path(*state).is_absolute()) {
        // The base-directory rules: a relative XDG_STATE_HOME is ignored.
        base = *state;
    } else if (auto home = environment("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".local" / "state";
    } else {
        return std::nullopt;
    }
    return base / detector_debug_folder / detector_debug_file;
}

std::string format_detector_debug_line(std::chrono::system_clock::time_point at, std::string_view message)
{
    auto const since_epoch = at.time_since_epoch();
    // floor, unlike a truncating cast, keeps millis within 0 to 999 even before the epoch: -0.25 s
    // gives second -1 and 750 ms.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    std::time_t const whole = static_cast<std::time_t>(seconds.count());
    std::tm local {};
    localtime_r(&whole, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03} {}\n", local.tm_hour, local.tm_min, local.tm_sec, millis, message);
}

void append_detector_debug_log(std::string_view message, EnvironmentReader const& environment)
{
    if (!detector_debug_enabled(environment))
        return;
    auto path = detector_debug_log_path(environment);
    if (!path)
        return;
    // The error needs no check: if the folder is missing, the open below fails and the call
    // returns.
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    // The whole line in one write on an O_APPEND descriptor: concurrent writers never interleave
    // inside a line.
    std::string const line = format_detector_debug_line(std::chrono::system_clock::now(), message);
    int const fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

void append_detector_debug_log(std::string_view message)
{
    append_detector_debug_log(message, process_environment());
}

}
