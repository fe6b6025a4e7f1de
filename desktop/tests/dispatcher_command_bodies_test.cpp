/*
 * Checks the registry that ties a function to each command of the table. A body is registered by
 * name as synchronous or asynchronous, and the registry refuses unknown names, the wrong kind,
 * empty functions and a second body. Lookups then go by table row, and unregistered() tells which
 * commands still lack a body.
 */
#include "desktop/dispatcher/command_bodies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zarn::desktop {
namespace {

using common::json::Value;

CommandResult reply_null(CommandRequest&)
{
    return Value();
}

// Takes the request by value, as a coroutine can run on after its caller has returned.
boost::asio::awaitable<CommandResult> reply_null_async(CommandRequest)
{
    co_return Value();
}

TEST(DispatcherCommandBodiesTest, RegistrationRefusesMistakes)
{
    CommandBodies bodies;
    struct Case {
        std::string_view label;
        std::expected<void, std::string> outcome;
        std::string_view error;
    };
    // Order matters: the duplicate rows follow the first registrations.
    std::vector<Case> cases;
    // Each push runs its registration at once and keeps the result, so both valid bodies are in
    // place before the loop compares the rows.
    cases.push_back({ "unknown", bodies.set_sync("keychain_gets", reply_null),
        "register command body: no command named `keychain_gets`" });
    cases.push_back({ "sync as async", bodies.set_async("keychain_get", reply_null_async),
        "register command body: command `keychain_get` is synchronous, not asynchronous" });
    cases.push_back({ "async as sync", bodies.set_sync("open_path", reply_null),
        "register command body: command `open_path` is asynchronous, not synchronous" });
    // A refused attempt leaves the slot free, so the valid registration on the next line still
    // succeeds.
    cases.push_back({ "empty", bodies.set_sync("keychain_get", SyncCommandBody {}),
        "register command body: empty body for command `keychain_get`" });
    cases.push_back({ "first sync", bodies.set_sync("keychain_get", reply_null), "" });
    cases.push_back({ "first async", bodies.set_async("open_path", reply_null_async), "" });
    cases.push_back({ "second sync", bodies.set_sync("keychain_get", reply_null),
        "register command body: command `keychain_get` already has a body" });
    cases.push_back({ "second async", bodies.set_async("open_path", reply_null_async),
        "register command body: command `open_path` already has a body" });
    for (Case const& row : cases) {
        SCOPED_TRACE(std::string(row.label));
        if (row.error.empty()) {
            // The streamed text is evaluated just when the expectation fails, so error() is not
            // read from a successful result.
            EXPECT_TRUE(row.outcome.has_value()) << row.outcome.error();
        } else {
            ASSERT_FALSE(row.outcome.has_value());
            EXPECT_EQ(row.outcome.error(), row.error);
        }
    }

    EXPECT_NE(bodies.sync_body(*find_command("keychain_get")), nullptr);
    EXPECT_NE(bodies.async_body(*find_command("open_path")), nullptr);
    // A lookup for the other kind gives null although a body is registered. The next line gets
    // null because nothing was registered.
    EXPECT_EQ(bodies.async_body(*find_command("keychain_get")), nullptr);
    EXPECT_EQ(bodies.sync_body(*find_command("keychain_set")), nullptr);
}

TEST(DispatcherCommandBodiesTest, ListsTheCommandsStillWithoutABody)
{
    CommandBodies bodies;
    auto all = bodies.unregistered();
    ASSERT_EQ(all.size(), command_count);
    EXPECT_EQ(all.front(), command_table().front().name);

    ASSERT_TRUE(bodies.set_sync("model_catalog", reply_null));
    ASSERT_TRUE(bodies.set_async("brand_http", reply_null_async));
    auto rest = bodies.unregistered();
    // The two registrations are of different kinds, so both must be taken into account.
    EXPECT_EQ(rest.size(), command_count - 2);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "model_catalog"), 0);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "brand_http"), 0);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "model_status"), 1);
}

TEST(DispatcherCommandBodiesTest, PlaceholderNamesTheCommand)
{
    EXPECT_EQ(placeholder_error("system_info"), "system_info: not available in this build yet");
}

}
}
