// The Codex status probe: the Codex tool reports its login and its plan's rate limits through its
// app server, a JSON-RPC 2.0 service on standard input and output. The probe starts
// "codex app-server --listen stdio://" for a profile, speaks to it over an AcpConnection (the
// server's own requests are refused with "Method not found", its notifications dropped), reads the
// account and, for ChatGPT plan accounts, the rate limits.
//
// Every failure before the account is known answers "unknown"; a failed rate-limit read only
// leaves the limits out. Nothing is logged.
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

boost::asio::awaitable<ProfileStatus> start_codex_status_probe(
    ProbeContext context, common::process::SpawnOptions command);

// The status an "account/read" result gives (limits not yet read).
ProfileStatus evaluate_codex_account(common::json::Value const& account);

std::optional<ProfileLimits> parse_codex_rate_limits(common::json::Value const& reply, std::uint64_t now_ms);
std::optional<LimitWindow> parse_codex_limit_window(common::json::Value const& rate_limits, std::string_view key);
std::optional<std::string> codex_plan_label(std::optional<std::string> plan);

}
