// The detector's debug log: short lines about meeting detection, written only while the switch
// ZARN_DETECTOR_DEBUG is "true", "on" or "1" (exactly). The switch is read at every use, so it can be
// turned on for a running program's children or tests without a restart of anything cached.
//
// The file is "detector-debug.log" in the folder "zarn-desktop" under $APPDATA when that is set,
// else under $XDG_STATE_HOME (default ~/.local/state). It is only ever appended to: each line is
// one open, one write and one close, so lines of concurrent writers stay whole. Every failure is
// silent; the program never reads the file.
//
// Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::desktop::detector {

inline constexpr std::string_view detector_debug_variable = "ZARN_DETECTOR_DEBUG";
inline constexpr std::string_view detector_debug_folder = "zarn-desktop";
inline constexpr std::string_view detector_debug_file = "detector-debug.log";

// Reads one environment variable; nullopt when unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvironmentReader process_environment();

bool detector_debug_enabled(EnvironmentReader const& environment);
bool detector_debug_enabled();

// Where the log goes; nullopt when no base folder is known.
std::optional<std::filesystem::path> detector_debug_log_path(EnvironmentReader const& environment);

// "HH:MM:SS.mmm message\n" in local time; the message unchanged (line feeds included).
std::string format_detector_debug_line(std::chrono::system_clock::time_point at, std::string_view message);

// Appends one line when the switch is on; never fails, never reports.
void append_detector_debug_log(std::string_view message, EnvironmentReader const& environment);
void append_detector_debug_log(std::string_view message);

}
