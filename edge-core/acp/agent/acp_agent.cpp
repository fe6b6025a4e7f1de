#include "edge-core/acp/agent/acp_agent.h"

namespace zarn::edge::acp {

namespace {

common::async::WatchSender<CleanupOutcome> new_channel()
{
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

}
