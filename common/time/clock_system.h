// The production Clock: the operating system's real-time and monotonic clocks. Stateless; one
// instance can be shared by every user. Safe from any thread.
#pragma once

#include "common/time/clock.h"

namespace zarn::common {

class SystemClock final : public Clock {
public:
    std::int64_t now_unix_ms() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
};

}
