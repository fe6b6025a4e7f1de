// What must happen before the program ends, whatever asked for the end: the tray's Quit, the web
// interface's exit, or a termination signal (SIGTERM at logout or shutdown, Ctrl+C). Each subsystem
// that holds something worth finishing (a recording to merge and queue, child servers to stop)
// adds a hook at start-up; the shell's Exit run event runs them all, on the UI thread, in the order
// they were added.
//
// A hook may block: the loop is ending, no window work is left to do, and what it finishes must be
// done before the process goes. It must not wait for work that needs the UI thread.
//
// Threads: add() from any thread; run() on the UI thread, from the Exit run event.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::platform::shell {
class Shell;
}

namespace zarn::desktop {

// The watcher of termination signals (common/process/termination_signals.h) for a program on
// `shell`: logs the request and asks the shell to exit with code 0, the tray's Quit, so the Exit run
// event runs the hooks. Later requests while the exit is under way change nothing.
std::function<void(int signal_number)> exit_on_termination_signal(platform::shell::Shell& shell);

class ExitHooks {
public:
    using Hook = std::function<std::expected<void, std::string>()>;

    // `name` names the subsystem in the log ("recording").
    void add(std::string name, Hook hook);

    // Runs every hook once, in the order added. A hook that fails (or throws) is logged as the
    // error "exit hook {name} failed: {error}" and the later hooks still run. A second call, and a
    // hook added after the first call, runs nothing.
    void run();

private:
    struct Entry {
        std::string name;
        Hook hook;
    };

    // Guards entries_ and has_run_.
    std::mutex mutex_;
    std::vector<Entry> entries_;
    bool has_run_ = false;
};

}
