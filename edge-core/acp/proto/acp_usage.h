// The result of "session/prompt": why the turn stopped and, when the agent reports it, the tokens
// it used. The reader is strict about the stop reason and lenient about the usage and metadata: a
// usage or "_meta" that cannot be read is absent, never a failure. Unknown members are ignored.
//
// acp_prompt_response_from_json fails with the JSON record texts of json_messages.h ("missing
// field `stopReason`", "unknown variant `paused`, expected one of `end_turn`, …").
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

enum class StopReason {
    EndTurn,
    MaxTokens,
    MaxTurnRequests,
    Refusal,
    Cancelled,
};

struct Usage {
    std::uint64_t total_tokens = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::optional<std::uint64_t> thought_tokens {};
    std::optional<std::uint64_t> cached_read_tokens {};
    std::optional<std::uint64_t> cached_write_tokens {};
    std::optional<common::json::Value> meta {};

    bool operator==(Usage const&) const = default;
};

struct PromptResponse {
    StopReason stop_reason = StopReason::EndTurn;
    std::optional<Usage> usage {};
    std::optional<common::json::Value> meta {};
};

std::string_view acp_stop_reason_text(StopReason reason);
common::json::Value acp_stop_reason_to_json(StopReason reason);
std::expected<StopReason, std::string> acp_stop_reason_from_json(common::json::Value const& value);

std::optional<Usage> acp_usage_from_json(common::json::Value const& value);
common::json::Value acp_usage_to_json(Usage const& usage);

std::expected<PromptResponse, std::string> acp_prompt_response_from_json(common::json::Value value);

}
