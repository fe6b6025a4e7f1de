/*
 * Checks that exit hooks run in the order they were added, and that neither a returned error nor
 * an exception keeps the later ones from running.
 */
#include "desktop/app/exit_hooks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zarn::desktop {
namespace {

TEST(AppExitHooks, EveryHookRunsOnceInOrderWhateverTheOthersDo)
{
    ExitHooks hooks;
    std::vector<std::string> ran;
    hooks.add("recording", [&]() -> std::expected<void, std::string> {
        ran.push_back("recording");
        return std::unexpected(std::string("merge failed"));
    });
    hooks.add("llama", [&]() -> std::expected<void, std::string> {
        ran.push_back("llama");
        // Together with the error returned above, this covers both ways a hook can fail.
        throw std::runtime_error("boom");
    });
    hooks.add("mcp", [&]() -> std::expected<void, std::string> {
        ran.push_back("mcp");
        return {};
    });
    hooks.run();
    EXPECT_EQ(ran, (std::vector<std::string> { "recording", "llama", "mcp" }));

    // The exit happens once: a second run, and a hook added after it, run nothing.
    hooks.add("late", [&]() -> std::expected<void, std::string> {
        ran.push_back("late");
        return {};
    });
    hooks.run();
    // Running the late hook alone would give four entries, repeating all the hooks seven.
    EXPECT_EQ(ran.size(), 3u);
}

}
}
