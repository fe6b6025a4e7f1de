// The log filter: which records of which module targets are written.
//
// The filter text (ZARN_LOG) is a comma-separated list of directives, optionally followed by "/" and a
// regular expression that a record's formatted message must contain a match of:
//
//   info                      every target at Info and above
//   zarn_edge_core::ws        every level of targets starting with "zarn_edge_core::ws"
//   zarn_edge_core::ws=debug  that prefix at Debug and above ("off" silences it)
//   warn,zarn_desktop_lib::recording=trace/upload
//
// A record's target is judged by the directive with the longest matching prefix (plain string
// prefix, so "zarn_edge" also matches "zarn_edge_core"); a bare level is the default for every target;
// a later directive for the same target replaces an earlier one. With no directive at all, only
// errors are written. Level names are case-insensitive. An entry that cannot be parsed, or a bad
// regular expression, is reported as a warning and ignored; the rest of the text stays.
//
// A LogFilter is an immutable value, safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/log_level.h"

namespace zarn::common::logging {

struct LogDirective {
    std::optional<std::string> target_prefix; // absent: the default for every target
    LogLevel level = LogLevel::Off;

    friend bool operator==(LogDirective const&, LogDirective const&) = default;
};

struct LogFilterParse;

class LogFilter {
public:
    // Parses a filter text; the warnings are the lines to show on standard error, without a
    // line end ("warning: invalid logging spec 'x', ignoring it").
    static LogFilterParse parse(std::string_view filter_text);

    // The most verbose level `target` may write at (Off: nothing).
    LogLevel level_for(std::string_view target) const;
    bool is_enabled(std::string_view target, LogLevel level) const;
    // Whether a message passes the regular expression (always, when there is none).
    bool matches_message(std::string_view message) const;
    // The most verbose level any directive enables.
    LogLevel max_level() const;

    // Ordered from shortest prefix to longest; the default directive (no prefix) first.
    std::vector<LogDirective> const& directives() const { return directives_; }
    bool has_message_pattern() const { return message_pattern_ != nullptr; }

private:
    struct MessagePattern;

    std::vector<LogDirective> directives_;
    std::shared_ptr<const MessagePattern> message_pattern_;
};

struct LogFilterParse {
    LogFilter filter;
    std::vector<std::string> warnings;
};

}
