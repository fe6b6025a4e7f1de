// Waiting in a test for something another thread or process does, with a bound generous enough for
// a loaded machine: polls `condition` every `step` until it holds or `limit` passes, and returns its
// last answer.
#pragma once

#include <chrono>
#include <thread>

namespace zarn::test {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
    std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}
