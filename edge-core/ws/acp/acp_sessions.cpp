/*
 * Answers the cloud's requests to open and close conversations and to read or change their
 * settings. Messages are parsed first, then the running agent is looked up, then the session is
 * found or made, and the reply is built from a snapshot of the session. Opening, changing settings
 * and listing options hold one of the agent's management permits while they work and give it back
 * before the success reply; closing and reading settings take none. A settings change is applied
 * at the agent first, then recorded in the session, then retained on the blocking executor.
 */
#include "edge-core/ws/acp/acp_sessions.h"

#include "common/async/spawn_blocking.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"
#include "edge-core/acp/agent/dossier_retention.h"
#include "edge-core/acp/agent/session_close.h"
#include "edge-core/acp/agent/session_opener.h"
#include "edge-core/ws/acp/acp_frame.h"
#include "edge-core/ws/acp/acp_turn_request.h"

#include <fmt/format.h>

#include <variant>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

constexpr std::string_view config_invalid = "acp_config_invalid";
// Conversation of the short-lived session that handle_acp_config_options opens and closes within
// one request, to learn the options of an agent that has no recorded configuration.
constexpr std::string_view config_probe_conversation = "zarn-edge:config-probe";

auto& settings_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::agent::settings");
    return log;
}

// Holds values of its own, so a reply can be written from it after the session's locks are
// released. Without a config the reply simply lacks "config_options" and "modes".
struct SessionDescription {
    std::optional<std::string> session_id {};
    std::optional<SessionConfig> config {};
};

SessionDescription session_description_snapshot(AcpAgent const& agent, std::string const& session_id)
{
    return SessionDescription { session_id, session_config_snapshot(agent, session_id) };
}

void append_session_description(Value& reply, SessionDescription const& description)
{
    // Set to 1 in every description, whether or not the session has a configuration.
    for (auto name :
        { "result_protocol", "usage_protocol", "admission_protocol", "attachment_protocol", "replay_protocol" })
        reply[name] = 1;
    if (description.session_id)
        reply["session_id"] = *description.session_id;
    if (description.config && description.config->config_options)
        reply["config_options"] = *description.config->config_options;
    if (description.config && description.config->modes)
        reply["modes"] = *description.config->modes;
}

// Keeps three cases apart: absent or null gives an empty optional, text gives the text, and
// anything else is an error. With {"purpose": 3} the error is "purpose must be text".
std::expected<std::optional<std::string>, std::string> json_optional_text_field(
    Value const& message, std::string_view key)
{
    auto found = message.find(key);
    if (found == message.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        return std::unexpected(fmt::format("{} must be text", key));
    return found->get<std::string>();
}

// What "acp_config_get" and "acp_config_set" answer: the description, no session, or a text.
struct NoSession { };
using ConfigResult = std::variant<SessionDescription, NoSession, std::string>;

// Sends the one reply that fits the result: a description becomes a full answer, NoSession a coded
// error, and a text an error without a code. The action is fixed to "acp_config", so this serves
// only the get and set handlers.
void acp_session_missing_reply(Outbox const& outbox, AcpRequestIds const& ids, ConfigResult const& result)
{
    constexpr std::string_view action = "acp_config";
    if (auto const* description = std::get_if<SessionDescription>(&result)) {
        Value reply = acp_reply_header(action, ids.request_id, ids.agent, ids.conversation);
        append_session_description(reply, *description);
        send_reply(outbox, reply);
    } else if (std::holds_alternative<NoSession>(result)) {
        send_error_reply(
            outbox, action, ids.request_id, "no session is open for this conversation", "acp_session_missing");
    } else {
        send_error_reply(outbox, action, ids.request_id, std::get<std::string>(result));
    }
}

// Steps of "acp_config_set" under the session's configuration lock and, when it is free, its
// opening lock; every lock is released before the caller replies.
boost::asio::awaitable<std::expected<SessionDescription, std::string>> change_session_config(AcpService const& service,
    std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session, std::string conversation,
    SettingChange change)
{
    // Held until the function returns, so a second change to the same session waits here until
    // this one has been applied and retained, or has failed.
    auto config_guard = co_await session->config_lock.lock();
    // Kept in a local so that whatever it holds lasts through the applying and retaining below. A
    // failure here ends the change before any setting has been sent.
    auto opening = co_await open_session_exclusive(agent, session);
    if (!opening)
        co_return std::unexpected(std::move(opening).error());
    auto applied_change = co_await apply_session_settings(agent, session->id, std::move(change));
    if (!applied_change)
        co_return std::unexpected(std::move(applied_change).error());
    {
        // Works on a copy and stores it back whole. The agent's current modes and options are read
        // in first and the setting just applied is recorded last, so that the refresh cannot
        // overwrite it. Nothing suspends between reading the copy and storing it.
        Applied applied = session->applied();
        if (auto config = session_config_snapshot(*agent, session->id))
            read_session_modes_and_options(applied, *config);
        applied_record_setting(applied, *applied_change);
        session->set_applied(std::move(applied));
    }
    // The table stays locked while the context is retained, so that the conversation cannot be
    // closed or given another session in between.
    auto table_guard = co_await agent->sessions.lock.lock();
    // The conversation may have been closed or reopened while the agent was applying the change,
    // so the entry must still hold this very session object. When it does not, nothing is
    // retained, although the agent has already taken the setting.
    auto entry = agent->sessions.entries.find(conversation);
    if (entry == agent->sessions.entries.end() || session_record_arc(*entry->second) != session)
        co_return std::unexpected(std::string("acp_session_closed: conversation closed during configuration"));
    // Shares ownership of the agent and the session, so both outlive the task. The table guard
    // stays held across this wait.
    auto retain = [agent, conversation, session] { return retain_session_dossier(*agent, conversation, *session); };
    auto retained = co_await common::async::spawn_blocking(service.blocking_executor, std::move(retain));
    // Joins two kinds of failure into one text: the task did not complete, or it completed and
    // reported that retaining failed.
    std::optional<std::string> failure;
    if (!retained)
        failure = retained.error().to_string();
    else if (!*retained)
        failure = retained->error();
    if (failure) {
        // The failure stays on the session: a later handle_acp_config_get answers with this text
        // instead of a description.
        session->set_restore_state(RestoreState::failed(*failure));
        co_return std::unexpected(std::move(*failure));
    }
    co_return session_description_snapshot(*agent, session->id);
}

std::string const management_capacity_text = "ACP management call capacity exceeded";

// The running agent with one of its management-call permits, tried without waiting; none after
// the error reply.
struct ManagedAgent {
    std::shared_ptr<AcpAgent> agent;
    // Gives its slot back when destroyed. Being declared after the agent, it is destroyed first,
    // while the agent is still held.
    common::async::Semaphore::Permit permit;
};

// On none the error has already been sent, so a caller must end without replying again.
boost::asio::awaitable<std::optional<ManagedAgent>> managed_agent(AcpService const& service, Outbox const& outbox,
    std::string_view action, std::string const& request_id, std::string const& agent_id)
{
    auto agent = co_await find_running_agent(*service.agents, agent_id);
    if (!agent) {
        send_error_reply(outbox, action, request_id, agent.error());
        co_return std::nullopt;
    }
    auto permit = (*agent)->management_limit->try_acquire();
    if (!permit) {
        send_error_reply(outbox, action, request_id, management_capacity_text);
        co_return std::nullopt;
    }
    co_return ManagedAgent { std::move(*agent), std::move(*permit) };
}

}

// Absent and null members leave the defaults in place. The first member of a wrong type ends the
// reading with its text, and the partly filled params are discarded.
std::expected<SessionOpenParams, std::string> read_session_open_params(Value const& message)
{
    SessionOpenParams params;
    if (auto cwd = message.find("cwd"); cwd != message.end() && !cwd->is_null()) {
        if (!cwd->is_string())
            return std::unexpected(std::string("cwd must be a path"));
        params.cwd = std::filesystem::path(cwd->get<std::string>());
    }
    if (auto directories = message.find("additional_directories");
        directories != message.end() && !directories->is_null()) {
        if (!directories->is_array())
            return std::unexpected(std::string("additional_directories must be an array of paths"));
        for (auto const& element : *directories) {
            // Null is accepted for the whole list but not for an element: ["/a", null] is refused.
            if (!element.is_string())
                return std::unexpected(std::string("additional_directories must be paths"));
            params.additional_directories.emplace_back(element.get<std::string>());
        }
    }
    if (auto servers = message.find("mcp_servers"); servers != message.end() && !servers->is_null()) {
        if (!servers->is_array())
            return std::unexpected(std::string("mcp_servers must be an array"));
        // Elements are passed on as they came; only the list itself is checked here.
        for (auto const& element : *servers)
            params.mcp_servers.push_back(element);
    }
    auto instructions = json_optional_text_field(message, "instructions");
    if (!instructions)
        return std::unexpected(instructions.error());
    params.instructions = std::move(*instructions);
    auto purpose = json_optional_text_field(message, "purpose");
    if (!purpose)
        return std::unexpected(purpose.error());
    // A purpose of nothing but white space counts as absent. Any other is stored untrimmed, so "
    // tidy " keeps its spaces. Instructions get no such test, and an empty text stays an empty
    // text.
    if (*purpose && !common::text::trim_unicode_white_space(**purpose).empty())
        params.purpose = std::move(**purpose);
    return params;
}

// A text "mode_id" wins: when both ids are present, "config_id" and "value" are not looked at.
std::expected<SettingChange, std::string> read_setting_change(Value const& message)
{
    if (auto mode = json_string_field(message, "mode_id"))
        return ModeSetting { std::move(*mode) };
    auto config_id = json_string_field(message, "config_id");
    if (!config_id)
        return std::unexpected(std::string("neither config_id nor mode_id in the request"));
    auto value = message.find("value");
    if (value != message.end()) {
        // Only booleans are given a type: true becomes {"type": "boolean", "value": true}, while
        // "high" becomes {"value": "high"}. An object that already has a "value" member passes
        // unchanged.
        if (value->is_boolean())
            return OptionSetting { *config_id, Value { { "type", "boolean" }, { "value", *value } } };
        if (value->is_string())
            return OptionSetting { *config_id, Value { { "value", *value } } };
        if (value->is_object() && value->contains("value"))
            return OptionSetting { *config_id, *value };
    }
    // Reached for a missing value, null, a number, an array, or an object without "value". For
    // example, config_id "depth" with value 3 gives "no usable value for config option 'depth'".
    return std::unexpected(fmt::format("no usable value for config option '{}'", *config_id));
}

boost::asio::awaitable<void> handle_acp_session_open(
    std::shared_ptr<AcpService const> service, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_session";
    auto ids = acp_request_ids(outbox, action, message);
    if (!ids)
        co_return;
    // The message and the conversation id are checked before the agent is looked up, so a bad
    // request takes no management permit and creates no session.
    auto params = read_session_open_params(message);
    if (!params) {
        send_error_reply(outbox, action, ids->request_id, params.error(), config_invalid);
        co_return;
    }
    if (is_reserved_conversation(ids->conversation)) {
        send_error_reply(outbox, action, ids->request_id, "acp_conversation_invalid: reserved conversation id");
        co_return;
    }
    auto managed = co_await managed_agent(*service, outbox, action, ids->request_id, ids->agent);
    if (!managed)
        co_return;
    auto const agent = managed->agent;
    auto session = co_await ensure_session(agent, ids->conversation, std::move(*params), true);
    if (!session) {
        send_error_reply(outbox, action, ids->request_id, session.error());
        co_return;
    }
    // Making the session entry and opening it are separate steps, and each can fail with its own
    // text. An early return releases the permit through the destructor of managed.
    auto opening = co_await open_session_exclusive(agent, *session);
    if (!opening) {
        send_error_reply(outbox, action, ids->request_id, opening.error());
        co_return;
    }
    // Read while the opening is still held. The opening and then the permit are released before
    // the reply is built, so sending holds up no other request.
    auto description = session_description_snapshot(*agent, (*session)->id);
    opening->reset();
    managed.reset();
    Value reply = acp_reply_header(action, ids->request_id, ids->agent, ids->conversation);
    append_session_description(reply, description);
    send_reply(outbox, reply);
}

boost::asio::awaitable<void> handle_acp_session_close(
    std::shared_ptr<AcpService const> service, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_session_closed";
    auto ids = acp_request_ids(outbox, action, message);
    if (!ids)
        co_return;
    // Looks the agent up without taking a permit, so a conversation can still be closed when the
    // agent's management calls are at capacity.
    auto agent = co_await find_running_agent(*service->agents, ids->agent);
    if (!agent) {
        send_error_reply(outbox, action, ids->request_id, agent.error());
        co_return;
    }
    auto closed = co_await close_conversation(*agent, ids->conversation);
    if (!closed) {
        send_error_reply(outbox, action, ids->request_id, closed.error());
        co_return;
    }
    Value reply = acp_reply_header(action, ids->request_id, ids->agent, ids->conversation);
    reply["closed"] = *closed;
    send_reply(outbox, reply);
}

boost::asio::awaitable<void> handle_acp_config_get(
    std::shared_ptr<AcpService const> service, Outbox outbox, Value message)
{
    auto ids = acp_request_ids(outbox, "acp_config", message);
    if (!ids)
        co_return;
    // The answer unless something below replaces it: it stands when the agent runs and the lookup
    // succeeds but finds no session.
    ConfigResult result = NoSession {};
    auto agent = co_await find_running_agent(*service->agents, ids->agent);
    if (!agent) {
        result = agent.error();
    } else {
        auto session = co_await session_for_settings(*agent, ids->conversation);
        if (!session) {
            result = session.error();
        } else if (*session) {
            auto const state = (*session)->restore_state();
            // A failed session answers with its stored failure, even though a configuration
            // snapshot might still be available.
            if (state.kind == RestoreKind::Failed)
                result = state.failure;
            else
                result = session_description_snapshot(**agent, (*session)->id);
        }
    }
    acp_session_missing_reply(outbox, *ids, result);
}

boost::asio::awaitable<void> handle_acp_config_set(
    std::shared_ptr<AcpService const> service, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_config";
    auto ids = acp_request_ids(outbox, action, message);
    if (!ids)
        co_return;
    // Read ahead of the permit, so an unusable setting is refused without an agent lookup.
    auto change = read_setting_change(message);
    if (!change) {
        send_error_reply(outbox, action, ids->request_id, change.error(), config_invalid);
        co_return;
    }
    auto managed = co_await managed_agent(*service, outbox, action, ids->request_id, ids->agent);
    if (!managed)
        co_return;
    auto const agent = managed->agent;
    auto found = co_await session_for_settings(agent, ids->conversation);
    // Covers two outcomes: the lookup failed, which sends its text, or it succeeded with no
    // session, which sends the coded "acp_session_missing" error.
    if (!found || !*found) {
        acp_session_missing_reply(
            outbox, *ids, found ? ConfigResult(NoSession {}) : ConfigResult(std::move(found).error()));
        co_return;
    }
    auto changed = co_await change_session_config(*service, agent, *found, ids->conversation, std::move(*change));
    // The permit covers the whole change, including the wait for the session's configuration lock,
    // and is released before either reply.
    managed.reset();
    if (!changed) {
        send_error_reply(outbox, action, ids->request_id, changed.error());
        co_return;
    }
    acp_session_missing_reply(outbox, *ids, std::move(*changed));
}

boost::asio::awaitable<void> handle_acp_config_options(
    std::shared_ptr<AcpService const> service, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_config_options";
    // The ids are read one by one because this request concerns an agent as a whole and needs no
    // conversation id.
    auto request_id = json_string_field(message, "request_id");
    if (!request_id)
        co_return;
    auto agent_id = json_string_field(message, "agent");
    if (!agent_id) {
        send_error_reply(outbox, action, *request_id, "no agent id in the request", "acp_agent_missing");
        co_return;
    }
    auto managed = co_await managed_agent(*service, outbox, action, *request_id, *agent_id);
    if (!managed)
        co_return;
    auto const agent = managed->agent;
    // Copies the configuration under the agent's lock and releases it on return, so the lock is
    // never held across a co_await. The value belongs to the agent, not to one session, which is
    // why the answer needs no conversation.
    auto last_config = [&agent] {
        std::lock_guard lock(agent->lock);
        return agent->last_session_config;
    };
    std::optional<SessionConfig> config = last_config();
    bool is_probed = false;
    // With nothing recorded yet, a session is opened under the probe conversation and the agent's
    // record is read again afterwards.
    if (!config) {
        auto probe = co_await ensure_session(agent, std::string(config_probe_conversation), SessionOpenParams {}, true);
        if (!probe) {
            send_error_reply(outbox, action, *request_id, probe.error());
            co_return;
        }
        // Drops this handler's own reference to the session before the conversation is closed.
        probe->reset();
        config = last_config();
        auto closed = co_await close_conversation(agent, std::string(config_probe_conversation));
        // A probe that will not close is only logged: the configuration was read before the
        // closing, so the request can still be answered.
        if (!closed)
            ZARN_LOG_WARN(
                settings_log(), "acp: '{}' would not close the config probe session: {}", agent->name, closed.error());
        is_probed = true;
    }
    Value reply = Value::object();
    reply["action"] = action;
    reply["request_id"] = *request_id;
    reply["agent"] = *agent_id;
    // The record may still be empty after a probe. The reply then has "probed": true and neither
    // "config_options" nor "modes", and is not an error.
    if (config && config->config_options)
        reply["config_options"] = *config->config_options;
    if (config && config->modes)
        reply["modes"] = *config->modes;
    reply["probed"] = is_probed;
    managed.reset();
    send_reply(outbox, reply);
}

}
