/*
 * Turns one profile message into one host call and one reply. The caller's request is rebuilt
 * member by member against a table of operations, and the rebuilt copy, not the caller's object,
 * travels to the host on the blocking executor. The host's answer is accepted only as an object
 * with a single known member, which then becomes the first member of the reply. Each stage that
 * fails sends its own error reply and ends the coroutine there, so later stages can rely on
 * checked input.
 */
#include "edge-core/ws/acp/acp_profiles.h"

#include "common/async/spawn_blocking.h"
#include "edge-core/ws/acp/acp_frame.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

constexpr std::string_view action = "acp_profile";

// The order of the members is the order in which they are checked and written to the host's
// request. Whether a member may be absent is not recorded here: read_profile_request singles out
// "region" by name.
struct OperationShape {
    std::string_view operation;
    std::vector<std::string_view> members;
};

std::array<OperationShape, 6> const operation_shapes {
    OperationShape { "list", {} },
    OperationShape { "add", { "id", "name", "provider", "region" } },
    OperationShape { "rename", { "id", "name" } },
    OperationShape { "remove", { "id" } },
    OperationShape { "check", { "id" } },
    OperationShape { "login_instructions", { "id" } },
};

constexpr std::array<std::string_view, 5> answer_members { "profiles", "profile", "removed", "status", "instructions" };

// A number, an object or null compares unequal to all three texts, so no type check is needed
// first.
bool is_provider(Value const& value)
{
    return value == Value("claude") || value == Value("codex") || value == Value("kimi");
}

// The one member of the host's answer, when it is one of the five.
std::optional<std::pair<std::string, Value>> profile_answer(Value const& answer)
{
    // The size test also guards the iterator below: an empty object has no first member to
    // dereference.
    if (!answer.is_object() || answer.size() != 1)
        return std::nullopt;
    // Through the object's own iterator: a binding to `*items().begin()` would outlive the proxy it
    // refers to.
    auto const only = answer.begin();
    std::string const& name = only.key();
    for (auto member : answer_members) {
        if (name == member)
            return std::pair { name, only.value() };
    }
    return std::nullopt;
}

}

std::optional<Value> read_profile_request(Value const& request)
{
    if (!request.is_object())
        return std::nullopt;
    auto operation = json_string_field(request, "operation");
    if (!operation)
        return std::nullopt;
    for (auto const& shape : operation_shapes) {
        if (shape.operation != *operation)
            continue;
        Value read = Value::object();
        read["operation"] = *operation;
        // Returns before the check for foreign members, so {"operation": "list", "id": 5} is read
        // as {"operation": "list"}: the extra member is dropped, not refused.
        if (shape.members.empty())
            return read;
        for (auto const& [name, value] : request.items()) {
            if (name == "operation")
                continue;
            if (std::find(shape.members.begin(), shape.members.end(), name) == shape.members.end())
                return std::nullopt;
        }
        for (auto member : shape.members) {
            auto found = request.find(member);
            // Tested ahead of the general missing-member branch, which would refuse the request. A
            // null region is skipped rather than copied, so the host sees no "region" at all.
            if (member == "region") {
                if (found == request.end() || found->is_null())
                    continue;
                if (!found->is_string())
                    return std::nullopt;
            } else if (found == request.end()) {
                return std::nullopt;
            } else if (member == "provider" ? !is_provider(*found) : !found->is_string()) {
                return std::nullopt;
            }
            read[std::string(member)] = *found;
        }
        return read;
    }
    return std::nullopt;
}

boost::asio::awaitable<void> handle_acp_profile(
    std::shared_ptr<AcpService const> service, WsHandlerContext context, Outbox outbox, Value message)
{
    auto request_id = json_string_field(message, "request_id");
    if (!request_id)
        co_return;
    // A missing request becomes null, which is refused as a non-object, so absent and malformed
    // requests get the same reply.
    auto request = read_profile_request(message.contains("request") ? message["request"] : Value(nullptr));
    if (!request) {
        send_error_reply(outbox, action, *request_id, "invalid profile request", "auth_profile_invalid");
        co_return;
    }
    auto call = [host = context.host, request = std::move(*request)] { return host->acp_profile(request); };
    auto ran = co_await common::async::spawn_blocking(service->blocking_executor, std::move(call));
    // Two layers can fail: the outer result when the task itself did not complete, the inner one
    // when the host refused with a text of its own.
    if (!ran) {
        send_error_reply(outbox, action, *request_id, "profile operation failed");
        co_return;
    }
    if (!*ran) {
        send_error_reply(outbox, action, *request_id, ran->error());
        co_return;
    }
    auto answer = profile_answer(**ran);
    if (!answer) {
        send_error_reply(outbox, action, *request_id, "profile operation failed");
        co_return;
    }
    Value reply = Value::object();
    // The name was matched against answer_members, so it cannot collide with the "action" and
    // "request_id" written next.
    reply[answer->first] = std::move(answer->second);
    reply["action"] = action;
    reply["request_id"] = *request_id;
    send_reply(outbox, reply);
}

}
