// One setting of a session (its mode or a configuration option) changed on the agent, checked
// against what the agent then reports, and kept in the session's record and the agent's
// last_session_config. The caller records the confirmed change into the session's Applied.
//
// Texts: "session/set_mode timed out", "session/set_config_option timed out" (nothing added), the
// call's text through with_agent_diagnostics, "acp_session_config_unconfirmed: agent did not
// confirm {config id}".
//
// Threads: coroutines on the runtime; the agent's record lock is held for copies only, never across
// the call. Callers serialise changes of one session with its config_lock and opening_lock.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/agent_session.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zarn::edge::acp {

class AcpAgent;

struct ModeSetting {
    std::string mode_id;
    bool operator==(ModeSetting const&) const = default;
};

struct OptionSetting {
    std::string config_id;
    // An object whose "value" member holds the option's value; its other members travel with it.
    common::json::Value value;
    bool operator==(OptionSetting const&) const = default;
};

using SettingChange = std::variant<ModeSetting, OptionSetting>;

// "mode" or the config id.
std::string setting_name(SettingChange const& change);

boost::asio::awaitable<std::expected<common::json::Value, std::string>> settings_call_with_timeout(
    std::shared_ptr<AcpAgent> agent, std::string method, common::json::Value params);

boost::asio::awaitable<std::expected<SettingChange, std::string>> apply_session_settings(
    std::shared_ptr<AcpAgent> agent, std::string session_id, SettingChange change);

void applied_record_setting(Applied& applied, SettingChange const& change);

// The mode first, then the options in config id order with "model" moved to the front.
std::vector<SettingChange> settings_replay_list(Applied const& applied);

// JSON equality: same kind, numbers of the same representation (1 and 1.0 differ, NaN equals
// nothing), objects equal whatever their member order.
bool json_values_equal(common::json::Value const& a, common::json::Value const& b);

bool config_option_selects(common::json::Value const& option, std::string_view category, std::string_view value);

// Whether the agent's reported options confirm the requested option; the value it confirmed.
std::optional<common::json::Value> confirmed_option_value(std::optional<std::string> const& agent_info,
    std::string const& config_id, common::json::Value const& requested, common::json::Value const& answer);

}
