/*
 * Turns SIGTERM, SIGINT and SIGHUP into ordinary function calls on a thread. install() makes two
 * pipes, publishes the writing end of one in a global and then sets the handler, which writes each
 * signal's number there. watch() starts a thread that polls both pipes and passes the numbers on,
 * and a byte in the other pipe ends it. The destructor undoes this: dispositions first, then the
 * global, then the thread.
 */
#include "common/process/termination_signals.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/core.h>

#include "common/error/system_error_text.h"
#include "common/process/owned_fd.h"

namespace zarn::common::process {

namespace {

constexpr int handled_signals[] = { SIGTERM, SIGINT, SIGHUP };

// The writing end of the installed object's pipe, for the handler: -1 while none is installed.
std::atomic<int> signal_pipe_writer { -1 };

extern "C" void on_termination_signal(int signal_number)
{
    // The write may change errno, and the interrupted code may be just about to read its own.
    int const saved_errno = errno;
    int const writer = signal_pipe_writer.load(std::memory_order_relaxed);
    if (writer >= 0) {
        // One byte per request; a full pipe (requests nobody read yet) loses nothing that matters.
        auto const byte = static_cast<unsigned char>(signal_number);
        (void)::write(writer, &byte, 1);
    }
    errno = saved_errno;
}

std::string failed(std::string_view step, int error_number)
{
    return fmt::format("termination signals: {}: {}", step, system_error_text(error_number));
}

void set_disposition(void (*handler)(int))
{
    struct sigaction action { };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls elsewhere in the program resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal_number : handled_signals)
        ::sigaction(signal_number, &action, nullptr);
}

}

// The watching thread keeps a plain pointer to this, so it must be joined before the State is
// destroyed.
struct TerminationSignals::State {
    OwnedFd signal_reader;
    OwnedFd signal_writer;
    OwnedFd stop_reader;
    OwnedFd stop_writer;
    std::thread thread;
};

std::string termination_signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return fmt::format("signal {}", signal_number);
    }
}

TerminationSignals::TerminationSignals(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

std::expected<std::unique_ptr<TerminationSignals>, std::string> TerminationSignals::install()
{
    auto state = std::make_unique<State>();
    int signal_pipe[2];
    // Non-blocking, because the handler must not hang on a full pipe in whatever thread it
    // interrupted.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(failed("signal pipe", errno));
    state->signal_reader.reset(signal_pipe[0]);
    state->signal_writer.reset(signal_pipe[1]);
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0)
        return std::unexpected(failed("stop pipe", errno));
    state->stop_reader.reset(stop_pipe[0]);
    state->stop_writer.reset(stop_pipe[1]);

    int expected = -1;
    // Succeeds only while the global is -1, so a second install() leaves the first object's pipe
    // and handlers untouched. It comes before the handlers are set, so that the first signal
    // already finds the pipe.
    if (!signal_pipe_writer.compare_exchange_strong(expected, state->signal_writer.get()))
        return std::unexpected(std::string("termination signals: another watcher is installed"));
    set_disposition(on_termination_signal);
    return std::unique_ptr<TerminationSignals>(new TerminationSignals(std::move(state)));
}

std::expected<void, std::string> TerminationSignals::watch(std::function<void(int signal_number)> on_signal)
{
    if (state_->thread.joinable())
        return std::unexpected(std::string("termination signals: already watched"));
    State* state = state_.get();
    try {
        state_->thread = std::thread([state, on_signal = std::move(on_signal)] {
            pthread_setname_np(pthread_self(), "zarn-signals");
            for (;;) {
                pollfd watched[2] = { { .fd = state->signal_reader.get(), .events = POLLIN, .revents = 0 },
                    { .fd = state->stop_reader.get(), .events = POLLIN, .revents = 0 } };
                if (::poll(watched, 2, -1) < 0)
                    continue;
                // Stop is checked first: numbers still unread at that point are not delivered.
                if (watched[1].revents != 0)
                    return;
                unsigned char numbers[16];
                // Takes up to 16 requests at a time; with 20 waiting, the next poll returns at
                // once for the other 4. A failed read gives -1 and the loop below does nothing.
                ssize_t const count = ::read(state->signal_reader.get(), numbers, sizeof numbers);
                for (ssize_t i = 0; i < count; ++i)
                    on_signal(numbers[i]);
            }
        });
    } catch (std::system_error const& error) {
        return std::unexpected(failed("thread", error.code().value()));
    }
    return {};
}

void TerminationSignals::stop_watching()
{
    // Nothing to join when watch() never ran or the thread was already stopped, so the destructor
    // may call this again.
    if (!state_->thread.joinable())
        return;
    char const stop = 1;
    (void)::write(state_->stop_writer.get(), &stop, 1);
    // Waits for a running on_signal to return, so on_signal itself must not call this: a thread
    // cannot join itself.
    state_->thread.join();
}

TerminationSignals::~TerminationSignals()
{
    set_disposition(SIG_DFL);
    signal_pipe_writer.store(-1);
    stop_watching();
}

}
