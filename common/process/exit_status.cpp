#include "common/process/exit_status.h"

#include <cstring>

#include <fmt/format.h>

namespace zarn::common::process {

ExitStatus ExitStatus::exited(int code)
{
    return ExitStatus(false, code, false);
}

ExitStatus ExitStatus::signaled(int signal_number, bool core_dumped)
{
    return ExitStatus(true, signal_number, core_dumped);
}

std::optional<int> ExitStatus::code() const
{
    if (is_signal_)
        return std::nullopt;
    return value_;
}

std::optional<int> ExitStatus::signal() const
{
    if (!is_signal_)
        return std::nullopt;
    return value_;
}

std::string ExitStatus::text() const
{
    if (!is_signal_)
        return fmt::format("exit status: {}", value_);
    std::string text = fmt::format("signal: {}", value_);
    // sigabbrev_np is thread-safe and locale-independent ("KILL"); it knows no name for the
    // real-time signals, which then show by number alone.
    if (char const* name = ::sigabbrev_np(value_))
        text += fmt::format(" (SIG{})", name);
    if (core_dumped_)
        text += " (core dumped)";
    return text;
}

}
