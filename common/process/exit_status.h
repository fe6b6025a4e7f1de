// ExitStatus: how a child process ended, either with an exit code or by a signal.
//
// A plain value; safe to copy between threads.
#pragma once

#include <optional>
#include <string>

namespace zarn::common::process {

class ExitStatus {
public:
    static ExitStatus exited(int code);
    static ExitStatus signaled(int signal_number, bool core_dumped = false);

    // True only for exit code 0.
    bool success() const { return !is_signal_ && value_ == 0; }

    // The exit code, when the process exited by itself.
    std::optional<int> code() const;
    // The signal number, when a signal ended the process.
    std::optional<int> signal() const;
    bool core_dumped() const { return core_dumped_; }

    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string text() const;

    friend bool operator==(ExitStatus const&, ExitStatus const&) = default;

private:
    ExitStatus(bool is_signal, int value, bool core_dumped)
        : is_signal_(is_signal)
        , value_(value)
        , core_dumped_(core_dumped)
    {
    }

    bool is_signal_ = false;
    int value_ = 0;
    bool core_dumped_ = false;
};

}
