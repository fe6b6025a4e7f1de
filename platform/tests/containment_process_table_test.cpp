// Reading /proc entries and finding a tree's members in one reading: parent links reach descendants
// that left the group, the group reaches orphans, and nothing else is taken.
#include "platform/containment/process_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace zarn::platform::test {
namespace {

TEST(ProcessTable, StatTextsAreReadAfterTheLastParenthesis)
{
    struct Row {
        char const* stat;
        std::optional<ProcessEntry> expected;
    };
    Row const rows[] = {
        { "42 (python3) S 7 42 42 0 -1", ProcessEntry { 42, 7, 42, 'S' } },
        // A command name may hold spaces and parentheses.
        { "43 (a) b (c) T 42 43 43 0", ProcessEntry { 43, 42, 43, 'T' } },
        { "44 (zombie) Z 1 42 42", ProcessEntry { 44, 1, 42, 'Z' } },
        { "45 (cut) R", std::nullopt },
        { "46 (bad) S x 46", std::nullopt },
        { "no parentheses at all", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.stat);
        auto const parsed = parse_process_stat(row.stat);
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->process_id, row.expected->process_id);
        EXPECT_EQ(parsed->parent_id, row.expected->parent_id);
        EXPECT_EQ(parsed->group_id, row.expected->group_id);
        EXPECT_EQ(parsed->state, row.expected->state);
    }
}

TEST(ProcessTable, TreeMembersFollowParentLinksAndTheGroup)
{
    // 100 leads group 100. 101 stayed in the group; 102 called setsid and 103 is its child; 104
    // called setpgid and its parent 101 lives; 105 is an orphan that stayed in the group; 200 and
    // its child 201 are strangers, and 300 is an earlier member whose parent gave up on it.
    std::vector<ProcessEntry> const table = {
        { 1, 0, 1, 'S' },
        { 100, 50, 100, 'S' },
        { 101, 100, 100, 'S' },
        { 102, 100, 102, 'S' },
        { 103, 102, 102, 'T' },
        { 104, 101, 104, 'Z' },
        { 105, 1, 100, 'R' },
        { 200, 1, 200, 'S' },
        { 201, 200, 200, 'S' },
        { 300, 1, 300, 'S' },
    };
    auto ids = [](std::vector<ProcessEntry> const& members) {
        std::vector<int> found;
        for (auto const& member : members)
            found.push_back(member.process_id);
        std::ranges::sort(found);
        return found;
    };
    int const leader[] = { 100 };
    EXPECT_EQ(ids(tree_members(table, leader, 100)), (std::vector { 100, 101, 102, 103, 104, 105 }));
    // Without the group the orphan is out of reach; a captured member seeds its own descendants.
    int const captured[] = { 100, 300 };
    EXPECT_EQ(ids(tree_members(table, captured, std::nullopt)), (std::vector { 100, 101, 102, 103, 104, 300 }));
    EXPECT_TRUE(tree_members(table, {}, std::nullopt).empty());
}

TEST(ProcessTable, ThisProcessReadsAsLive)
{
    auto const self = read_process_entry(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent_id, getppid());
    EXPECT_EQ(self->group_id, getpgrp());
    EXPECT_TRUE(self->is_live());
    auto const table = read_process_table();
    ASSERT_TRUE(table) << table.error();
    EXPECT_TRUE(std::ranges::any_of(*table, [](auto const& entry) { return entry.process_id == getpid(); }));
}

}
}
