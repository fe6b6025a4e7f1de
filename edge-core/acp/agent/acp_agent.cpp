/*
 * Builds the state a running agent starts with and implements the channel that announces how its
 * clean-up ended. The channel starts at monostate, meaning no outcome yet; senders and readers go
 * through one mutex.
 */
#include "edge-core/acp/agent/acp_agent.h"

#include "common/time/clock_system.h"
#include "edge-core/acp/agent/turn_records.h"
#include "edge-core/acp/approval/permission_registry.h"

namespace zarn::edge::acp {

namespace {

common::async::WatchSender<CleanupOutcome> new_channel()
{
    // Only the sender is kept, since receivers are made later by subscribe.
    auto watch = common::async::make_watch<CleanupOutcome>(std::monostate {});
    return std::move(watch.sender);
}

}

AgentExitStatus::AgentExitStatus()
    : sender_(new_channel())
{
}

void AgentExitStatus::publish(CleanupOutcome outcome)
{
    std::lock_guard lock(mutex_);
    sender_.send(std::move(outcome));
}

bool AgentExitStatus::publish_if_empty(CleanupOutcome outcome)
{
    // Check and send share one holding of the mutex, so when two callers race on an empty channel
    // exactly one gets true and the other leaves the value alone.
    std::lock_guard lock(mutex_);
    if (!std::holds_alternative<std::monostate>(sender_.borrow()))
        return false;
    sender_.send(std::move(outcome));
    return true;
}

CleanupOutcome AgentExitStatus::current() const
{
    std::lock_guard lock(mutex_);
    return sender_.borrow();
}

common::async::WatchReceiver<CleanupOutcome> AgentExitStatus::subscribe() const
{
    std::lock_guard lock(mutex_);
    return sender_.subscribe();
}

AcpAgent::AcpAgent()
    : turns(std::make_shared<TurnLists>())
{
}

AgentServices::AgentServices(AgentSessionTimings timings)
    : timings(timings)
    , native_usage_limit(std::make_shared<common::async::Semaphore>(4))
    , permissions(std::make_shared<PermissionRegistry>())
    , clock(std::make_shared<common::SystemClock>())
{
}

// The semaphore and the permission registry go out as shared handles, so agents made from the same
// services compete for the same 4 scan slots.
AgentSessionEnvironment AgentServices::session_environment(
    common::async::Executor executor, common::async::Executor blocking_executor)
{
    return AgentSessionEnvironment {
        .executor = std::move(executor),
        .blocking_executor = std::move(blocking_executor),
        .timings = timings,
        .limits = limits,
        .check_profile_directory = check_profile_directory,
        .native_usage_scan = native_usage_scan,
        .native_usage_limit = native_usage_limit,
        .permissions = permissions,
        .clock = clock,
        .services = this,
    };
}

}
