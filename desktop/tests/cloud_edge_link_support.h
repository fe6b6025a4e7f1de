// The cloud's side of the edge tool server, for scenarios through the whole program: the program's
// services and command bodies behind a fake shell, ws_connect to a loopback fake cloud, and the
// cloud's "mcp" messages and the answers the link sends back.
//
//     class MyScenario : public CloudEdgeLinkFixture {
//     protected:
//         MyScenario() : CloudEdgeLinkFixture("zarn-my-scenario") {}
//         void SetUp() override { start_program(); /* sync servers, save a catalog… */ connect(); }
//     };
#pragma once

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "desktop/tests/program_commands_harness.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "testing/eventually.h"
#include "testing/fake_cloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::desktop::test_support {

class CloudEdgeLinkFixture : public ::testing::Test {
protected:
    using Value = common::json::Value;

    explicit CloudEdgeLinkFixture(std::string_view prefix)
        : harness_(prefix)
    {
    }

    // Starts the fake cloud and the program (`adjust` as ProgramCommandsHarness::start takes it).
    void start_program(std::function<void(ProgramServices&)> const& adjust = {})
    {
        common::process::ignore_sigpipe_process_wide();
        auto cloud = zarn::test::FakeCloud::start();
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);
        ASSERT_NO_FATAL_FAILURE(harness_.start(adjust));
    }

    void TearDown() override
    {
        if (!harness_.is_started())
            return;
        (void)harness_.call("ws_disconnect", Value::object());
        (void)edge::mcp::block_on_mcp_shutdown(*harness_.program()->mcp_servers);
    }

    void connect()
    {
        auto const before = cloud_->connections().size();
        ASSERT_EQ(harness_.call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t" } }), Value(nullptr));
        ASSERT_TRUE(cloud_->wait_until(
            [before](auto const& connections) { return connections.size() > before && connections.back().is_upgraded; },
            std::chrono::seconds(20)));
    }

    void send(Value payload)
    {
        ASSERT_TRUE(
            cloud_->send_text(common::json::write(Value { { "type", "mcp" }, { "payload", std::move(payload) } })));
    }

    // The "mcp" messages received on connection `index` (every connection when none), in order.
    std::vector<Value> replies(std::optional<std::size_t> index = std::nullopt) const
    {
        std::vector<Value> found;
        auto const connections = cloud_->connections();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (index && *index != i)
                continue;
            for (auto const& text : connections[i].received) {
                auto parsed = common::json::parse(text);
                if (parsed && parsed->is_object() && parsed->value("action", "") == "mcp")
                    found.push_back(std::move(*parsed));
            }
        }
        return found;
    }

    std::optional<Value> reply_to(Value const& id) const
    {
        for (auto& reply : replies())
            if (reply["payload"]["id"] == id)
                return reply["payload"];
        return std::nullopt;
    }

    // Sends a request and waits for its answer's payload.
    Value request(Value id, std::string method, Value params = Value())
    {
        Value payload { { "jsonrpc", "2.0" }, { "id", id }, { "method", std::move(method) } };
        if (!params.is_null())
            payload["params"] = std::move(params);
        send(std::move(payload));
        std::optional<Value> answer;
        EXPECT_TRUE(
            zarn::test::eventually([&] { return (answer = reply_to(id)).has_value(); }, std::chrono::seconds(60)))
            << "no answer to " << common::json::write(id);
        return answer.value_or(Value());
    }

    Value call_tool(Value id, std::string name, Value arguments = Value::object())
    {
        return request(std::move(id), "tools/call",
            Value { { "name", std::move(name) }, { "arguments", std::move(arguments) } })["result"];
    }

    std::vector<Value> tool_log() const { return edge::tail_edge_log(harness_.roaming(), std::string("tool"), 100); }

    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    ProgramCommandsHarness harness_;
};

}
