// A Clock for tests that stands still until the test moves it. advance() moves wall and steady time
// together, as real time does; set_unix_ms() moves only the wall clock, to play a system-clock jump.
//
// Safe from any thread: the code under test may read it on its own threads while the test advances it.
#pragma once

#include "common/time/clock.h"

#include <atomic>

namespace zarn::common {

class ManualClock final : public Clock {
public:
    // 2024-01-01T00:00:00Z: a fixed, recognisable starting point for records written under test.
    static constexpr std::int64_t default_start_unix_ms = 1'704'067'200'000;

    explicit ManualClock(std::int64_t start_unix_ms = default_start_unix_ms);

    std::int64_t now_unix_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;

    // Moves both readings forward. A negative step is a programmer error: steady time never goes back.
    void advance(std::chrono::milliseconds step);

    // Sets the wall clock alone; steady time is unaffected.
    void set_unix_ms(std::int64_t unix_ms);

private:
    std::atomic<std::int64_t> unix_ms_;
    // Milliseconds since an arbitrary steady epoch; starts far from zero so that "time_point{}" used
    // as "never" by code under test is never mistaken for the current time.
    std::atomic<std::int64_t> steady_ms_;
};

}
