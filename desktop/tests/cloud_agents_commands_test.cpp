/*
 * Drives the agent-creating commands the way the page does and checks both ends: the reply the
 * page gets and the requests that reach a fake agents API. The fixture starts the API first, then
 * registers the command bodies with a real HTTP client. Tests build on a shared set of arguments,
 * and the harness pumps the UI queue until a call settles.
 */
#include "desktop/cloud/agents_commands.h"

#include "desktop/tests/cloud_commands_harness.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "testing/fake_agents_api.h"

#include <gtest/gtest.h>

namespace zarn::desktop {
namespace {

using common::json::Value;

class CloudAgentsCommandsTest : public ::testing::Test {
protected:
    CloudAgentsCommandsTest()
    {
        auto fake = test::FakeAgentsApi::start();
        EXPECT_TRUE(fake) << fake.error();
        fake_ = std::move(*fake);
        auto client = common::http::HttpClient::create();
        EXPECT_TRUE(client) << client.error();
        auto services = std::make_shared<const AgentsCommandServices>(AgentsCommandServices {
            .client = std::make_shared<const common::http::HttpClient>(std::move(*client)),
        });
        // The lambda keeps its own reference to the services, and the harness runs it at once,
        // before the dispatcher exists.
        harness_.start([services](CommandBodies& bodies) { return register_agents_commands(bodies, services); });
    }

    // Holds the keys the tests have in common; each test adds its own, such as model and thinking
    // or language.
    Value arguments() const
    {
        return Value { { "apiUrl", fake_->api_url() }, { "token", "test-access-token" }, { "deviceId", "dev-1" },
            { "name", "Laptop" } };
    }

    // Declared before the harness, so it is destroyed after it and outlives the command bodies
    // that call it.
    std::unique_ptr<test::FakeAgentsApi> fake_;
    test_support::CloudCommandsHarness harness_ { "zarn-agents-commands" };
};

TEST_F(CloudAgentsCommandsTest, CreatesThenReusesTheEdgeAgent)
{
    Value edge = arguments();
    edge["model"] = "qwen3-4b";
    edge["thinking"] = "high";
    auto const created = harness_.call("create_edge_agent", edge);
    ASSERT_EQ(created->reply().status, 200) << created->reply().body_json;
    // Compares the whole text, so key order and the null channel_type are pinned too.
    EXPECT_EQ(common::json::write(created->body()),
        R"({"agent":{"id":"agent-1","name":"Laptop","model":"qwen3-4b","edge_device_id":"dev-1","channel_type":null},"created":true})");

    // The same arguments again must yield agent-1 with created false, not a second agent.
    auto const reused = harness_.call("create_edge_agent", edge);
    ASSERT_EQ(reused->reply().status, 200) << reused->reply().body_json;
    EXPECT_EQ(reused->body()["agent"]["id"], "agent-1");
    EXPECT_EQ(reused->body()["created"], false);
}

TEST_F(CloudAgentsCommandsTest, TranscriptionAgentWithoutLanguage)
{
    Value transcription = arguments();
    transcription["language"] = nullptr;
    auto const created = harness_.call("create_transcription_agent", transcription);
    ASSERT_EQ(created->reply().status, 200) << created->reply().body_json;
    EXPECT_EQ(created->body()["agent"]["channel_type"], "transcription");
    EXPECT_EQ(created->body()["created"], true);
    auto const requests = fake_->requests();
    // Creation takes two requests, and the second carries the new agent. A null language is
    // accepted and its key is left out of that body, not sent as null.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body,
        R"({"name":"Laptop","description":"Autogen By Zarn Desktop","edge_device_id":"dev-1","channel_type":"transcription"})");
}

TEST_F(CloudAgentsCommandsTest, FailuresReachThePageAsTheirTexts)
{
    Value edge = arguments();
    edge["model"] = nullptr;
    edge["thinking"] = "high";
    auto const invalid = harness_.call("create_edge_agent", edge);
    EXPECT_EQ(invalid->reply().status, 400);
    EXPECT_TRUE(invalid->body().get<std::string>().starts_with("invalid args `model` for command `create_edge_agent`"))
        << invalid->body();
    // The null model is rejected while arguments are checked, so nothing has reached the API.
    EXPECT_TRUE(fake_->requests().empty());

    // With the model now valid, the token is the only cause of failure left. The API's 401 reaches
    // the page as status 400, with the original code and body inside the text.
    edge["model"] = "m";
    edge["token"] = "wrong-token";
    auto const refused = harness_.call("create_edge_agent", edge);
    EXPECT_EQ(refused->reply().status, 400);
    EXPECT_EQ(refused->body(), R"(agent request failed (401): {"detail":"Not authenticated"})");
}

}
}
