// The clock every time-dependent piece of the system reads, passed in rather than called directly,
// so that tests drive time by hand (ManualClock in clock_manual.h) instead of sleeping.
//
// Two readings with different uses: now_unix_ms() is wall time for records and file names (fields
// ending in "_ms"); it can jump when the user or NTP sets the system clock. steady_now() only moves
// forward and is the one to measure intervals and deadlines with.
//
// Implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace zarn::common {

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since 1970-01-01T00:00:00Z.
    virtual std::int64_t now_unix_ms() const = 0;

    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

}
