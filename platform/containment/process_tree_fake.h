// A scripted ProcessTree for tests: no processes, a ManualClock. A wait that runs out advances the
// clock by its limit and returns at once, so the 3 s waits of a retirement take microseconds.
//
//     ManualClock clock;
//     FakeProcessTree tree(clock, { .exits_on_input_end = false, .counts_after_terminate = { 2, 2, 0 } });
//
// The leader exits when its input ends (if scripted), when the tree is terminated (if scripted) or
// when killed. Live counts: `count_before_terminate` until terminate(), then the scripted counts in
// turn (the last one repeats), 0 once every member is gone. Any operation fails with the text
// scripted under its name ("wait", "try_wait" (also exit_status), "kill", "reap", "terminate", "count").
//
// Threads: like every ProcessTree, one task at a time; the test may call close_input() and the
// accessors from its own thread meanwhile.
#pragma once

#include "common/time/clock_manual.h"
#include "platform/containment/process_tree.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zarn::platform {

struct FakeProcessTreeScript {
    bool has_process = true;
    // The leader has already exited when the tree is made.
    bool has_exited = false;
    // What exit_status() reports once the leader has exited.
    common::process::ExitStatus exit_status = common::process::ExitStatus::exited(0);
    bool exits_on_input_end = true;
    bool exits_on_terminate = true;
    std::size_t count_before_terminate = 1;
    std::vector<std::size_t> counts_after_terminate {};
    bool reaps = true;
    std::map<std::string, std::string> errors {};
};

class FakeProcessTree final : public ProcessTree {
public:
    FakeProcessTree(common::ManualClock& clock, FakeProcessTreeScript script);

    int terminate_calls() const;
    int kill_calls() const;

    std::optional<int> process_id() const override;
    // The leader sees the end of its input (and exits, when scripted to).
    void close_input() override;
    boost::asio::awaitable<std::expected<bool, std::string>> wait_for_exit(std::chrono::milliseconds limit) override;
    std::expected<bool, std::string> has_exited() const override;
    std::expected<std::optional<common::process::ExitStatus>, std::string> exit_status() const override;
    bool is_reaped() const override;
    std::expected<void, std::string> kill_leader() override;
    boost::asio::awaitable<std::expected<bool, std::string>> reap(std::chrono::milliseconds limit) override;
    std::expected<void, std::string> terminate() override;
    std::expected<std::size_t, std::string> active_processes() const override;

private:
    std::optional<std::string> error_for(std::string const& operation) const;

    common::ManualClock& clock_;
    FakeProcessTreeScript const script_;
    // Guards the state below.
    mutable std::mutex mutex_;
    bool has_exited_ = false;
    bool is_reaped_ = false;
    bool is_terminated_ = false;
    mutable std::size_t counts_read_ = 0;
    int terminate_calls_ = 0;
    int kill_calls_ = 0;
};

}
