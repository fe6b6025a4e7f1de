/*
 * Keeps wall and steady time as two separate atomic millisecond counters, which change only
 * through the calls below. Each counter is updated atomically by itself, not as a pair, so a
 * concurrent reader can see one moved before the other.
 */
#include "common/time/clock_manual.h"

#include <cassert>

namespace zarn::common {

namespace {

// About 11.5 days past the epoch, so subtracting a shorter timeout stays above time_point{}.
constexpr std::int64_t steady_start_ms = 1'000'000'000;

}

ManualClock::ManualClock(std::int64_t start_unix_ms)
    : unix_ms_(start_unix_ms)
    , steady_ms_(steady_start_ms)
{
}

std::int64_t ManualClock::now_unix_ms() const
{
    return unix_ms_.load();
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
}

void ManualClock::advance(std::chrono::milliseconds step)
{
    assert(step.count() >= 0 && "ManualClock::advance: steady time cannot go backwards");
    unix_ms_.fetch_add(step.count());
    steady_ms_.fetch_add(step.count());
}

void ManualClock::set_unix_ms(std::int64_t unix_ms)
{
    unix_ms_.store(unix_ms);
}

}
