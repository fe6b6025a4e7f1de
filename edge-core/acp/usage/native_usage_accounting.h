// The accounting of an agent CLI's own session log: given the parsed lines of the one log of a
// turn's session, decide whether they describe exactly one finished turn inside the turn's window
// and, if so, which four token counters the turn used. Each CLI records usage its own way: Claude
// one record per assistant message and a "turn_duration" system record when a turn ends; Codex
// cumulative counters, so the turn's usage is their growth across the turn; Kimi turn events and
// per-turn usage records. Any record that contradicts a single finished turn fails the accounting.
//
// A time T lies in the window when start < T <= end (Unix milliseconds). All sums and differences
// are unsigned 64-bit; an overflow or a negative difference is a failure. Nothing is logged.
//
// Pure functions (paths_refer_to_same may resolve paths on disk); safe from any thread.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/profile/auth_provider.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace zarn::edge::acp {

// The kind of an agent's native usage source, in the order of the profile providers.
using NativeUsageKind = AuthProvider;

struct UsageCounters {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cached_read_tokens = 0;
    std::uint64_t cached_write_tokens = 0;

    friend bool operator==(UsageCounters const&, UsageCounters const&) = default;
};

struct UsageWindow {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;

    bool holds(std::uint64_t time_ms) const { return start_ms < time_ms && time_ms <= end_ms; }
};

// Whether a recorded path (a JSON string) names the session's folder: equal component by
// component, or, for an absolute recorded path, equal once both are resolved on disk.
bool paths_refer_to_same(common::json::Value const& recorded, std::filesystem::path const& session_path);

// An RFC 3339 text with an offset, as Unix milliseconds; none before 1970 or when malformed.
std::optional<std::uint64_t> rfc3339_to_unix_ms(common::json::Value const& value);

// Four counters of an object: the first two required, the last two 0 when absent, all
// non-negative integers.
std::optional<UsageCounters> read_usage_counters(common::json::Value const& object, std::string_view input,
    std::string_view output, std::string_view cached_read, std::string_view cached_write);

// The turn's counters from the log's parsed lines, by the kind of log.
std::optional<UsageCounters> account_native_usage(NativeUsageKind kind, std::span<common::json::Value const> lines,
    std::string_view session_id, std::filesystem::path const& cwd, UsageWindow window);

}
