// The fixed waits of the agent sessions and turns, and what every session task of an agent takes
// from the process (AgentSessionEnvironment): where its tasks run, those waits, the two slots that
// the agent profiles fill, and the process-wide limiter of native usage scans.
//
// A provider whose slot is not filled fails its check with a text of ours rather than passing:
//   "acp_profile_check_unavailable: no configuration check is installed for this provider"
// Plain values; the environment is copied into each agent where the agent is made.
#pragma once

#include "common/async/executor.h"
#include "common/json/json_value.h"
#include "edge-core/acp/profile/auth_provider.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarn::common {
class Clock;
}

namespace zarn::common::async {
class Semaphore;
}

namespace zarn::edge::acp {

class PermissionRegistry;
struct AgentServices;

struct AgentSessionTimings {
    // "session/new" and "session/load".
    std::chrono::milliseconds session_open_wait { 60'000 };
    // "session/close", "session/set_mode" and "session/set_config_option".
    std::chrono::milliseconds session_close_wait { 30'000 };
    std::chrono::milliseconds settings_wait { 30'000 };
    // The native usage scan after a turn.
    std::chrono::milliseconds native_usage_wait { 1'000 };
    // The window in which an agent's failures count towards its restart plan.
    std::chrono::milliseconds restart_window { 120'000 };
    // The first restart delay; it doubles with each further failure in the window.
    std::chrono::milliseconds restart_base { 2'000 };
    // Scheduled restarts before the next quick failure stops them.
    std::uint32_t restart_attempts = 4;
    // The "timeout_ms" announced with a permission request, and how long it waits for an answer.
    std::chrono::milliseconds permission_wait { 300'000 };
};

struct AgentSessionLimits {
    // Conversations in one agent's session table.
    std::size_t session_table_capacity = 128;
    // The agent's last standard-error line kept for error texts.
    std::size_t diagnostic_line_bytes = 1024;
};

// What the profile's configuration check is given: the profile's provider and folder, and the
// session's working directory. Answers nothing or the refusal text.
using ProfileDirectoryCheck = std::function<std::expected<void, std::string>(
    AuthProvider provider, std::filesystem::path const& profile_directory, std::filesystem::path const& cwd)>;

struct NativeUsageScanRequest {
    AuthProvider provider = AuthProvider::Claude;
    std::filesystem::path folder {};
    std::string session_id {};
    std::filesystem::path cwd {};
    std::uint64_t window_start_ms = 0;
    std::uint64_t window_end_ms = 0;
};

// Runs on the blocking pool; the turn's usage, or nothing when the window holds none unambiguously.
using NativeUsageScan = std::function<std::optional<common::json::Value>(NativeUsageScanRequest const& request)>;

inline constexpr char const* profile_check_unavailable_text
    = "acp_profile_check_unavailable: no configuration check is installed for this provider";

struct AgentSessionEnvironment {
    // Where the openers, closes and turns of the agent run; the blocking pool for journal work.
    common::async::Executor executor {};
    common::async::Executor blocking_executor {};
    AgentSessionTimings timings {};
    AgentSessionLimits limits {};
    ProfileDirectoryCheck check_profile_directory {};
    NativeUsageScan native_usage_scan {};
    // The process-wide limiter of native usage scans (4 permits).
    std::shared_ptr<common::async::Semaphore> native_usage_limit {};
    std::shared_ptr<PermissionRegistry> permissions {};
    // Unix-millisecond times (the prompt's dispatch, a cancel's stamp).
    std::shared_ptr<common::Clock const> clock {};
    // The registry a stale agent leaves (not owned: the services outlive their agents).
    AgentServices* services = nullptr;
};

}
