// The cloud refuses the link's token (401 from the fake cloud) while a real agent's turn waits for a
// permission answer: the waiting request is answered "cancelled" and every running agent is stopped
// through the hooks the program installs.
#include "edge-core/acp/agent/stop_all_agents.h"

#include "edge-core/acp/approval/permission_registry.h"
#include "edge-core/tests/acp_session_host.h"
#include "edge-core/tests/ws_recording_host.h"
#include "edge-core/ws/ws_client.h"
#include "edge-core/ws/ws_link.h"
#include "testing/fake_cloud.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace zarn::edge::acp::test {
namespace {

using namespace std::chrono_literals;

class AgentLinkRefusal : public AgentSessionHost { };

TEST_F(AgentLinkRefusal, ARefusedTokenReleasesThePermissionsAndStopsEveryAgent)
{
    write_scenario(R"({"session/prompt": {
        "permission": {"options": [{"optionId": "no", "name": "Reject", "kind": "reject_once"}]},
        "result": {"stopReason": "end_turn"}
    }})");
    auto agent = launch();
    ASSERT_TRUE(agent);
    int const pid = *agent->process_id;
    ASSERT_TRUE(ensure(agent, "conv", open_params()));
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "write it", sink);
    ASSERT_TRUE(sink.wait_for<PermissionRequestEvent>(1));

    auto cloud = zarn::test::FakeCloud::start();
    ASSERT_TRUE(cloud) << cloud.error();
    (*cloud)->set_default_script(zarn::test::FakeCloudScript { .refuse_status = 401 });
    auto client = WsClient::create();
    ASSERT_TRUE(client) << client.error();
    auto link = std::make_shared<WsLinkServices>();
    link->executor = runtime.executor();
    link->client = *client;
    link->handlers = std::make_shared<WsHandlerTable>();
    // The fixture owns the services; the hooks only borrow them.
    std::shared_ptr<AgentServices> borrowed(&services, [](AgentServices*) {});
    link->hooks = agent_link_hooks(borrowed, runtime.executor(), std::make_shared<common::SystemClock>());
    auto state = std::make_shared<LinkState>();
    auto host = std::make_shared<edge::test::RecordingHost>();
    ws_link_connect(state, link, WsHandlerContext { .data_dir = data(), .host = host }, (*cloud)->url(), "token");
    ASSERT_TRUE(host->wait_for_status_count(2));

    auto output = finish(turn);
    ASSERT_TRUE(sink.wait_for<PermissionOutcomeEvent>(1));
    auto const outcomes = sink.of_kind<PermissionOutcomeEvent>();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].decision, "cancelled");
    // The request wakes when the registry is cleared; the agents' stop may already have begun then.
    EXPECT_TRUE(outcomes[0].reason == "no answer" || outcomes[0].reason == "turn stopped") << outcomes[0].reason;
    // The agent answered its prompt before it was stopped, or the stop ended the prompt.
    EXPECT_EQ(services.permissions->size(), 0u);
    for (int i = 0; i < 500 && !services.running_agents.agents.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(services.running_agents.agents.empty());
    EXPECT_TRUE(process_is_gone(pid));
    ws_link_disconnect(*state, link->hooks);
}

}
}
