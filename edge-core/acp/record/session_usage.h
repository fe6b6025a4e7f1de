// The session usage record: which native agent session, which opening of it, which model and
// adapter produced a turn, with the session's last usage report. The prompt layer stores a copy in
// the turn's journal entry at dispatch; the journal writes it as an entry's "session" member.
//
// Journal JSON (compact, members in this order, absent optional members left out, never null):
//   {"session_id","session_epoch","model"?,"adapter_info"?,"usage_report"?:
//     {"report_id","observed_at_ms","source","scope","source_result_id"?,"update"}}
// The readers take the object form (members by name, unknown ones skipped, a member named twice
// refused) and the positional array form; the writer never writes the array form.
//
// Pure functions and plain values; any thread.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/record/journal_limits.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zarn::common::json {
class PullReader;
struct ParseError;
}

namespace zarn::edge::acp {

struct UsageReport {
    std::string report_id;
    std::uint64_t observed_at_ms = 0;
    std::string source;
    std::string scope;
    std::optional<std::string> source_result_id {};
    common::json::Value update {};

    friend bool operator==(UsageReport const&, UsageReport const&) = default;
};

struct SessionUsage {
    std::string session_id;
    std::string session_epoch;
    std::optional<std::string> model {};
    std::optional<std::string> adapter_info {};
    std::optional<UsageReport> usage_report {};

    friend bool operator==(SessionUsage const&, SessionUsage const&) = default;
};

struct SessionUsageLimits {
    std::size_t max_session_id_bytes = 256;
    std::size_t max_model_bytes = 256;
    std::size_t max_adapter_info_bytes = 1024;
    std::size_t max_currency_bytes = 32;
    std::size_t max_journal_json_bytes = 16'384;
    // The record is a member of a journal entry; a usage update may carry members nested as deep as
    // the agent's frame allowed.
    std::size_t max_journal_depth = record_member_max_depth;
};

// Appends the journal JSON of `usage` to `out`.
void json_write_session_usage(std::string& out, SessionUsage const& usage);
// The same members as a JSON value.
common::json::Value session_usage_to_json(SessionUsage const& usage);

// Null reads as absent. Failures are the reader's messages at the reader's position.
std::expected<std::optional<SessionUsage>, common::json::ParseError> deserialize_session_usage(
    common::json::PullReader& reader);
std::expected<std::optional<UsageReport>, common::json::ParseError> deserialize_usage_report(
    common::json::PullReader& reader);

// Reads a SessionUsage from the members of a reply object (or any object holding them).
std::expected<SessionUsage, std::string> session_usage_from_json(common::json::Value const& value);

bool usage_update_is_valid(common::json::Value const& update, SessionUsageLimits const& limits = {});
bool session_usage_is_valid(SessionUsage const& usage, SessionUsageLimits const& limits = {});

// Whether `text` is exactly `digits` ASCII hex digits of either case.
bool is_hex_text(std::string_view text, std::size_t digits);

}
