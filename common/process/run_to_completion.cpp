/*
 * Starts the program with both output streams piped, then loops on poll() over the two pipes and
 * the pidfd until all three are finished, against one deadline. Watching both pipes together keeps
 * the child from stalling on one full pipe while the other is awaited. Output goes straight into
 * the CompletedRun, whose status is filled in last. Early returns rely on the Child's destructor
 * to kill the group and reap.
 */
#include "common/process/run_to_completion.h"

#include "common/error/system_error_text.h"
#include "common/text/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

namespace zarn::common::process {

namespace {

// bytes and truncated point into the CompletedRun being built, which must outlive this.
struct OutputStream {
    OwnedFd end;
    std::string* bytes;
    std::size_t limit_bytes;
    bool* truncated;
};

}

std::expected<CompletedRun, std::string> run_to_completion(SpawnOptions options, RunLimits const& limits)
{
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + limits.time_limit;
    std::string const program = text::utf8_lossy(options.program);

    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    // Every way out of this function, the time limit included, must take the process tree down.
    options.kill_on_drop = true;
    auto spawned = spawn(options);
    if (!spawned)
        return std::unexpected(spawned.error().message());
    Child child = std::move(*spawned);
    child.take_stdin(); // closed here: the child reads end of file

    CompletedRun run;
    std::array<OutputStream, 2> streams { {
        { child.take_stdout(), &run.stdout_bytes, limits.stdout_limit_bytes, &run.stdout_truncated },
        { child.take_stderr(), &run.stderr_bytes, limits.stderr_limit_bytes, &run.stderr_truncated },
    } };
    bool has_exited = false;
    std::array<char, 65536> buffer;

    for (;;) {
        // Slots 0 and 1 are the output streams, slot 2 the pidfd; a finished one polls as -1,
        // which poll() skips.
        std::array<pollfd, 3> entries {};
        for (std::size_t index = 0; index < streams.size(); ++index)
            entries[index] = { streams[index].end.is_valid() ? streams[index].end.get() : -1, POLLIN, 0 };
        // The exited child stays unreaped, so its pidfd would keep polling readable; dropping it
        // here avoids a busy loop while a descendant still holds a pipe open.
        entries[2] = { has_exited ? -1 : child.pidfd(), POLLIN, 0 };
        if (std::ranges::all_of(entries, [](pollfd const& entry) { return entry.fd < 0; }))
            break;

        // Rounded up so that 0.3 ms left waits 1 ms rather than counting as expired.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return std::unexpected(fmt::format("{} timed out after {} ms", program, limits.time_limit.count()));
        // A wait cut to INT_MAX, or one that runs out, just starts another pass, where the
        // deadline is checked again.
        int const poll_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        if (::poll(entries.data(), entries.size(), poll_ms) < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(fmt::format("wait for {}: {}", program, system_error_text(errno)));
        }

        if (entries[2].revents != 0)
            has_exited = true;
        for (std::size_t index = 0; index < streams.size(); ++index) {
            // A hang-up without POLLIN also counts: read() then returns 0, which ends the stream.
            if (entries[index].fd < 0 || entries[index].revents == 0)
                continue;
            OutputStream& stream = streams[index];
            ssize_t const count = ::read(stream.end.get(), buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return std::unexpected(fmt::format("read {} output: {}", program, system_error_text(errno)));
            }
            if (count == 0) {
                stream.end.reset();
                continue;
            }
            // With a limit of 100 and 90 bytes held, a read of 30 keeps 10 and sets truncated. The
            // inner min keeps the unsigned subtraction from wrapping.
            std::size_t const room = stream.limit_bytes - std::min(stream.limit_bytes, stream.bytes->size());
            std::size_t const kept = std::min(room, static_cast<std::size_t>(count));
            stream.bytes->append(buffer.data(), kept);
            if (kept < static_cast<std::size_t>(count))
                *stream.truncated = true;
        }
    }

    // The child has exited; this takes down anything it left running in its group and reaps it.
    auto status = child.kill_and_reap();
    if (!status)
        return std::unexpected(std::move(status).error());
    run.status = *status;
    return run;
}

}
