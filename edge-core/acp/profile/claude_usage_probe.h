// The Claude usage probe: the Claude tool does not print its plan's usage limits on request, but
// its streaming JSON mode answers control requests. The probe starts the tool for a profile, sends
// "initialize" and "get_usage" on its standard input, reads the answer from its standard output and
// turns it into ProfileLimits: the five-hour and weekly windows, model-scoped weekly windows, the
// extra-usage window and warning marks. A second hook reads the rate-limit record the Claude ACP
// adapter attaches to a session update.
//
// The probe never fails outward: no answer, a refused answer or any defect gives no limits. Its two
// debug lines (target zarn_edge_core::acp::profile::claude::usage) carry no tool output:
//   "acp: the Claude usage probe did not start: {spawn error}"
//   "acp: the Claude CLI gave no usage reply"
//
// Threads: the probe is a task on the probe context's runtime; several may run at once.
#pragma once

#include "common/json/json_value.h"
#include "common/process/spawn.h"
#include "edge-core/acp/profile/probe_process.h"
#include "edge-core/acp/profile/profile_records.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

// Runs the probe on the prepared command ("claude" with the descriptor's stream-json arguments).
boost::asio::awaitable<std::optional<ProfileLimits>> start_claude_usage_probe(
    ProbeContext context, common::process::SpawnOptions command);

// The limits of a usage reply (the inner "response" of the answer to "get_usage") at `now_ms`.
std::optional<ProfileLimits> evaluate_claude_usage_reply(common::json::Value const& reply, std::uint64_t now_ms);

std::optional<LimitWindow> parse_claude_limit_entry(
    common::json::Value const& entry, std::string_view id, std::uint64_t now_ms);

// ASCII letters lower-cased, digits kept, every other character (non-ASCII ones included) "_".
std::string model_scope_slug(std::string_view text);

// The window of the "_claude/rateLimit" record in a session update's "_meta".
std::optional<LimitWindow> claude_rate_limit_from_update(common::json::Value const& update);

}
