// Requests to end the program from outside: SIGTERM (logout, system shutdown, `kill`), SIGINT
// (Ctrl+C in a terminal) and SIGHUP (the terminal went away). Their default action ends the process
// at once, which loses a recording in progress and leaves the program's files behind; with these
// handlers installed each request becomes a call that can end the program the orderly way.
//
//     auto signals = TerminationSignals::install();     // first thing in main, before any thread
//     ...                                               // a request now only waits in a pipe
//     signals->watch([&shell](int) { shell.exit(0); }); // once the shell exists
//
// The handlers only write the signal's number into a pipe (about all a signal handler may safely
// do); a thread of this object reads the pipe and calls `on_signal` with each number, those received
// before watch() included. Nothing else changes for the process: no signal is blocked, so threads
// and children made by libraries (GLib, WebKit) inherit no signal mask, and an exec resets the
// handlers, so children see the default dispositions.
//
// Ownership: one object at a time per process (a signal handler can only reach global state; the
// pipe's writing end is that state). Destroying it stops the thread and puts the default
// dispositions back. install() and the destructor belong to the main thread; `on_signal` runs on
// the object's thread and must not block for long.
#pragma once

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::common::process {

class TerminationSignals {
public:
    // Fails with "termination signals: {step}: {cause}" when the pipe, the handlers or the thread
    // cannot be had, or when another object is installed.
    static std::expected<std::unique_ptr<TerminationSignals>, std::string> install();
    ~TerminationSignals();

    TerminationSignals(TerminationSignals const&) = delete;
    TerminationSignals& operator=(TerminationSignals const&) = delete;

    // Starts the thread that calls `on_signal` for every request received; call once.
    std::expected<void, std::string> watch(std::function<void(int signal_number)> on_signal);
    // Stops the thread (whatever `on_signal` reaches may go now); later requests are absorbed until
    // the object goes, so that the rest of an orderly end is not cut short.
    void stop_watching();

private:
    struct State;
    explicit TerminationSignals(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal {n}" for any other.
std::string termination_signal_name(int signal_number);

}
