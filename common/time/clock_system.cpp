/*
 * Reads the std::chrono system and steady clocks afresh on each call, cutting wall time to whole
 * milliseconds.
 */
#include "common/time/clock_system.h"

namespace zarn::common {

std::int64_t SystemClock::now_unix_ms() const
{
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const
{
    return std::chrono::steady_clock::now();
}

}
