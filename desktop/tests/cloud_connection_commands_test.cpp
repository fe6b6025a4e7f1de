/*
 * Checks the commands that open, replace and close the cloud link, mostly through the statuses a
 * recording host collects. Each successful ws_connect gets a new host, so the host index follows
 * the order of connects. The command's null reply says nothing about the connection itself, which
 * goes on in the background; tests therefore wait for a status count before they compare statuses.
 * The hosts and data folders are shared with the link's callbacks under one mutex.
 */
#include "desktop/cloud/connection_commands.h"

#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "desktop/dispatcher/dispatcher.h"
#include "edge-core/tests/ws_recording_host.h"
#include "platform/shell/shell_fake.h"
#include "testing/fake_cloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace zarn::desktop {
namespace {

using common::json::Value;
using edge::test::RecordingHost;
using platform::shell::ShellFake;
using namespace std::chrono_literals;
using Statuses = std::vector<std::string>;

// The cloud-link commands as the web interface calls them, through the dispatcher, against a
// loopback fake cloud.
class CloudConnectionCommands : public ::testing::Test {
protected:
    CloudConnectionCommands()
    {
        auto cloud = zarn::test::FakeCloud::start();
        EXPECT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);

        auto client = edge::WsClient::create();
        EXPECT_TRUE(client) << client.error();
        auto link = std::make_shared<edge::WsLinkServices>();
        link->executor = runtime_.executor();
        link->client = *client;
        link->handlers = std::make_shared<edge::WsHandlerTable>();
        // Short retry delays keep any reconnecting within the time scale of these tests, between
        // 30 and 100 ms.
        link->timings.backoff_initial = 30ms;
        link->timings.backoff_ceiling = 100ms;
        // The counter is atomic because the hook may run on a thread other than the test's.
        link->hooks.clear_pending_permissions = [this] { ++permissions_cleared_; };

        auto services = std::make_shared<CloudConnectionServices>();
        services->link_state = link_state_;
        services->link = link;
        // Reads the error text at call time, so a test can make the lookup fail after the fixture
        // is built.
        services->resolve_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> {
            if (!data_dir_error_.empty())
                return std::unexpected(data_dir_error_);
            return std::filesystem::path("/tmp/zarn-roaming");
        };
        services->make_host = [this](std::filesystem::path const& data_dir) -> std::shared_ptr<edge::EdgeHost> {
            std::lock_guard lock(mutex_);
            data_dirs_.push_back(data_dir);
            hosts_.push_back(std::make_shared<RecordingHost>());
            return hosts_.back();
        };
        CommandBodies bodies;
        EXPECT_TRUE(register_connection_commands(bodies, services));
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));

        platform::shell::ShellHooks hooks;
        // Dereferences the dispatcher on each call, so it must be emplaced before the page invokes
        // anything.
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<ShellFake>(std::move(hooks));
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
    }

    // Stops the runtime while the members still exist, since the hooks capture this fixture and
    // use its mutex, hosts and counter.
    ~CloudConnectionCommands() override { runtime_.shutdown(); }

    // Pumps the UI queue for up to 500 rounds of 5 ms, about 2.5 seconds. A call that never
    // settles fails the test and returns a marker text, which can't be mistaken for the null of a
    // successful command.
    Value call(std::string command, Value arguments)
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        for (int round = 0; round < 500 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(sent->is_settled());
        return sent->is_settled() ? sent->body() : Value("<unsettled>");
    }

    // Returns null for a host not made yet, which is why tests check the pointer before they wait
    // on it.
    std::shared_ptr<RecordingHost> host(std::size_t index)
    {
        std::lock_guard lock(mutex_);
        return index < hosts_.size() ? hosts_[index] : nullptr;
    }

    std::mutex mutex_; // guards hosts_ and data_dirs_
    std::vector<std::shared_ptr<RecordingHost>> hosts_;
    std::vector<std::filesystem::path> data_dirs_;
    // Empty means the folder resolves; otherwise this text is the error returned.
    std::string data_dir_error_;
    std::atomic<int> permissions_cleared_ { 0 };
    // Shared with the services, so tests can read the generation and see whether a connect touched
    // the link.
    std::shared_ptr<edge::LinkState> link_state_ = std::make_shared<edge::LinkState>();
    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<ShellFake> shell_;
};

TEST_F(CloudConnectionCommands, ConnectReplacesAndDisconnectReportsClosedOnce)
{
    EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t1" } }), Value(nullptr));
    ASSERT_TRUE(host(0) && host(0)->wait_for_status_count(2));
    EXPECT_EQ(host(0)->statuses(), (Statuses { "connecting", "open" }));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(data_dirs_, std::vector<std::filesystem::path> { "/tmp/zarn-roaming" });
    }

    // A second connect (say with a fresh token) gets a host of its own; the old loop goes quietly.
    EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t2" } }), Value(nullptr));
    ASSERT_TRUE(host(1) && host(1)->wait_for_status_count(2));
    EXPECT_EQ(call("ws_notify_tools_changed", Value::object()), Value(nullptr));
    // The notification must arrive exactly once, and on the second connection, which shows that it
    // goes to the replacement link.
    ASSERT_TRUE(cloud_->wait_until(
        [](auto const& connections) {
            return connections.size() == 2
                && std::ranges::count(connections[1].received, std::string(R"({"action":"tools_changed"})")) == 1;
        },
        2s));

    EXPECT_EQ(call("ws_disconnect", Value::object()), Value(nullptr));
    // The link is already gone here, so this call succeeds but must not add another "closed".
    EXPECT_EQ(call("ws_disconnect", Value::object()), Value(nullptr));
    // Gives a late status from either loop time to show up; without the pause the exact lists
    // below could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(host(0)->statuses(), (Statuses { "connecting", "open" }));
    EXPECT_EQ(host(1)->statuses(), (Statuses { "connecting", "open", "closed" }));
    // Two connects and two disconnects together clear the pending permissions twice, not once per
    // command.
    EXPECT_EQ(permissions_cleared_, 2);
    // The token travels as the second entry of the subprotocol header. Index 1 is the second
    // connection, so t2 proves that the new token was used.
    EXPECT_EQ(cloud_->connections().at(1).request.header("Sec-WebSocket-Protocol"), "zarn-token, t2");
}

TEST_F(CloudConnectionCommands, ArgumentsAreCheckedBeforeTheBodyRuns)
{
    EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() } }),
        Value("invalid args `token` for command `ws_connect`: command ws_connect missing required key token"));
    // Only the start of the message is compared: rfind with position 0 returns 0 exactly when the
    // text begins with the prefix.
    EXPECT_EQ(call("ws_connect", Value { { "url", 5 }, { "token", "t" } })
                  .get<std::string>()
                  .rfind("invalid args `url` for command `ws_connect`: ", 0),
        0u);
    EXPECT_EQ(hosts_.size(), 0u);
    // The generation is still at its starting value, so the rejected calls never reached the link.
    EXPECT_EQ(link_state_->lock()->generation, 0u);
}

TEST_F(CloudConnectionCommands, AnUnresolvableDataFolderLeavesTheLinkAlone)
{
    data_dir_error_ = "no home folder";
    // The reply is null just as on success; the failure shows only in what did not happen: no
    // host, no new generation, no connection.
    EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t" } }), Value(nullptr));
    EXPECT_EQ(hosts_.size(), 0u);
    EXPECT_EQ(link_state_->lock()->generation, 0u);
    EXPECT_TRUE(cloud_->connections().empty());
}

TEST_F(CloudConnectionCommands, AMalformedAddressShowsOnlyInTheStatus)
{
    // This address has a scheme but no host. The command still answers null, and the host sees
    // "connecting" followed by "closed".
    EXPECT_EQ(call("ws_connect", Value { { "url", "wss://" }, { "token", "t" } }), Value(nullptr));
    ASSERT_TRUE(host(0) && host(0)->wait_for_status_count(2));
    EXPECT_EQ(host(0)->statuses(), (Statuses { "connecting", "closed" }));
    EXPECT_EQ(call("ws_disconnect", Value::object()), Value(nullptr));
    // A link that failed by itself still counts as present, so disconnecting reports "closed" once
    // more. There is no wait here, so the status must be recorded before the command's reply
    // arrives.
    EXPECT_EQ(host(0)->statuses(), (Statuses { "connecting", "closed", "closed" }));
}

}
}
