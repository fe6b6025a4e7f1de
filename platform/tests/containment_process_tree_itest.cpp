/*
 * Runs the shared containment suite on real Linux processes, and adds a case for descendants that
 * leave the leader's group. The world spawns a Python script in a given mode and hands its tree to
 * a test only after the script's "ready" line, so member counts do not race with the start-up.
 */
#include "platform/containment/process_tree_linux.h"

#include "platform/tests/containment_conformance.h"
#include "testing/acp_agent/acp_agent_paths.h"
#include "testing/acp_agent/process_probe.h"
#include "testing/eventually.h"

#include <filesystem>

#include <unistd.h>

namespace zarn::platform::test {
namespace {

// Real process groups: python3 children run the scripted agent's "exit-on-eof" and "stubborn"
// modes and say "ready" once their grandchildren run.
class LinuxWorld {
public:
    explicit LinuxWorld(common::async::Runtime& runtime)
        : runtime_(runtime)
    {
    }

    std::unique_ptr<ProcessTree> start_exiting() { return start("exit-on-eof"); }
    std::unique_ptr<ProcessTree> start_stubborn() { return start("stubborn"); }
    // With the 300 attempts of count_until this gives a count about 6 seconds to settle.
    void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

    std::unique_ptr<ProcessTree> start(char const* mode)
    {
        common::process::SpawnOptions options;
        // Debian's interpreter itself: a version manager's shim would add helper processes to the group.
        options.program = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        options.arguments = { zarn::test::scripted_acp_agent_path().string(), mode };
        options.stdin_mode = common::process::Stdio::Pipe;
        options.stdout_mode = common::process::Stdio::Pipe;
        auto tree = contain_process_tree(options, runtime_.executor(), runtime_.blocking_executor());
        EXPECT_TRUE(tree) << tree.error();
        // Wait for "ready": the grandchildren run by then.
        auto output = (*tree)->child().take_stdout();
        char ready[6];
        std::size_t got = 0;
        // A pipe may hand over the six bytes in pieces, so reads go on until the array is full.
        // End of file or an error stops the loop early, and the comparison below then fails on the
        // short text.
        while (got < sizeof ready) {
            ssize_t const count = read(output.get(), ready + got, sizeof ready - got);
            if (count <= 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        EXPECT_EQ(std::string(ready, got), "ready\n");
        return std::move(*tree);
    }

private:
    // Borrowed: the fixture declares its Runtime before its World, so it outlives this reference.
    common::async::Runtime& runtime_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Linux, ContainmentConformance, LinuxWorld);

using LinuxProcessTreeTest = ContainmentConformance<LinuxWorld>;

TEST_F(LinuxProcessTreeTest, DescendantsThatLeftTheGroupAreCountedAndTerminated)
{
    // One grandchild called setsid, the other setpgid: neither is in the leader's group.
    auto tree = world.start("escaping");
    int const leader = *tree->process_id();
    // Taken while the leader lives, since its death gives the grandchildren another parent.
    auto const grandchildren = zarn::test::children_of(leader);
    ASSERT_EQ(grandchildren.size(), 2u);
    for (auto const& grandchild : grandchildren)
        EXPECT_NE(grandchild.group_id, leader);
    // The group holds the leader alone, while the tree still counts 3; a failed read becomes 99
    // and cannot pass as 1.
    EXPECT_EQ(count_process_group_members(leader).value_or(99), 1u);
    EXPECT_EQ(count_until(*tree, 3), 3u);

    ASSERT_TRUE(tree->terminate());
    EXPECT_EQ(run(tree->wait_for_exit(std::chrono::seconds(10))), is_true);
    EXPECT_EQ(count_until(*tree, 0), 0u);
    // Checks each process by its own id, independently of the tree's count.
    for (auto const& grandchild : grandchildren)
        EXPECT_TRUE(zarn::test::eventually([&] { return zarn::test::is_process_gone(grandchild.process_id); }))
            << grandchild.process_id;
    EXPECT_EQ(run(tree->reap(std::chrono::seconds(10))), is_true);
}

}
}
