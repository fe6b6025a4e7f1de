/*
 * Checks a hand-driven clock and the real one, each of which reports wall time in Unix
 * milliseconds and a separate steady time. Advancing the manual clock moves both; setting its wall
 * time moves that one alone.
 */
#include "common/time/clock.h"
#include "common/time/clock_manual.h"
#include "common/time/clock_system.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace zarn::common {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, StandsStillUntilAdvanced)
{
    ManualClock clock(5'000);
    auto const steady_start = clock.steady_now();
    EXPECT_EQ(clock.now_unix_ms(), 5'000);

    clock.advance(1'500ms);
    EXPECT_EQ(clock.now_unix_ms(), 6'500);
    EXPECT_EQ(clock.steady_now() - steady_start, 1'500ms);
}

TEST(ManualClockTest, WallClockJumpLeavesSteadyTimeAlone)
{
    ManualClock clock;
    EXPECT_EQ(clock.now_unix_ms(), ManualClock::default_start_unix_ms);
    auto const steady_start = clock.steady_now();

    // Jumps the wall clock, as a user changing the system time would; intervals measured on steady
    // time must not notice.
    clock.set_unix_ms(1'000);
    EXPECT_EQ(clock.now_unix_ms(), 1'000);
    EXPECT_EQ(clock.steady_now(), steady_start);
    // Steady time does not start at the epoch, so a reading differs from a default-constructed
    // time_point.
    EXPECT_NE(steady_start, std::chrono::steady_clock::time_point {});
}

TEST(SystemClockTest, ReadsUnixMillisecondsAndMonotonicTime)
{
    SystemClock clock;
    Clock const& as_interface = clock;
    // Against the C library's seconds, so that a wrong unit (seconds, microseconds) shows.
    auto const c_seconds = static_cast<std::int64_t>(std::time(nullptr));
    auto const unix_ms = as_interface.now_unix_ms();
    // std::time drops the fraction, so a correct clock may read up to about 999 ms ahead; the
    // tolerance of 2000 leaves room for that.
    EXPECT_NEAR(static_cast<double>(unix_ms), static_cast<double>(c_seconds) * 1000.0, 2'000.0);

    auto const first = as_interface.steady_now();
    std::this_thread::sleep_for(2ms);
    // Only a lower bound is checked, since a sleep may last longer than requested.
    EXPECT_GE(as_interface.steady_now() - first, 2ms);
}

}
}
