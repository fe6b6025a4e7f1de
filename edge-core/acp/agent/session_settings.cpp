/*
 * Changes a session's mode or one configuration option on the agent and records what came of it.
 * apply_session_settings makes the call under a time limit; a mode counts as set once the call
 * succeeds, while an option must also be confirmed by the options in the answer. The outcome is
 * written to the session's record and the agent's last_session_config under the agent's lock. The
 * change it returns is what applied_record_setting stores, and settings_replay_list later turns
 * the stored settings into an ordered list.
 */
#include "edge-core/acp/agent/session_settings.h"

#include "common/async/timeout.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_methods.h"

#include <algorithm>
#include <cmath>

namespace zarn::edge::acp {

using common::json::Value;

std::string setting_name(SettingChange const& change)
{
    if (auto const* option = std::get_if<OptionSetting>(&change))
        return option->config_id;
    return "mode";
}

// The agent, method and parameters are taken by value because the coroutine outlives the caller's
// expression; the agent share also keeps the connection's owner alive during the wait.
boost::asio::awaitable<std::expected<Value, std::string>> settings_call_with_timeout(
    std::shared_ptr<AcpAgent> agent, std::string method, Value params)
{
    auto calling = acp_call(*agent->connection, method, std::move(params));
    auto bounded = co_await common::async::with_timeout(agent->environment.timings.settings_wait, std::move(calling));
    // Two results are nested: the outer one is empty when the time ran out, the inner one holds
    // the call's own error. Only the latter gets the agent's diagnostics.
    if (!bounded)
        co_return std::unexpected(method + " timed out");
    if (!*bounded)
        co_return std::unexpected(with_agent_diagnostics(bounded->error(), *agent));
    co_return std::move(**bounded);
}

// The type is compared first, so the same number held once as signed and once as unsigned is
// unequal, although its value is the same.
bool json_values_equal(Value const& a, Value const& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Value::value_t::null:
        return true;
    case Value::value_t::boolean:
        return a.get<bool>() == b.get<bool>();
    case Value::value_t::number_unsigned:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Value::value_t::number_integer:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Value::value_t::number_float:
        return a.get<double>() == b.get<double>();
    case Value::value_t::string:
        return a.get_ref<std::string const&>() == b.get_ref<std::string const&>();
    case Value::value_t::array:
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), json_values_equal);
    case Value::value_t::object:
        if (a.size() != b.size())
            return false;
        // With equal sizes and unique keys, finding each member of a in b is enough; b cannot hold
        // an extra one.
        for (auto member = a.begin(); member != a.end(); ++member) {
            auto other = b.find(member.key());
            if (other == b.end() || !json_values_equal(member.value(), *other))
                return false;
        }
        return true;
    // Other kinds, such as binary, equal nothing, not even themselves.
    default:
        return false;
    }
}

// True when the option is a "select" of this category and the value is both its current value and
// one of its listed choices. A current value missing from the "options" list is not accepted.
bool config_option_selects(Value const& option, std::string_view category, std::string_view value)
{
    auto is_text = [&](char const* name, std::string_view expected) {
        auto member = option.find(name);
        return member != option.end() && member->is_string() && member->get_ref<std::string const&>() == expected;
    };
    if (!option.is_object() || !is_text("currentValue", value) || !is_text("category", category)
        || !is_text("type", "select"))
        return false;
    auto options = option.find("options");
    if (options == option.end() || !options->is_array())
        return false;
    return std::any_of(options->begin(), options->end(), [&](Value const& listed) {
        if (!listed.is_object())
            return false;
        auto listed_value = listed.find("value");
        return listed_value != listed.end() && listed_value->is_string()
            && listed_value->get_ref<std::string const&>() == value;
    });
}

// Looks the option up by id in the answer, then accepts its current value if it equals the
// requested one or falls under one of two adapter-specific spellings. No result means unconfirmed,
// whatever part of the answer was missing or malformed.
std::optional<Value> confirmed_option_value(std::optional<std::string> const& agent_info, std::string const& config_id,
    Value const& requested, Value const& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto options = answer.find("configOptions");
    if (options == answer.end() || !options->is_array())
        return std::nullopt;
    // Points into the answer, so it is valid only as long as that is. The first option with the id
    // decides; later duplicates are not looked at.
    Value const* chosen = nullptr;
    for (auto const& option : *options) {
        if (!option.is_object())
            continue;
        auto id = option.find("id");
        if (id != option.end() && id->is_string() && id->get_ref<std::string const&>() == config_id) {
            chosen = &option;
            break;
        }
    }
    if (chosen == nullptr || !chosen->contains("currentValue"))
        return std::nullopt;
    Value const& current = (*chosen)["currentValue"];

    // Stays null when the request is no object or has no "value". Nothing can then be confirmed,
    // since each acceptance below needs it.
    Value const* wanted = nullptr;
    if (requested.is_object()) {
        if (auto member = requested.find("value"); member != requested.end())
            wanted = &*member;
    }
    if (wanted != nullptr && json_values_equal(current, *wanted))
        return current;

    // Both exceptions return the agent's current value, not the requested text: a wanted "on" can
    // come back as "high". In the model case the 11-byte minimum is the 7-byte prefix plus the
    // 4-byte suffix, so the two cannot overlap, and the text without its last 4 bytes must be the
    // selected model.
    std::string const info = agent_info.value_or(std::string());
    bool const is_text_wanted = wanted != nullptr && wanted->is_string();
    std::string const wanted_text = is_text_wanted ? wanted->get<std::string>() : std::string();
    // Kimi reports "thinking" = "on" as the thought level "high".
    if (agent_info && info.size() >= 14 && info.starts_with("Kimi Code CLI ") && config_id == "thinking"
        && is_text_wanted && wanted_text == "on" && config_option_selects(*chosen, "thought_level", "high"))
        return current;
    // The Claude adapter reports a one-million-context model without its "[1m]" suffix.
    if (agent_info && info.size() >= 38 && info.starts_with("@agentclientprotocol/claude-agent-acp ")
        && config_id == "model" && is_text_wanted && wanted_text.size() >= 11 && wanted_text.ends_with("[1m]")
        && wanted_text.starts_with("claude-")
        && config_option_selects(*chosen, "model", std::string_view(wanted_text).substr(0, wanted_text.size() - 4)))
        return current;
    return std::nullopt;
}

namespace {

// Under the record lock: the record's config changed by `change`, copied to last_session_config.
template <typename Change>
void update_session_record(AcpAgent& agent, std::string const& session_id, Change&& change)
{
    std::lock_guard lock(agent.lock);
    auto found = agent.session_records.find(session_id);
    // A session that is no longer recorded leaves last_session_config untouched as well.
    if (found == agent.session_records.end())
        return;
    // The change runs with the agent's lock held, so it must neither block nor take that lock
    // again.
    change(found->second.config);
    agent.last_session_config = found->second.config;
}

}

boost::asio::awaitable<std::expected<SettingChange, std::string>> apply_session_settings(
    std::shared_ptr<AcpAgent> agent, std::string session_id, SettingChange change)
{
    // The pointer refers to the coroutine's own copy of the change, so it stays valid across the
    // wait below.
    if (auto const* mode = std::get_if<ModeSetting>(&change)) {
        Value params = Value::object();
        params["sessionId"] = session_id;
        params["modeId"] = mode->mode_id;
        auto calling = settings_call_with_timeout(agent, std::string(method::session_set_mode), std::move(params));
        auto answer = co_await std::move(calling);
        if (!answer)
            co_return std::unexpected(std::move(answer).error());
        // Modes that are missing or not an object start as an empty object; otherwise only
        // "currentModeId" is replaced and the other members stay.
        update_session_record(*agent, session_id, [&](SessionConfig& config) {
            if (!config.modes || !config.modes->is_object())
                config.modes = Value::object();
            (*config.modes)["currentModeId"] = mode->mode_id;
        });
        co_return change;
    }

    auto const& option = std::get<OptionSetting>(change);
    Value params = Value::object();
    params["sessionId"] = session_id;
    params["configId"] = option.config_id;
    // The value's members are laid beside the ids: {"value": true, "type": "boolean"} is sent as
    // sessionId, configId, value and type in one object.
    if (option.value.is_object()) {
        for (auto member = option.value.begin(); member != option.value.end(); ++member)
            params[member.key()] = member.value();
    }
    auto calling = settings_call_with_timeout(agent, std::string(method::session_set_config_option), std::move(params));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    auto confirmed = confirmed_option_value(agent->agent_info(), option.config_id, option.value, *answer);
    // Leaving here before the record is touched keeps an unconfirmed option out of both the record
    // and last_session_config.
    if (!confirmed)
        co_return std::unexpected("acp_session_config_unconfirmed: agent did not confirm " + option.config_id);
    // The confirmation has already shown that this array exists. The whole list replaces the
    // recorded one, so changes the agent reports for other options are kept too.
    Value const reported = (*answer)["configOptions"];
    update_session_record(*agent, session_id, [&](SessionConfig& config) { config.config_options = reported; });
    // The extra members of the request are retained and only "value" is overwritten, so the caller
    // stores what the agent confirmed.
    Value value = option.value.is_object() ? option.value : Value::object();
    value["value"] = std::move(*confirmed);
    co_return SettingChange(OptionSetting { option.config_id, std::move(value) });
}

// The latest change wins: a new mode replaces the old one, and an option id has one entry however
// often it is changed.
void applied_record_setting(Applied& applied, SettingChange const& change)
{
    if (auto const* mode = std::get_if<ModeSetting>(&change)) {
        applied.mode = mode->mode_id;
        return;
    }
    auto const& option = std::get<OptionSetting>(change);
    applied.options.insert_or_assign(option.config_id, option.value);
}

std::vector<SettingChange> settings_replay_list(Applied const& applied)
{
    std::vector<SettingChange> list;
    if (applied.mode)
        list.emplace_back(ModeSetting { *applied.mode });
    std::vector<SettingChange> options;
    for (auto const& [id, value] : applied.options)
        options.emplace_back(OptionSetting { id, value });
    // The partition is stable, so the rest keep their order: ids "a", "model", "thinking" become
    // "model", "a", "thinking".
    std::stable_partition(options.begin(), options.end(),
        [](SettingChange const& change) { return std::get<OptionSetting>(change).config_id == "model"; });
    list.insert(list.end(), std::make_move_iterator(options.begin()), std::make_move_iterator(options.end()));
    return list;
}

}
