// The edge log: `logs.jsonl` in the roaming data folder, a small self-limiting history of what the
// cloud had the device do (secret uses, tool calls, agent turns, inference requests,
// transcriptions). One compact JSON object per line: {"ts": <unix ms>, "kind": <text>, "entry": <value>}.
//
// The services behind the cloud link append with append_log_line(); when the file passes
// rotate_bytes after an append it is cut back to its newest whole lines (at most keep_lines of
// them and at most keep_bytes, each line counted with its "\n"). The web interface reads the
// newest lines of one kind through tail_edge_log().
//
// Threads: append_log_line() may run on any thread at once; appends and cuts of this process are
// serialised by one process-wide lock, and a cut replaces the file atomically (temporary file and
// rename), so no append is lost to a cut and no reader sees a half-written file. Writing never fails
// towards its caller and logs nothing: the log is a convenience, not a record the system relies on.
#pragma once

#include "common/json/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common {
class Clock;
}

namespace zarn::edge {

inline constexpr std::string_view edge_log_file_name = "logs.jsonl";

struct EdgeLogLimits {
    // A file larger than this after an append is cut.
    std::uint64_t rotate_bytes = 4'194'304;
    // What a cut keeps: the newest lines whose lengths plus one sum to at most keep_bytes, and at
    // most keep_lines of them.
    std::uint64_t keep_bytes = 2'097'152;
    std::size_t keep_lines = 4000;
};

struct EdgeLogOptions {
    EdgeLogLimits limits {};
    // Stamps "ts"; none: the system clock.
    common::Clock const* clock = nullptr;
};

// data_dir / "logs.jsonl".
std::filesystem::path edge_log_path(std::filesystem::path const& data_dir);

// Appends one line {"ts", "kind", "entry"} and cuts the file when it has grown past the limit. The
// data folder is not created: while it is missing, lines are lost silently.
void append_log_line(std::filesystem::path const& data_dir, std::string_view kind, common::json::Value const& entry);
void append_log_line(std::filesystem::path const& data_dir, std::string_view kind, common::json::Value const& entry,
    EdgeLogOptions const& options);

// The text a cut leaves of `content`: its newest lines within the limits, in file order, joined
// and ended by "\n" (a single "\n" when not even the newest line fits). A line ends at "\n"; a "\r"
// before it is dropped, a final line without "\n" counts. A line that is not valid UTF-8 is
// skipped, so that one damaged line cannot keep the file from ever being cut.
std::string cut_edge_log_text(std::string_view content, EdgeLogLimits const& limits);

// The value of one line when it is JSON and passes the filter: without a kind every value passes;
// with one, only an object whose "kind" is a string equal to it, byte for byte.
std::optional<common::json::Value> parse_edge_log_line(std::string_view line, std::optional<std::string> const& kind);

// The newest `limit` lines of the log that parse and pass the filter, oldest first. A missing or
// unreadable file gives an empty list; lines that are not JSON (or not UTF-8) are skipped.
// Blocking: reads the whole file.
std::vector<common::json::Value> tail_edge_log(
    std::filesystem::path const& data_dir, std::optional<std::string> const& kind, std::uint64_t limit);

}
