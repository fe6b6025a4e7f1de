/*
 * Carries out two socket messages against state shared with the running agents: each agent's table
 * of turns and the registry of waiting permission requests. A cancel finds the agent, walks the
 * conversation's turns under the table's lock and withdraws the requests of each. A permission
 * answer skips the agent lookup and takes one entry straight from the same registry by its request
 * id. Because both paths remove what they handle, whichever comes second finds nothing to act on.
 */
#include "edge-core/ws/acp/acp_cancel.h"

#include "common/logging/logging.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/agent/turn_records.h"
#include "edge-core/acp/approval/permission_registry.h"
#include "edge-core/ws/acp/acp_frame.h"

#include <vector>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

auto& approval_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::approval");
    return log;
}

}

boost::asio::awaitable<void> handle_acp_cancel(std::shared_ptr<AcpService const> service, Value message)
{
    auto agent_id = json_string_field(message, "agent");
    auto conversation = json_string_field(message, "conversation_id");
    if (!agent_id || !conversation)
        co_return;
    auto agent = co_await find_running_agent(*service->agents, *agent_id);
    if (!agent) {
        ZARN_LOG_DEBUG(acp_turn_log(), "acp: cancel for '{}' failed: {}", *agent_id, agent.error());
        co_return;
    }
    // Keeps only the latest refusal: if the first and third of three turns refuse, one record is
    // logged with the third's text. A refusal does not end the loop, so the remaining turns are
    // still stopped.
    std::optional<std::string> last_error;
    if ((*agent)->turns) {
        auto& lists = *(*agent)->turns;
        // Held for the whole walk, so everything called from the loop runs under this mutex.
        // Nothing in this scope may be awaited, or the lock would stay held across a suspension.
        std::lock_guard lock(lists.mutex);
        auto found = lists.turns.find(*conversation);
        if (found != lists.turns.end()) {
            for (auto const& handle : found->second) {
                auto sent = request_turn_cancel(*handle, **agent, *service->clock);
                if (!sent)
                    last_error = "cancel: " + sent.error();
                // Also the requests of a turn that was already stopped: an answer that comes after
                // the cancel must find nobody waiting.
                if (service->agents->permissions)
                    service->agents->permissions->remove_turn(*handle);
            }
        }
    }
    if (last_error)
        ZARN_LOG_DEBUG(acp_turn_log(), "acp: cancel for '{}' failed: {}", *agent_id, *last_error);
}

void handle_acp_permission_response(AcpService const& service, Value const& message)
{
    auto request_id = json_string_field(message, "request_id");
    auto option_id = json_string_field(message, "option_id");
    if (!request_id || !option_id) {
        ZARN_LOG_DEBUG(acp_turn_log(), "acp: a permission response arrived without a request id or an option id");
        return;
    }
    auto pending = service.agents->permissions ? service.agents->permissions->take(*request_id) : std::nullopt;
    if (!pending) {
        ZARN_LOG_DEBUG(approval_log(), "acp: permission answer for '{}' arrived with nobody waiting", *request_id);
        return;
    }
    // The entry has already left the registry, so a repeated answer ends at the branch above. A
    // request with no turn attached is still answered.
    if (!pending->turn || !pending->turn->is_cancelled())
        (void)pending->answer.send(std::move(*option_id));
}

}
