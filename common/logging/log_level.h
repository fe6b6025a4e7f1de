// Severity of a log record, and the level a filter lets through. The order is the filter order:
// a filter at Info lets Error, Warn and Info records through. Off appears only in filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::common::logging {

enum class LogLevel : std::uint8_t {
    Off = 0,
    Error,
    Warn,
    Info,
    Debug,
    Trace,
};

// "off", "error", "warn", "info", "debug", "trace", in any letter case.
std::optional<LogLevel> parse_log_level(std::string_view text);

// "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE": the names records are written with.
std::string_view log_level_name(LogLevel level);

}
