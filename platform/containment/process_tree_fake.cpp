/*
 * Plays a process tree from a script, with flags and counters in place of real processes.
 * Operations that can fail look up their scripted error first, so a failing call changes no state,
 * moves no clock and is not counted. Input end, kill and terminate set the exit flag that the
 * waits, the status and the live count then read. The mutex guards that changing state, while the
 * script is constant and is read without it.
 */
#include "platform/containment/process_tree_fake.h"

namespace zarn::platform {

FakeProcessTree::FakeProcessTree(common::ManualClock& clock, FakeProcessTreeScript script)
    : clock_(clock)
    , script_(std::move(script))
    , has_exited_(script_.has_exited)
{
}

std::optional<std::string> FakeProcessTree::error_for(std::string const& operation) const
{
    auto found = script_.errors.find(operation);
    if (found == script_.errors.end())
        return std::nullopt;
    return found->second;
}

void FakeProcessTree::close_input()
{
    std::lock_guard lock(mutex_);
    if (script_.exits_on_input_end)
        has_exited_ = true;
}

int FakeProcessTree::terminate_calls() const
{
    std::lock_guard lock(mutex_);
    return terminate_calls_;
}

int FakeProcessTree::kill_calls() const
{
    std::lock_guard lock(mutex_);
    return kill_calls_;
}

std::optional<int> FakeProcessTree::process_id() const
{
    if (!script_.has_process)
        return std::nullopt;
    return 4242;
}

boost::asio::awaitable<std::expected<bool, std::string>> FakeProcessTree::wait_for_exit(std::chrono::milliseconds limit)
{
    if (auto error = error_for("wait"))
        co_return std::unexpected(*error);
    std::unique_lock lock(mutex_);
    if (has_exited_)
        co_return true;
    // The mutex is released before the clock moves, so it is not held during the advance; an exit
    // set meanwhile is seen by the next call.
    lock.unlock();
    clock_.advance(limit);
    co_return false;
}

std::expected<bool, std::string> FakeProcessTree::has_exited() const
{
    if (auto error = error_for("try_wait"))
        return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    return has_exited_;
}

std::expected<std::optional<common::process::ExitStatus>, std::string> FakeProcessTree::exit_status() const
{
    if (auto error = error_for("try_wait"))
        return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    if (!has_exited_)
        return std::nullopt;
    return script_.exit_status;
}

bool FakeProcessTree::is_reaped() const
{
    std::lock_guard lock(mutex_);
    return is_reaped_;
}

std::expected<void, std::string> FakeProcessTree::kill_leader()
{
    if (auto error = error_for("kill"))
        return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    ++kill_calls_;
    has_exited_ = true;
    return {};
}

boost::asio::awaitable<std::expected<bool, std::string>> FakeProcessTree::reap(std::chrono::milliseconds limit)
{
    if (auto error = error_for("reap"))
        co_return std::unexpected(*error);
    std::unique_lock lock(mutex_);
    // With `reaps` off, even an exited leader uses up the whole limit and stays unreaped.
    if (has_exited_ && script_.reaps) {
        is_reaped_ = true;
        co_return true;
    }
    lock.unlock();
    clock_.advance(limit);
    co_return false;
}

std::expected<void, std::string> FakeProcessTree::terminate()
{
    if (auto error = error_for("terminate"))
        return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    ++terminate_calls_;
    is_terminated_ = true;
    if (script_.exits_on_terminate)
        has_exited_ = true;
    return {};
}

std::expected<std::size_t, std::string> FakeProcessTree::active_processes() const
{
    if (auto error = error_for("count"))
        return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    if (!is_terminated_) {
        // The leader is one of the members; once it has exited it counts as gone.
        auto const members = script_.count_before_terminate;
        // A count of 3 becomes 2 after the leader's exit; 0 stays 0, as the unsigned subtraction
        // would wrap.
        return has_exited_ && members > 0 ? members - 1 : members;
    }
    if (script_.counts_after_terminate.empty())
        return 0;
    // Counts { 2, 2, 0 } read as 2, 2, 0, 0 and so on. The empty case has returned already, since
    // size() - 1 would wrap there.
    auto const index = std::min(counts_read_, script_.counts_after_terminate.size() - 1);
    ++counts_read_;
    return script_.counts_after_terminate[index];
}

}
