// The fixture the conformance suites share: one harness per test, made after the harness's
// skip_reason() (when it has one) found nothing against running here.
#pragma once

#include <gtest/gtest.h>

#include <optional>

namespace zarn::platform::test {

template <typename Harness>
class HarnessTest : public testing::Test {
protected:
    void SetUp() override
    {
        if constexpr (requires { Harness::skip_reason(); }) {
            if (auto reason = Harness::skip_reason())
                GTEST_SKIP() << *reason;
        }
        harness.emplace();
    }

    std::optional<Harness> harness;
};

}
