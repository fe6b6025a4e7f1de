/*
 * Registers the edge log command on a test harness and checks what its replies hold. The fixture
 * keeps the roaming folder that the command's services use, so lines appended straight to the log
 * there are the ones "edge_logs" reads back. One test covers filtering and limits, the other
 * arguments of the wrong shape.
 */
#include "desktop/cloud/edge_log_commands.h"

#include "desktop/tests/cloud_commands_harness.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "edge-core/logs/edge_log.h"

#include <gtest/gtest.h>

namespace zarn::desktop {
namespace {

using common::json::Value;

class CloudEdgeLogCommandsTest : public ::testing::Test {
protected:
    CloudEdgeLogCommandsTest()
    {
        // The lambda holds a shared pointer to the services, so they outlive this constructor.
        auto services = std::make_shared<const EdgeLogServices>(EdgeLogServices { harness_.folders() });
        data_dir_ = services->data_folders.roaming_path();
        harness_.start([services](CommandBodies& bodies) { return register_edge_log_commands(bodies, services); });
    }

    Value reply_of(Value arguments)
    {
        auto const reply = harness_.call("edge_logs", std::move(arguments));
        EXPECT_EQ(reply->reply().status, 200) << reply->reply().body_json;
        return reply->body();
    }

    test_support::CloudCommandsHarness harness_ { "zarn-edge-log-commands" };
    std::filesystem::path data_dir_;
};

TEST_F(CloudEdgeLogCommandsTest, RepliesTheNewestLinesOfAKind)
{
    EXPECT_EQ(reply_of(Value { { "limit", 50 } }), Value::array());

    std::filesystem::create_directories(data_dir_);
    for (int i = 0; i < 3; ++i) {
        edge::append_log_line(data_dir_, "tool", Value { { "n", i } });
        edge::append_log_line(data_dir_, "inference", Value { { "n", i } });
    }
    // Tool lines n = 0, 1, 2 were written; a limit of 2 keeps 1 and 2, oldest first.
    Value const tools = reply_of(Value { { "limit", 2 }, { "kind", "tool" } });
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["entry"]["n"], 1);
    EXPECT_EQ(tools[1]["entry"]["n"], 2);
    EXPECT_EQ(tools[1]["kind"], "tool");
    // A null kind means no filter: 3 tool lines plus 3 inference lines give 6, under the limit of
    // 10.
    EXPECT_EQ(reply_of(Value { { "limit", 10 }, { "kind", nullptr } }).size(), 6u);
    EXPECT_EQ(reply_of(Value { { "limit", 0 } }), Value::array());
}

TEST_F(CloudEdgeLogCommandsTest, BadArgumentsAreRefusedBeforeTheBodyRuns)
{
    // In turn: limit missing, negative, fractional, and a kind that is not a string.
    for (auto const& arguments : { Value::object(), Value { { "limit", -1 } }, Value { { "limit", 1.5 } },
             Value { { "limit", 1 }, { "kind", 3 } } }) {
        SCOPED_TRACE(arguments.dump());
        auto const reply = harness_.call("edge_logs", arguments);
        EXPECT_EQ(reply->reply().status, 400);
        EXPECT_TRUE(reply->body().get<std::string>().starts_with("invalid args `")) << reply->body();
    }
}

}
}
