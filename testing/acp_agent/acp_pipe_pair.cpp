/*
 * Builds two kernel pipes in place of a child's stdin and stdout and plays the agent at their far
 * ends. What the connection writes crosses the first pipe into read_buffer_, from which
 * agent_read_line cuts single lines; agent_write feeds the second pipe. Each connection end can be
 * taken once, as taking it gives the descriptor away.
 */
#include "testing/acp_agent/acp_pipe_pair.h"

#include "common/error/system_error_text.h"
#include "common/process/spawn.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zarn::test {

std::expected<std::unique_ptr<AcpPipePair>, std::string> AcpPipePair::create(
    boost::asio::any_io_executor const& executor, AcpPipeOptions options)
{
    // As at the program's start: a write after the test's agent side has gone must give EPIPE,
    // not end the test binary.
    common::process::ignore_sigpipe_process_wide();
    int frames[2];
    int lines[2];
    if (pipe2(frames, O_CLOEXEC) != 0)
        return std::unexpected("pipe2: " + common::system_error_text(errno));
    if (pipe2(lines, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        int const error = errno;
        close(frames[0]);
        close(frames[1]);
        return std::unexpected("pipe2: " + common::system_error_text(error));
    }
    // The constructor is private, so std::make_unique could not call it.
    auto pair = std::unique_ptr<AcpPipePair>(new AcpPipePair());
    pair->executor_ = executor;
    // Index 0 of a pipe is its read end and index 1 its write end, so the agent reads `frames` and
    // writes `lines`.
    pair->agent_input_ = common::process::OwnedFd(frames[0]);
    pair->child_stdin_ = common::process::OwnedFd(frames[1]);
    pair->child_stdout_ = common::process::OwnedFd(lines[0]);
    pair->agent_output_ = common::process::OwnedFd(lines[1]);
    // The kernel rounds the size up: with 4096-byte pages, a request for 5000 gives 8192.
    if (options.stdin_pipe_bytes != 0
        && fcntl(pair->child_stdin_.get(), F_SETPIPE_SZ, static_cast<int>(options.stdin_pipe_bytes)) < 0)
        return std::unexpected("F_SETPIPE_SZ: " + common::system_error_text(errno));
    return pair;
}

boost::asio::posix::stream_descriptor AcpPipePair::take_child_stdin()
{
    return boost::asio::posix::stream_descriptor(executor_, child_stdin_.release());
}

boost::asio::posix::stream_descriptor AcpPipePair::take_child_stdout()
{
    return boost::asio::posix::stream_descriptor(executor_, child_stdout_.release());
}

bool AcpPipePair::agent_write(std::string_view bytes)
{
    while (!bytes.empty()) {
        // A pipe may accept only part of the bytes: if 4 of 10 go through, the loop carries on
        // with the other 6.
        ssize_t const written = write(agent_output_.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> AcpPipePair::agent_read_line(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text is served before the clock is looked at, so a line that has already
        // arrived is returned even with a zero timeout. From "a\nb\nc" the call returns "a" and
        // leaves "b\nc".
        auto const end = read_buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = read_buffer_.substr(0, end);
            read_buffer_.erase(0, end + 1);
            return line;
        }
        // Worked out anew each round, so interrupts and partial lines do not stretch the timeout.
        // The cast cuts off fractions, so less than a millisecond counts as expired.
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd waiting { agent_input_.get(), POLLIN, 0 };
        int const ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char chunk[65536];
        ssize_t const count = read(agent_input_.get(), chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // Zero bytes means every write end is closed, whereas a negative count is a read error
            // and leaves the flag false.
            saw_end_of_input_ = count == 0;
            return std::nullopt;
        }
        read_buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

// Counts only what is still in the pipe, not what agent_read_line has already moved into
// read_buffer_. A failed query also reports 0.
std::size_t AcpPipePair::frame_bytes_waiting() const
{
    int waiting = 0;
    if (ioctl(agent_input_.get(), FIONREAD, &waiting) != 0)
        return 0;
    return static_cast<std::size_t>(waiting);
}

void AcpPipePair::close_agent_output()
{
    // Bytes already written stay readable; the connection meets end of stream after them.
    agent_output_.reset();
}

void AcpPipePair::close_agent_input()
{
    agent_input_.reset();
}

}
