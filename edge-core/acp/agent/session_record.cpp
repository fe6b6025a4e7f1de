#include "edge-core/acp/agent/session_record.h"

#include "common/crypto/random.h"
#include "common/files/path_text.h"
#include "common/time/clock.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/acp_prompt.h"

#include <fmt/format.h>

#include <system_error>

namespace zarn::edge::acp {

std::optional<std::int64_t> TurnHandle::cancel_time_ms() const
{
    std::lock_guard lock(dispatch_lock);
    return cancel_time_ms_;
}

void clear_session_active_turn(AcpAgent& agent, std::string const& session_id, TurnHandle const& handle)
{
    std::lock_guard lock(agent.lock);
    auto found = agent.sessions.find(session_id);
    if (found == agent.sessions.end())
        return;
    SessionRecord& record = found->second;
    if (record.active_turn && record.active_turn->handle.get() == &handle) {
        record.active_turn->sink = TurnEventSink {};
        record.journal_reference.reset();
    }
}

std::expected<SessionUsage, std::string> validate_session_id(std::string const& session_id, std::optional<std::string> const& adapter)
{
    if (session_id.empty() || session_id.size() > 256)
        return std::unexpected(std::string("acp_session_identity_invalid: session ID must be 1..256 bytes"));
    auto epoch = common::crypto::random_hex_id(16);
    if (!epoch)
        return std::unexpected(epoch.error());
    SessionUsage usage { .session_id = session_id, .session_epoch = std::move(*epoch) };
    if (adapter && !adapter->empty() && adapter->size() <= 1024)
        usage.adapter_info = *adapter;
    return usage;
}

std::expected<void, std::string> request_turn_cancel(TurnHandle& handle, AcpAgent& agent, common::Clock const& clock)
{
    std::lock_guard lock(handle.dispatch_lock);
    if (std::holds_alternative<DispatchFinished>(handle.slot) || handle.is_cancelled_.load())
        return {};
    handle.cancel_time_ms_ = clock.now_unix_ms();
    handle.is_cancelled_.store(true);
    if (auto const* dispatched = std::get_if<DispatchDispatched>(&handle.slot)) {
        SessionRefParams params { .session_id = std::make_shared<std::string const>(dispatched->session_id) };
        return acp_send_cancel(*agent.connection, params);
    }
    return {};
}

std::optional<std::string> agent_adapter_version(AcpAgent const& agent)
{
    if (!agent.launch.adapter)
        return std::nullopt;
    auto const space = agent.launch.adapter->find(' ');
    if (space == std::string::npos)
        return std::nullopt;
    return agent.launch.adapter->substr(space + 1);
}

std::expected<std::filesystem::path, std::string> resolve_session_directory(std::filesystem::path const& path, std::string_view label)
{
    if (!path.is_absolute())
        return std::unexpected(fmt::format("{} {} must be an absolute path", label, common::files::path_text(path)));
    std::error_code error;
    if (!std::filesystem::is_directory(path, error))
        return std::unexpected(fmt::format("{} {} does not exist", label, common::files::path_text(path)));
    return path;
}

}
