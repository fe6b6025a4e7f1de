/*
 * Collects clean-up work during start-up and drains it once when the program ends. The signal
 * watcher runs no hook itself; it asks the shell to exit, and the hooks follow from that exit. One
 * mutex covers both the list and the has-run flag, so a hook either lands in the batch that runs
 * or is turned away with a warning.
 */
#include "desktop/app/exit_hooks.h"

#include <exception>

#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/process/termination_signals.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

namespace {

auto& log()
{
    return common::logging::logger("zarn_desktop_lib");
}

}

std::function<void(int signal_number)> exit_on_termination_signal(platform::shell::Shell& shell)
{
    return [&shell](int signal_number) {
        ZARN_LOG_INFO(log(), "{} received: exiting", common::process::termination_signal_name(signal_number));
        shell.exit(0);
    };
}

void ExitHooks::add(std::string name, Hook hook)
{
    std::lock_guard lock(mutex_);
    if (has_run_) {
        ZARN_LOG_WARN(log(), "exit hook {} added after the exit; it will not run", name);
        return;
    }
    entries_.push_back(Entry { std::move(name), std::move(hook) });
}

void ExitHooks::run()
{
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        if (has_run_)
            return;
        has_run_ = true;
        // Taking the list out under the lock lets the hooks run without it: a hook that calls
        // add() gets the warning instead of blocking on a mutex its own thread holds.
        entries.swap(entries_);
    }
    for (auto const& entry : entries) {
        std::expected<void, std::string> outcome;
        try {
            outcome = entry.hook();
        } catch (std::exception const& error) {
            outcome = std::unexpected(std::string(error.what()));
        }
        if (!outcome)
            ZARN_LOG_ERROR(log(), "exit hook {} failed: {}", entry.name, outcome.error());
    }
}

}
