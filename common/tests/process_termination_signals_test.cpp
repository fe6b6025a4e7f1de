/*
 * Raises real SIGTERM, SIGINT and SIGHUP in the test process and checks that they reach a watcher
 * callback instead of ending the process. The callback appends each number to a list guarded by a
 * mutex, and the test blocks on a condition variable until enough have arrived. The second test
 * follows ownership: one installed object at a time, with the default dispositions back once it is
 * destroyed. The order matters, because raising one of these signals before the install would kill
 * the test run.
 */
#include "common/process/termination_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

namespace zarn::common::process {
namespace {

using namespace std::chrono_literals;

// The signal numbers the watcher was called with, in order.
class Received {
public:
    std::function<void(int)> handler()
    {
        return [this](int signal_number) {
            std::lock_guard lock(mutex_);
            numbers_.push_back(signal_number);
            changed_.notify_all();
        };
    }

    std::vector<int> wait_for(std::size_t count, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(mutex_);
        // The predicate also covers signals that arrived before the wait began. On timeout the
        // shorter list is still returned, so a lost signal shows up as a failed comparison and not
        // as a hang.
        changed_.wait_for(lock, limit, [&] { return numbers_.size() >= count; });
        return numbers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> numbers_;
};

// Returns the handler now in force. Passing null as the new action makes sigaction a pure query,
// so looking changes nothing.
void (*disposition(int signal_number))(int)
{
    struct sigaction current { };
    ::sigaction(signal_number, nullptr, &current);
    return current.sa_handler;
}

TEST(ProcessTerminationSignals, EachRequestReachesTheWatcherAndNoneEndsTheProcess)
{
    auto signals = TerminationSignals::install();
    ASSERT_TRUE(signals) << signals.error();
    // A request before anyone watches waits for the watcher.
    ASSERT_EQ(std::raise(SIGTERM), 0);
    Received received;
    ASSERT_TRUE((*signals)->watch(received.handler()));
    ASSERT_EQ(std::raise(SIGINT), 0);
    ASSERT_EQ(std::raise(SIGHUP), 0);
    EXPECT_EQ(received.wait_for(3), (std::vector<int> { SIGTERM, SIGINT, SIGHUP }));
    EXPECT_FALSE((*signals)->watch(received.handler())) << "a second watcher";

    // Once the watching stops, requests are absorbed until the object goes.
    (*signals)->stop_watching();
    ASSERT_EQ(std::raise(SIGTERM), 0);
    // Asks for a fourth number that must not come, so a passing run spends the whole 200ms here
    // and still sees three.
    EXPECT_EQ(received.wait_for(4, 200ms).size(), 3u);
}

TEST(ProcessTerminationSignals, OneAtATimeAndTheDefaultsComeBack)
{
    {
        // The inner block bounds the lifetime of this object; the default dispositions checked
        // below depend on it having been destroyed at the closing brace.
        auto first = TerminationSignals::install();
        ASSERT_TRUE(first) << first.error();
        for (int signal_number : { SIGTERM, SIGINT, SIGHUP })
            EXPECT_NE(disposition(signal_number), SIG_DFL) << termination_signal_name(signal_number);
        auto second = TerminationSignals::install();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "termination signals: another watcher is installed");
    }
    for (int signal_number : { SIGTERM, SIGINT, SIGHUP })
        EXPECT_EQ(disposition(signal_number), SIG_DFL) << termination_signal_name(signal_number);
    // Free again for the next owner.
    EXPECT_TRUE(TerminationSignals::install());
}

TEST(ProcessTerminationSignals, NamesTheSignals)
{
    EXPECT_EQ(termination_signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(termination_signal_name(SIGINT), "SIGINT");
    EXPECT_EQ(termination_signal_name(SIGHUP), "SIGHUP");
    EXPECT_EQ(termination_signal_name(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}
}
