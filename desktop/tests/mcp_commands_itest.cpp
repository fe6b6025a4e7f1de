/*
 * Runs the MCP commands against real server processes and a private keyring shared by the suite. A
 * test stores a secret through the keychain command, synchronises a list of servers whose
 * environment refers to it, then lists and calls tools and reads back what the servers received.
 * The keyring must be up and its bus address exported before a test creates its credential store.
 * A marker in the servers' environment lets the test find their processes, descendants included,
 * and prove that stopping leaves none behind.
 */
#include "desktop/mcp/mcp_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <unistd.h>

#include "desktop/commands/keychain_commands.h"
#include "desktop/tests/system_command_harness.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "platform/credentials/credential_store_secret.h"
#include "testing/keyring_daemon.h"
#include "testing/mcp/mcp_test_servers.h"
#include "testing/suite_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// The MCP commands as the page calls them, against the real servers from npm started over stdio
// as a user would configure them, with "keyring://" references read from a private keyring.
class McpCommandsRealServers : public testing::Test {
protected:
    // Starting the keyring once per suite saves a daemon start per test. A failure is only
    // remembered here and is reported by SetUp, where it fails the test with the reason.
    static void SetUpTestSuite()
    {
        auto started = daemon_.start("zarn-mcp-keyring");
        if (!started) {
            start_error_ = started.error();
            return;
        }
        // Has to precede the creation of the credential store in SetUp, so that the store finds
        // this bus and not the user's own keyring.
        daemon_->export_bus_address();
    }

    static void TearDownTestSuite() { daemon_.stop(); }

    void SetUp() override
    {
        ASSERT_NE(daemon_.get(), nullptr) << "private keyring: " << start_error_;
        // The servers come from npm and may not be installed, so their absence is reported with
        // the script that installs them.
        ASSERT_TRUE(std::filesystem::exists(zarn::test::mcp_everything_server())) << "run scripts/setup";
        ASSERT_TRUE(install_keychain_allowed_keys(allowed_, {}));
        auto store = platform::credentials::make_secret_service_store();
        // The process id in the service name keeps the entries of concurrent runs apart. The same
        // name goes to the keychain commands and to the launcher, so a value stored by one is
        // found by the other.
        std::string const service = keychain_service_name("dev.zarn.mcp-itest." + std::to_string(::getpid()));
        auto keychain = std::make_shared<const KeychainServices>(KeychainServices {
            .store = store,
            .service_name = service,
            .allowed_keys = allowed_,
        });
        // Captures `keychain`, `store` and `service` by value, because they are locals of SetUp.
        harness_.emplace([&, keychain, store, service](CommandBodies& bodies,
                             common::async::Runtime& runtime) -> std::expected<void, std::string> {
            edge::mcp::McpLaunchServices launch;
            // The servers keep a pointer to the harness's runtime, so they have to be shut down
            // while the harness is still alive; TearDown does that before the members are
            // destroyed.
            launch.runtime = &runtime;
            launch.keychain_service = service;
            // Keeps three outcomes apart: a store that failed gives an error, a name with no entry
            // gives an empty optional, and a found secret is copied out of its view into a string
            // of its own. `store` is captured by value since this function is called long after
            // SetUp has returned.
            launch.read_keychain
                = [store](std::string const& name,
                      std::string const& account) -> std::expected<std::optional<std::string>, std::string> {
                auto stored = store->get_password(name, account);
                if (!stored)
                    return std::unexpected(stored.error());
                if (!*stored)
                    return std::optional<std::string> {};
                return std::optional<std::string>(std::string((*stored)->view()));
            };
            launch.temporary_folder = folder_.path();
            servers_ = std::make_shared<edge::mcp::LocalMcpServers>(std::move(launch));
            // The first registration that fails ends the set-up with its error; the MCP commands
            // are then not registered.
            if (auto done = register_keychain_commands(bodies, keychain); !done)
                return done;
            return register_mcp_commands(bodies, servers_);
        });
        // The root must exist before the file server is started with it as its argument.
        std::filesystem::create_directories(root_);
        std::ofstream(root_ / "note.txt") << "written in the root";
    }

    void TearDown() override
    {
        // `servers_` is null when SetUp stopped at an assertion before the harness was built. The
        // result is dropped because the tests check the outcome of stopping themselves.
        if (servers_)
            (void)edge::mcp::block_on_mcp_shutdown(*servers_);
    }

    // Builds one entry of the server list and adds the marker to its environment. Child processes
    // inherit the environment by default, so the marker also finds a grandchild that the launcher
    // starts.
    Value server(std::string id, std::filesystem::path const& command, std::vector<std::string> args, Value env) const
    {
        env["ZARN_MCP_TEST_MARK"] = marker_value_;
        return Value { { "id", std::move(id) }, { "name", "server " + command.filename().string() },
            { "command", command.string() }, { "args", args }, { "env", std::move(env) }, { "enabled", true } };
    }

    // Four entries, deliberately not in id order, so that the status test can show sorting. Only
    // the name of the token variable varies between calls; the reference it holds stays the same.
    // That lets a test change a server's configuration without touching the stored secret.
    Value configured_list(std::string token_variable) const
    {
        Value env = Value::object();
        env[token_variable] = "keyring://tool_secret.t";
        Value launcher_env = Value::object();
        // Tells the launcher which server to start as its own child, so stopping has to reach a
        // process that was not spawned directly.
        launcher_env["ZARN_MCP_LAUNCHED"] = zarn::test::mcp_everything_server().string();
        Value list = Value::array();
        list.push_back(server("b-everything", zarn::test::mcp_everything_server(), {}, std::move(env)));
        list.push_back(server("a-files", zarn::test::mcp_filesystem_server(), { root_.string() }, Value::object()));
        // This program does not exist, which gives one entry that fails to start beside three that
        // run.
        list.push_back(server("c-missing", "zarn-no-such-mcp-program", {}, Value::object()));
        list.push_back(server("d-launcher", zarn::test::mcp_grandchild_launcher(), {}, std::move(launcher_env)));
        return list;
    }

    test::CommandOutcome call_tool(std::string server, std::string name, Value args)
    {
        return harness_->call(
            "mcp_call_tool", Value { { "server", server }, { "name", name }, { "args", std::move(args) } }, 60s);
    }

    std::string marker() const { return "ZARN_MCP_TEST_MARK=" + marker_value_; }

    static inline zarn::test::SuiteDaemon<zarn::test::KeyringDaemon> daemon_;
    static inline std::string start_error_;
    zarn::test::TempFolder folder_ { "zarn-mcp-commands" };
    // Uses `folder_`, so it must stay declared after it: members are initialised in declaration
    // order.
    std::filesystem::path root_ = folder_.path() / "root";
    // The process id separates concurrent runs, and the fixture's address separates fixtures alive
    // at the same time in one process.
    std::string marker_value_
        = std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    KeychainAllowedKeys allowed_;
    std::shared_ptr<edge::mcp::LocalMcpServers> servers_;
    std::optional<test::CommandHarness> harness_;
};

// One long scenario, because its later steps depend on the servers started earlier: start, list,
// call, change the secret, change the list, and stop.
TEST_F(McpCommandsRealServers, SynchroniseListCallRestartAndStop)
{
    // The secret is stored before the list is synchronised, since the reference is resolved when
    // the server is launched.
    ASSERT_TRUE(
        harness_->call("keychain_set", Value { { "key", "tool_secret.t" }, { "value", "first value" } }).is_resolved);

    auto synced = harness_->call("mcp_sync_servers", Value { { "servers", configured_list("ZARN_TOOL_TOKEN") } }, 60s);
    ASSERT_TRUE(synced.is_resolved) << synced.body;
    // The command succeeds although `c-missing` cannot start; that failure shows up in the status
    // rows instead.
    EXPECT_TRUE(synced.body.is_null());

    auto status = harness_->call("mcp_server_status", Value::object());
    ASSERT_TRUE(status.is_resolved) << status.body;
    ASSERT_EQ(status.body.size(), 4U) << status.body;
    std::vector<std::string> ids;
    for (auto const& row : status.body)
        ids.push_back(row["id"].get<std::string>());
    // The list was given as b, a, c, d, so this order shows that the rows are sorted by id. The
    // indexed checks below rely on it.
    EXPECT_EQ(ids, (std::vector<std::string> { "a-files", "b-everything", "c-missing", "d-launcher" }));
    EXPECT_EQ(status.body[0], (Value { { "id", "a-files" }, { "running", true }, { "error", nullptr } }));
    EXPECT_EQ(status.body[2]["running"], false);
    EXPECT_EQ(status.body[2]["error"], "spawn 'zarn-no-such-mcp-program': No such file or directory (os error 2)");
    EXPECT_EQ(status.body[3]["running"], true) << status.body[3];

    auto tools = harness_->call("mcp_list_tools", Value::object(), 60s);
    ASSERT_TRUE(tools.is_resolved) << tools.body;
    // The first row with this server and name decides the answer, and it counts only if it has a
    // text description and an object as its input schema.
    auto has_tool = [&](std::string const& server, std::string const& name) {
        for (auto const& tool : tools.body) {
            if (tool["server"] == server && tool["name"] == name)
                return tool["description"].is_string() && tool["input_schema"].is_object();
        }
        return false;
    };
    EXPECT_TRUE(has_tool("b-everything", "echo"));
    // The launcher's tools are those of its child, so finding `echo` here shows that the
    // grandchild is up and answering.
    EXPECT_TRUE(has_tool("d-launcher", "echo"));
    EXPECT_TRUE(has_tool("a-files", "read_text_file"));

    auto echoed = call_tool("b-everything", "echo", Value { { "message", "hello there" } });
    EXPECT_TRUE(echoed.is_resolved);
    EXPECT_EQ(echoed.body, "Echo: hello there");
    auto read = call_tool("a-files", "read_text_file", Value { { "path", (root_ / "note.txt").string() } });
    EXPECT_TRUE(read.is_resolved);
    EXPECT_EQ(read.body, "written in the root");
    // The file lies outside the root. The server's own refusal is a resolved result whose text
    // starts with `error: `, unlike a call refused by the commands, which is rejected.
    auto outside = call_tool("a-files", "read_text_file", Value { { "path", "/etc/hostname" } });
    ASSERT_TRUE(outside.is_resolved) << outside.body;
    EXPECT_TRUE(outside.body.get<std::string>().starts_with("error: ")) << outside.body;
    auto image = call_tool("b-everything", "get-tiny-image", Value::object());
    ASSERT_TRUE(image.is_resolved) << image.body;
    EXPECT_EQ(image.body.get<std::string>().find("iVBOR"), std::string::npos) << "only the text parts";
    EXPECT_FALSE(image.body.get<std::string>().empty());

    // A secret reference never reaches a server: the file it would have written does not appear.
    auto refused = call_tool("a-files", "write_file",
        Value { { "path", (root_ / "leak.txt").string() }, { "content", "secret://vault/x" } });
    EXPECT_FALSE(refused.is_resolved);
    EXPECT_EQ(refused.body, "secret references require the authenticated HTTP or protected browser executor");
    EXPECT_FALSE(std::filesystem::exists(root_ / "leak.txt"));
    // `c-missing` is in the list but has no running process, so a call to it gets the same answer
    // as one to a server that was never configured.
    auto unknown = call_tool("c-missing", "echo", Value::object());
    EXPECT_EQ(unknown.body, "MCP tool executor is unavailable");

    // Asks the running server for its environment, which shows the values it was launched with. It
    // returns an empty string if the answer is not text, so a search in it fails instead of
    // throwing.
    auto environment = [&] {
        auto listed = call_tool("b-everything", "get-env", Value::object());
        EXPECT_TRUE(listed.is_resolved) << listed.body;
        return listed.body.is_string() ? listed.body.get<std::string>() : std::string();
    };
    EXPECT_NE(environment().find("\"ZARN_TOOL_TOKEN\": \"first value\""), std::string::npos);

    // A changed stored value restarts nothing; a changed env entry restarts the server.
    ASSERT_TRUE(
        harness_->call("keychain_set", Value { { "key", "tool_secret.t" }, { "value", "second value" } }).is_resolved);
    ASSERT_TRUE(harness_->call("mcp_sync_servers", Value { { "servers", configured_list("ZARN_TOOL_TOKEN") } }, 60s)
                    .is_resolved);
    // The unchanged list leaves the process alone, so it still holds `first value` although the
    // keyring now has `second value`.
    EXPECT_NE(environment().find("\"ZARN_TOOL_TOKEN\": \"first value\""), std::string::npos);
    ASSERT_TRUE(harness_->call("mcp_sync_servers", Value { { "servers", configured_list("ZARN_OTHER_TOKEN") } }, 60s)
                    .is_resolved);
    // With the variable renamed, the entry differs and the server is relaunched, which reads the
    // keyring again and picks up `second value`.
    EXPECT_NE(environment().find("\"ZARN_OTHER_TOKEN\": \"second value\""), std::string::npos);

    // Proves that the marker finds live processes, without which the emptiness checks after
    // stopping would mean nothing.
    EXPECT_FALSE(zarn::test::processes_with_environment_entry(marker()).empty());
    auto emptied = harness_->call("mcp_sync_servers", Value { { "servers", Value::array() } }, 60s);
    ASSERT_TRUE(emptied.is_resolved) << emptied.body;
    auto after = harness_->call("mcp_server_status", Value::object());
    ASSERT_EQ(after.body.size(), 1U) << "the failed id keeps its error: " << after.body;
    EXPECT_EQ(after.body[0]["id"], "c-missing");
    // The clean-ups may still be reaping when the stop's bounded wait ends.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 50 ms for up to 10 s until no marked process and no zombie child is left. The
    // loop ends silently on a timeout, so both conditions are checked once more afterwards.
    while (std::chrono::steady_clock::now() < deadline
        && (!zarn::test::processes_with_environment_entry(marker()).empty() || !zarn::test::zombie_children().empty()))
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(zarn::test::processes_with_environment_entry(marker()).empty())
        << "a server or its grandchild lives on";
    EXPECT_TRUE(zarn::test::zombie_children().empty());
}

// A list that does not read changes nothing and is refused with the argument error.
TEST_F(McpCommandsRealServers, AnUnreadableListIsRefusedAndChangesNothing)
{
    // The entry has an id, a name and a command but no `enabled`, which is the field the error
    // names.
    auto refused = harness_->call("mcp_sync_servers",
        Value {
            { "servers", Value::array({ Value::object({ { "id", "x" }, { "name", "x" }, { "command", "x" } }) }) } });
    EXPECT_FALSE(refused.is_resolved);
    EXPECT_EQ(refused.body, "invalid args `servers` for command `mcp_sync_servers`: missing field `enabled`");
    EXPECT_EQ(harness_->call("mcp_server_status", Value::object()).body, Value::array());
    EXPECT_EQ(harness_->call("mcp_list_tools", Value::object()).body, Value::array());
}

}
}
