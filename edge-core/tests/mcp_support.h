// Shared by the local MCP server tests: a runtime with a LocalMcpServers on it, configurations of
// the fake and the real servers, and a blocking way to run the servers' operations.
#pragma once

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "testing/mcp/mcp_test_servers.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zarn::edge::mcp::test {

using namespace std::chrono_literals;

// Short waits for the children's ends; request limits generous enough for a loaded machine. Tests
// of a time-out shorten the one they need.
inline McpTimings short_timings()
{
    McpTimings timings;
    timings.listing_timeout = 15s;
    timings.call_timeout = 15s;
    timings.initialize_timeout = 10s;
    timings.close_grace = 1s;
    timings.stop_wait = 1s;
    timings.retire_wait = 5s;
    return timings;
}

class McpServersFixture : public testing::Test {
protected:
    void make_servers(McpTimings timings)
    {
        McpLaunchServices services;
        services.runtime = &runtime_;
        services.timings = timings;
        services.keychain_service = "dev.zarn.mcp-test";
        services.read_keychain
            = [](std::string const&,
                  std::string const& account) -> std::expected<std::optional<std::string>, std::string> {
            if (account == "tool_secret.present")
                return std::optional<std::string>("stored");
            if (account == "tool_secret.failing")
                return std::unexpected(std::string("Couldn't access platform secure storage: locked"));
            return std::optional<std::string> {};
        };
        services.temporary_folder = folder_.path();
        servers_ = std::make_shared<LocalMcpServers>(std::move(services));
    }

    void SetUp() override { make_servers(short_timings()); }

    void TearDown() override
    {
        if (servers_)
            (void)block_on_mcp_shutdown(*servers_);
    }

    template <typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto done = common::async::block_on(runtime_, std::move(work));
        EXPECT_TRUE(done) << done.error().to_string();
        if constexpr (!std::is_void_v<T>)
            return std::move(*done);
    }

    // A fake server configuration; its processes carry this test's marker.
    McpServerConfig fake(std::string id, std::vector<std::string> options) const
    {
        McpServerConfig config;
        config.id = id;
        config.name = "fake " + id;
        config.command = zarn::test::fake_mcp_server().string();
        config.args = std::move(options);
        config.env = { { "ZARN_MCP_TEST_MARK", marker_value_ } };
        config.enabled = true;
        return config;
    }

    void sync(std::vector<McpServerConfig> configs) { run(servers_->sync_servers(std::move(configs))); }

    std::vector<McpServerStatus> status() { return run(servers_->server_status()); }

    std::vector<int> marked_processes() const
    {
        return zarn::test::processes_with_environment_entry("ZARN_MCP_TEST_MARK=" + marker_value_);
    }

    // Waits until no process of this test is left (clean-ups may still be reaping).
    bool wait_until_no_marked_process(std::chrono::steady_clock::duration limit = 10s) const
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!marked_processes().empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Children of this process that ended and are not reaped yet; a reap may still be on its way on
    // the blocking pool when a stop returns, so this waits for it within `limit`.
    static bool wait_until_no_zombie_child(std::chrono::steady_clock::duration limit = 10s)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!zarn::test::zombie_children().empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    common::async::Runtime runtime_;
    zarn::test::TempFolder folder_ { "zarn-mcp-servers" };
    std::string marker_value_
        = std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    std::shared_ptr<LocalMcpServers> servers_;
};

}
