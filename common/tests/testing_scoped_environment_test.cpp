// The tests' scoped environment (testing/scoped_environment.h): whatever a scope changes comes back
// as it was, even a variable changed twice or one that did not exist.
#include "testing/scoped_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace zarn::test {
namespace {

std::optional<std::string> variable(char const* name)
{
    char const* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TestingScopedEnvironment, PutsBackEveryChangedVariableAsItWas)
{
    ::setenv("ZARN_SCOPED_ENV_SET", "before", 1);
    ::unsetenv("ZARN_SCOPED_ENV_ABSENT");
    {
        ScopedEnvironment environment;
        environment.set("ZARN_SCOPED_ENV_SET", "first");
        environment.set("ZARN_SCOPED_ENV_SET", "second");
        environment.unset("ZARN_SCOPED_ENV_SET");
        environment.set("ZARN_SCOPED_ENV_ABSENT", "now here");
        EXPECT_EQ(variable("ZARN_SCOPED_ENV_SET"), std::nullopt);
        EXPECT_EQ(variable("ZARN_SCOPED_ENV_ABSENT"), "now here");

        // Moved, the changes are put back once, by the new owner.
        ScopedEnvironment owner = std::move(environment);
        environment.restore();
        EXPECT_EQ(variable("ZARN_SCOPED_ENV_ABSENT"), "now here");
    }
    EXPECT_EQ(variable("ZARN_SCOPED_ENV_SET"), "before");
    EXPECT_EQ(variable("ZARN_SCOPED_ENV_ABSENT"), std::nullopt);

    ScopedEnvironment reused;
    reused.set("ZARN_SCOPED_ENV_SET", "again");
    reused.restore();
    EXPECT_EQ(variable("ZARN_SCOPED_ENV_SET"), "before");
    ::unsetenv("ZARN_SCOPED_ENV_SET");
}

}
}
