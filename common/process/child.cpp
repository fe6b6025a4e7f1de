#include "common/process/child.h"

#include "common/error/system_error_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>

namespace zarn::common::process {

namespace {

ExitStatus status_from(siginfo_t const& info)
{
    if (info.si_code == CLD_EXITED)
        return ExitStatus::exited(info.si_status);
    return ExitStatus::signaled(info.si_status, info.si_code == CLD_DUMPED);
}

// A moved-from Child has pid -1, and kill(-(-1)) or kill(-1) would signal init or every process
// we may signal: every operation checks for a process first.
std::string const no_process_text = "no child process: the Child was moved from";

std::string wait_error(int pid, int error_number)
{
    return fmt::format("wait for process {}: {}", pid, system_error_text(error_number));
}

// waitid on our own, still unreaped child. WNOWAIT leaves it a zombie so that its id stays ours.
// Returns nullopt when WNOHANG is given and the child still runs.
std::expected<std::optional<ExitStatus>, std::string> wait_id(int pid, int options)
{
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | options) == 0) {
            if (info.si_pid == 0)
                return std::nullopt;
            return status_from(info);
        }
        if (errno != EINTR)
            return std::unexpected(wait_error(pid, errno));
    }
}

}

Child::Child(int pid, OwnedFd pidfd, OwnedFd stdin_end, OwnedFd stdout_end, OwnedFd stderr_end, bool kill_on_drop)
    : pid_(pid)
    , pidfd_(std::move(pidfd))
    , stdin_(std::move(stdin_end))
    , stdout_(std::move(stdout_end))
    , stderr_(std::move(stderr_end))
    , kill_on_drop_(kill_on_drop)
{
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , pidfd_(std::move(other.pidfd_))
    , stdin_(std::move(other.stdin_))
    , stdout_(std::move(other.stdout_))
    , stderr_(std::move(other.stderr_))
    , kill_on_drop_(other.kill_on_drop_)
    , reaped_status_(std::exchange(other.reaped_status_, std::nullopt))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        release_process();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        kill_on_drop_ = other.kill_on_drop_;
        reaped_status_ = std::exchange(other.reaped_status_, std::nullopt);
    }
    return *this;
}

Child::~Child()
{
    release_process();
}

void Child::release_process()
{
    if (pid_ > 0 && !reaped_status_) {
        if (kill_on_drop_) {
            // Errors have no one to go to here; kill_and_reap() reaps whatever the kill gave.
            (void)kill_and_reap();
        } else {
            // Reap a finished child so that it leaves no zombie; a running one is left alone.
            siginfo_t info {};
            while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) { }
        }
    }
    // Close our pipe ends before the pidfd: the order does not matter to the kernel, but closing
    // the standard input last would keep a child that waits for end of file alive longer.
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    pidfd_.reset();
    pid_ = -1;
    reaped_status_.reset();
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() const
{
    if (pid_ <= 0)
        return std::unexpected(no_process_text);
    if (reaped_status_)
        return reaped_status_;
    return wait_id(pid_, WNOHANG | WNOWAIT);
}

std::expected<ExitStatus, std::string> Child::wait() const
{
    if (pid_ <= 0)
        return std::unexpected(no_process_text);
    if (reaped_status_)
        return *reaped_status_;
    auto status = wait_id(pid_, WNOWAIT);
    if (!status)
        return std::unexpected(std::move(status).error());
    return **status;
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::milliseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds::zero());
    for (;;) {
        auto status = try_wait();
        if (!status || *status)
            return status;
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return std::nullopt;
        // The pidfd turns readable when the process exits; poll() then returns and the loop's
        // try_wait() picks the status up. EINTR just goes round again with the time left.
        pollfd entry { pidfd_.get(), POLLIN, 0 };
        int const poll_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        if (::poll(&entry, 1, poll_ms) < 0 && errno != EINTR)
            return std::unexpected(wait_error(pid_, errno));
    }
}

std::expected<void, std::string> Child::kill_group(int signal_number) const
{
    if (pid_ <= 0)
        return std::unexpected(no_process_text);
    if (reaped_status_)
        return {};
    // The negative id names the group. While the leader is unreaped its id cannot be reused, so
    // this reaches only the child's group. ESRCH: every member is gone, which is what was wanted.
    if (::kill(-pid_, signal_number) != 0 && errno != ESRCH)
        return std::unexpected(fmt::format("kill process group {}: {}", pid_, system_error_text(errno)));
    return {};
}

std::expected<ExitStatus, std::string> Child::kill_and_reap()
{
    if (pid_ <= 0)
        return std::unexpected(no_process_text);
    if (reaped_status_)
        return *reaped_status_;

    std::string kill_error;
    if (auto killed = kill_group(SIGKILL); !killed)
        kill_error = std::move(killed).error();
    // The child may have moved itself into another group; the direct signal still reaches it.
    // Signalling our own unreaped child cannot fail but for a vanished process.
    (void)::kill(pid_, SIGKILL);

    auto status = wait_id(pid_, 0);
    if (!status)
        return std::unexpected(std::move(status).error());
    reaped_status_ = **status;
    if (!kill_error.empty())
        return std::unexpected(std::move(kill_error));
    return *reaped_status_;
}

}
