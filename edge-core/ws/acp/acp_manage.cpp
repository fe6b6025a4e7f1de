/*
 * Passes the cloud's requests to uninstall, enable or disable, edit and update an agent to the
 * host. Each handler wraps its host call in a callable for run_manage_call, which reads the ids,
 * runs the callable on the blocking pool and sends the failure replies from that point on. A
 * handler that gets none back must therefore return without replying; otherwise it adds its own
 * members to the base reply and sends it. Nothing is sent, and the host is not called, when the
 * message has no text "request_id".
 */
#include "edge-core/ws/acp/acp_manage.h"

#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/text/utf8.h"
#include "edge-core/ws/acp/acp_frame.h"
#include "edge-core/ws/acp/agent_fields.h"

#include <optional>
#include <utility>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

struct ManageCall {
    // Holds action, request_id and agent, not sent yet; the handler completes it.
    Value reply;
    // What the callable returned; each handler reads it in its own way.
    Value answer;
};

// Reads "request_id" and "agent", runs `call(host, agent id)` (answering
// std::expected<Value, std::string>) on the blocking pool and answers its failures; the base reply
// and the call's value on success.
template <typename Call>
boost::asio::awaitable<std::optional<ManageCall>> run_manage_call(AcpService const& service,
    WsHandlerContext const& context, Outbox const& outbox, std::string_view action, Value const& message, Call call)
{
    auto request_id = json_string_field(message, "request_id");
    if (!request_id)
        co_return std::nullopt;
    auto agent = json_string_field(message, "agent");
    if (!agent) {
        send_error_reply(outbox, action, *request_id, "no agent id in the request", "acp_agent_missing");
        co_return std::nullopt;
    }
    // The task runs on another thread, so it owns its copies of the host pointer and the id. The
    // id is copied, not moved, because the reply below needs it again.
    auto run = [host = context.host, id = *agent, call = std::move(call)] { return call(*host, id); };
    auto ran = co_await common::async::spawn_blocking(service.blocking_executor, std::move(run));
    // Two layers of failure: `ran` is empty when the task itself failed, `*ran` when the host
    // refused. Only the first gets the task failure wording; a refusal is sent in the host's own
    // text, without a code.
    if (!ran) {
        send_error_reply(outbox, action, *request_id,
            common::task_failure_text(action, common::TaskFailureWording::Failed, ran.error()));
        co_return std::nullopt;
    }
    if (!*ran) {
        send_error_reply(outbox, action, *request_id, ran->error());
        co_return std::nullopt;
    }
    Value reply = Value::object();
    reply["action"] = action;
    reply["request_id"] = *request_id;
    reply["agent"] = *agent;
    co_return ManageCall { std::move(reply), std::move(**ran) };
}

// Another JSON type is not reported but shown as null, the same as an absent member.
Value optional_text_member(Value const& object, std::string_view key)
{
    if (auto text = json_string_field(object, key))
        return *text;
    return nullptr;
}

}

// Keeps three cases apart for each member: absent stays out of the edit, null is passed on as
// null, and a value is checked first. So {"cwd":" "} gives {"cwd":null} and says nothing about
// permission. Members are checked in the order cwd, parallelism, auth_profile_id, permission, and
// the first failure ends the reading.
std::expected<Value, EditError> read_agent_edit(Value const& message)
{
    Value edit = Value::object();
    if (auto cwd = message.find("cwd"); cwd != message.end()) {
        if (cwd->is_null()) {
            edit["cwd"] = nullptr;
        } else if (!cwd->is_string()) {
            return std::unexpected(EditError { "cwd must be a path", "acp_cwd_invalid" });
        } else if (common::text::trim_unicode_white_space(cwd->get_ref<std::string const&>()).empty()) {
            // A blank path means the same as null and never reaches check_agent_cwd.
            edit["cwd"] = nullptr;
        } else {
            auto checked = check_agent_cwd(cwd->get_ref<std::string const&>());
            if (!checked)
                return std::unexpected(EditError { checked.error(), "acp_cwd_invalid" });
            // The path as check_agent_cwd returned it is stored, not the text of the message.
            edit["cwd"] = *checked;
        }
    }
    if (auto parallelism = message.find("parallelism"); parallelism != message.end()) {
        if (parallelism->is_null()) {
            edit["parallelism"] = nullptr;
        } else {
            auto parsed = parse_parallelism(*parallelism);
            if (!parsed)
                return std::unexpected(EditError { parsed.error(), "acp_parallelism_invalid" });
            edit["parallelism"] = *parsed;
        }
    }
    if (auto profile = message.find("auth_profile_id"); profile != message.end()) {
        // valid_profile_id returns the text of its complaint, so an empty result means the id is
        // accepted. The type test must come first, since get_ref needs a string.
        if (profile->is_null())
            edit["auth_profile_id"] = nullptr;
        else if (profile->is_string() && !valid_profile_id(profile->get_ref<std::string const&>()))
            edit["auth_profile_id"] = *profile;
        else
            return std::unexpected(EditError { "invalid auth_profile_id", "auth_profile_invalid" });
    }
    if (auto permission = message.find("permission"); permission != message.end()) {
        // The comparison is exact: "Deny" or " deny" is refused, and so is any value that is not a
        // string.
        if (permission->is_null())
            edit["permission"] = nullptr;
        else if (*permission == Value("deny") || *permission == Value("ask") || *permission == Value("allow"))
            edit["permission"] = *permission;
        else
            return std::unexpected(
                EditError { "permission must be deny, ask, allow or null (deny)", "acp_permission_invalid" });
    }
    // {"cwd":null} is not empty: a null member is a change too. Only a message that names none of
    // the four members ends here.
    if (edit.empty())
        return std::unexpected(
            EditError { "nothing to change: name cwd, parallelism, permission or auth_profile_id", "acp_edit_empty" });
    return edit;
}

// The host's answer goes into "removed" unchanged, so the handler does not interpret it.
boost::asio::awaitable<void> handle_acp_uninstall(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    auto call = [](EdgeHost const& host, std::string const& id) -> std::expected<Value, std::string> {
        auto removed = host.uninstall_agent(id);
        if (!removed)
            return std::unexpected(std::move(removed).error());
        return Value(*removed);
    };
    auto done = co_await run_manage_call(*service, context, outbox, "acp_uninstall", message, std::move(call));
    if (!done)
        co_return;
    done->reply["removed"] = std::move(done->answer);
    send_reply(outbox, done->reply);
}

// "enabled" is checked before run_manage_call, so a message that lacks both it and the agent gets
// the error about "enabled".
boost::asio::awaitable<void> handle_acp_enable(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_enable";
    auto enabled = message.find("enabled");
    if (enabled == message.end() || !enabled->is_boolean()) {
        if (auto request_id = json_string_field(message, "request_id"))
            send_error_reply(outbox, action, *request_id, "enabled must be true or false", "acp_enabled_missing");
        co_return;
    }
    bool const is_enabled = enabled->get<bool>();
    auto call = [is_enabled](EdgeHost const& host, std::string const& id) -> std::expected<Value, std::string> {
        auto changed = host.enable_agent(id, is_enabled);
        if (!changed)
            return std::unexpected(std::move(changed).error());
        // The host has no value to hand back, so an empty one marks success; the "enabled" of the
        // reply repeats the request.
        return Value();
    };
    auto done = co_await run_manage_call(*service, context, outbox, action, message, std::move(call));
    if (!done)
        co_return;
    done->reply["enabled"] = is_enabled;
    send_reply(outbox, done->reply);
}

// Checks the edit before the agent id, so a bad edit is reported first and never reaches the host.
// That is why the request id is read here as well as in run_manage_call.
boost::asio::awaitable<void> handle_acp_edit(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_edit";
    auto request_id = json_string_field(message, "request_id");
    if (!request_id)
        co_return;
    auto edit = read_agent_edit(message);
    if (!edit) {
        send_error_reply(outbox, action, *request_id, edit.error().text, edit.error().code);
        co_return;
    }
    // The edit moves into the callable, which outlives this step and runs on the pool.
    auto call
        = [edit = std::move(*edit)](EdgeHost const& host, std::string const& id) { return host.edit_agent(id, edit); };
    auto done = co_await run_manage_call(*service, context, outbox, action, message, std::move(call));
    if (!done)
        co_return;
    // The settings in the reply come from the configuration the host returned, not from the
    // request, so members the request did not name are shown too.
    Value const& config = done->answer;
    done->reply["cwd"] = optional_text_member(config, "cwd");
    // An answer that is not an object uses end() here and so gives a null "parallelism", as does a
    // negative or fractional number.
    auto parallelism = config.is_object() ? config.find("parallelism") : config.end();
    if (parallelism != config.end() && parallelism->is_number_unsigned())
        done->reply["parallelism"] = *parallelism;
    else
        done->reply["parallelism"] = nullptr;
    done->reply["auth_profile_id"] = optional_text_member(config, "auth_profile_id");
    // Without a text permission the reply says "deny"; a word that does not parse gives null.
    // configured_permission_word follows the same rule, so this reply and "acp_list" agree, and
    // the two must change together.
    Value permission = "deny";
    if (auto text = json_string_field(config, "permission")) {
        auto policy = parse_permission_policy(*text);
        permission = policy ? Value(permission_policy_text(*policy)) : Value(nullptr);
    }
    done->reply["permission"] = std::move(permission);
    send_reply(outbox, done->reply);
}

// The host's answer decides the outcome: one with a "previous" version is "updated", one without
// is "current".
boost::asio::awaitable<void> handle_acp_update(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    constexpr std::string_view action = "acp_update";
    auto call = [](EdgeHost const& host, std::string const& id) -> std::expected<Value, std::string> {
        auto updated = host.update_agent(id);
        if (!updated)
            return std::unexpected(std::move(updated).error());
        // Tested inside the callable so that the failure is answered like a host refusal. The
        // handler below dereferences "version" without a test and relies on this.
        if (!json_string_field(*updated, "version"))
            return std::unexpected(std::string("the host's update answer has no version"));
        return std::move(*updated);
    };
    auto done = co_await run_manage_call(*service, context, outbox, action, message, std::move(call));
    if (!done)
        co_return;
    // For example, "previous" 1.2.0 with "version" 1.3.0 is sent as "updated" with both; "version"
    // 1.3.0 alone is sent as "current" and "previous" is left out.
    auto const previous = json_string_field(done->answer, "previous");
    done->reply["outcome"] = previous ? "updated" : "current";
    done->reply["version"] = *json_string_field(done->answer, "version");
    if (previous)
        done->reply["previous"] = *previous;
    send_reply(outbox, done->reply);
}

}
