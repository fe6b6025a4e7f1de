/*
 * Checks the fixed table of commands that the dispatcher and the argument reader work from. It
 * pins the number of rows and their split by kind and owner, so adding or moving a command means
 * changing the numbers here as well. Other tests walk the table to check names, argument keys and
 * channel arguments, and that find_command and command_index lead back to the same row.
 */
#include "desktop/dispatcher/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

namespace zarn::desktop {
namespace {

TEST(DispatcherCommandTableTest, HoldsTheEightyEightCommandsSplitBySubsystemAndKind)
{
    auto table = command_table();
    ASSERT_EQ(table.size(), 88u);

    std::map<CommandKind, int> by_kind;
    std::map<CommandOwner, int> by_owner;
    for (CommandSpec const& spec : table) {
        ++by_kind[spec.kind];
        ++by_owner[spec.owner];
    }
    // Five commands that would block the UI thread on files or servers run asynchronously:
    // transcription_model_status and model_status (hashing), inference_unload (waits for a launch),
    // detector_snapshot and detector_other_input_active.
    EXPECT_EQ(by_kind[CommandKind::Sync], 37);
    // 37 and 51 add up to the 88 rows, so no row has a third kind.
    EXPECT_EQ(by_kind[CommandKind::Async], 51);

    std::map<CommandOwner, int> const expected_by_owner {
        { CommandOwner::Shell, 19 },
        { CommandOwner::CloudLink, 8 },
        { CommandOwner::MeetingCapture, 24 },
        { CommandOwner::SpeechToText, 3 },
        { CommandOwner::LocalToolServers, 4 },
        { CommandOwner::SecretVault, 13 },
        { CommandOwner::EdgeToolServer, 1 },
        { CommandOwner::LocalInference, 8 },
        { CommandOwner::BrandBridge, 8 },
    };
    // Comparing whole maps also catches an owner that is not listed above. The expected counts add
    // up to 88.
    EXPECT_EQ(by_owner, expected_by_owner);
}

TEST(DispatcherCommandTableTest, EveryCommandIsFoundByItsOwnName)
{
    std::set<std::string_view> names;
    for (CommandSpec const& spec : command_table()) {
        SCOPED_TRACE(std::string(spec.name));
        EXPECT_TRUE(names.insert(spec.name).second) << "listed twice";
        CommandSpec const* found = find_command(spec.name);
        ASSERT_NE(found, nullptr);
        // Compares addresses: the lookup must hand out the table's own row and not a copy, and the
        // index on the next line must lead back to that row.
        EXPECT_EQ(found, &spec);
        EXPECT_EQ(&command_table()[command_index(spec)], &spec);
    }
}

// Keys are what the page sends: camelCase or one word, each read once per command. A snake_case
// key here would never match what the page sends.
TEST(DispatcherCommandTableTest, ArgumentKeysAreCamelCaseAndDistinctPerCommand)
{
    // regex_match needs the whole key to fit, so a digit or an underscore anywhere in it is
    // refused. Command names follow the second pattern, which allows both after the first letter.
    std::regex const camel_case("[a-z][a-zA-Z]*");
    std::regex const snake_case("[a-z][a-z0-9_]*");
    for (CommandSpec const& spec : command_table()) {
        SCOPED_TRACE(std::string(spec.name));
        EXPECT_TRUE(std::regex_match(std::string(spec.name), snake_case));
        std::set<std::string_view> keys;
        for (ArgSpec const& arg : spec.args()) {
            EXPECT_TRUE(std::regex_match(std::string(arg.key), camel_case)) << arg.key;
            EXPECT_TRUE(keys.insert(arg.key).second) << arg.key << " read twice";
        }
    }
}

// Streaming commands are the only ones that take a channel, and each takes exactly one.
TEST(DispatcherCommandTableTest, ChannelArgumentsBelongToTheStreamingCommands)
{
    std::map<std::string_view, std::string_view> channels;
    for (CommandSpec const& spec : command_table()) {
        for (ArgSpec const& arg : spec.args()) {
            if (arg.type == ArgType::Channel)
                channels.emplace(spec.name, arg.key);
        }
    }
    std::map<std::string_view, std::string_view> const expected {
        { "download_model", "onProgress" },
        { "download_transcription_model", "onProgress" },
        { "inference_run", "onToken" },
    };
    EXPECT_EQ(channels, expected);
}

TEST(DispatcherCommandTableTest, OnlyTheExactNameMatches)
{
    // The name has 12 characters; the explicit length 13 keeps the NUL after them, where a plain C
    // string would end. A lookup that stopped at the NUL would wrongly match.
    std::string const with_nul("keychain_get\0", 13);
    for (std::string_view name : std::initializer_list<std::string_view> { "Keychain_get", "KEYCHAIN_GET",
             "keychain_get ", " keychain_get", "keychain_get\n", "keychain", "keychain_ge", "keychain_get_",
             "keychain-get", "", "plugin:event|emit", "zzz", "aaa", std::string_view(with_nul) }) {
        // Prints the name quoted and escaped, so a trailing space, a line end or the NUL can be
        // seen in a failure.
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        EXPECT_EQ(find_command(name), nullptr);
    }
    ASSERT_NE(find_command("keychain_get"), nullptr);
    EXPECT_EQ(find_command("keychain_get")->name, "keychain_get");
}

}
}
