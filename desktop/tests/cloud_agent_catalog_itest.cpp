// The cloud's agent list, catalog and installation through the real link: the program's command
// bodies behind a fake shell, a loopback fake cloud, the desktop host, the agent registries behind
// one loopback https server, and real agent processes put into the program's AgentServices.
#include "desktop/app/command_registry.h"

#include "common/async/block_on.h"
#include "common/async/timeout.h"
#include "common/files/path_text.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "desktop/tests/program_commands_harness.h"
#include "edge-core/acp/catalog/acp_registry.h"
#include "edge-core/acp/catalog/agent_catalog.h"
#include "testing/acp_agent/acp_agent_launcher.h"
#include "testing/eventually.h"
#include "testing/fake_cloud.h"
#include "testing/http_test_server.h"
#include "testing/test_ca.h"

#include <gtest/gtest.h>

namespace zarn::desktop {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// The stubbed reply and the request count share this path, so the count cannot miss requests
// because of a different spelling.
constexpr char registry_path[] = "/registry/v1/latest/registry.json";

// A test speaks as the cloud: it sends a message through cloud_ and looks for the reply by its
// request id, while registries_ counts what the program asked of the agent registries. Agents that
// a test launches go straight into the program's agent services, so the desktop host takes no part
// in starting them.
class CloudAgentCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a pipe or socket whose other end is gone would otherwise raise SIGPIPE and
        // kill the whole test process.
        common::process::ignore_sigpipe_process_wide();
        auto cloud = zarn::test::FakeCloud::start();
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);
        auto ca = zarn::test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        auto certificate = ca->issue_server_certificate();
        ASSERT_TRUE(certificate) << certificate.error();
        auto registries = zarn::test::HttpTestServer::start({ .tls = std::move(*certificate) });
        ASSERT_TRUE(registries) << registries.error();
        registries_ = std::move(*registries);
        // One server plays all three registries, so only the request path tells them apart. Its
        // certificate comes from the test CA created above, which the client has to be told to
        // trust or the https requests would fail.
        edge::acp::RegistryEndpoints endpoints { .acp_registry = registries_->origin(),
            .npm = registries_->origin(),
            .pypi = registries_->origin(),
            .trust = common::http::TlsTrustPem { ca->certificate_pem() } };
        // The hook swaps the registry while the harness starts, before the test takes its program.
        // The wrapper is needed because a fatal assertion inside a called function returns only
        // from that function.
        ASSERT_NO_FATAL_FAILURE(harness_.start([&](ProgramServices& program) {
            program.acp_registry
                = std::make_shared<edge::acp::AcpRegistry>(program.http_client, program.clock, endpoints);
        }));
        program_ = harness_.program();
        EXPECT_EQ(harness_.call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t" } }), Value(nullptr));
        // The command's null reply does not show that the link is up, so the set-up waits for the
        // upgrade before a test sends on it.
        ASSERT_TRUE(cloud_->wait_until(
            [](auto const& connections) { return !connections.empty() && connections.back().is_upgraded; }, 20s));
    }

    void TearDown() override
    {
        // SetUp may have stopped before the harness was started, and TearDown runs even then.
        if (harness_.is_started())
            (void)harness_.call("ws_disconnect", Value::object());
        for (auto const& agent : agents_) {
            agent->connection->close("test over");
            // An agent may have no process, so the pointer is tested first. Ending the process
            // explicitly covers agents that do not exit when their connection closes.
            if (agent->process)
                (void)agent->process->terminate();
        }
    }

    // The reply the fake cloud received for `request_id`.
    Value reply_to(std::string const& request_id)
    {
        // This text is what a test gets when the wait runs out, so a failed comparison prints it
        // instead of an empty value.
        Value found = "<no reply>";
        cloud_->wait_until(
            [&](std::vector<zarn::test::FakeCloudConnection> const& connections) {
                for (auto const& connection : connections) {
                    for (auto const& text : connection.received) {
                        // Parsing with exceptions off turns a malformed message into a value that
                        // is not an object, which the next condition skips.
                        auto value = Value::parse(text, nullptr, false);
                        if (value.is_object() && value.value("request_id", "") == request_id) {
                            // The search starts at the first connection and stops at the first
                            // match, so a request id used twice in a test would return the earlier
                            // reply again.
                            found = std::move(value);
                            return true;
                        }
                    }
                }
                return false;
            },
            30s);
        return found;
    }

    std::size_t requests_for(std::string_view path) const
    {
        std::size_t count = 0;
        // The comparison adds 1 for a matching path and 0 for another; the query of the full
        // total, requests().size(), is what catches unexpected paths.
        for (auto const& request : registries_->requests())
            count += request.path() == path;
        return count;
    }

    std::shared_ptr<edge::acp::AcpAgent> launch(zarn::test::AcpAgentLaunchOptions options)
    {
        auto bounded = common::async::with_timeout(
            60s, zarn::test::launch_acp_agent(harness_.runtime(), *program_->acp_agents, std::move(options)));
        auto launched = common::async::block_on(harness_.runtime(), std::move(bounded));
        // Three results are nested here: that of the blocking run, that of the time limit and that
        // of the launch itself. Each is tested before the next one is dereferenced, and the third
        // dereference yields the agent.
        EXPECT_TRUE(launched && *launched && **launched);
        if (!launched || !*launched || !**launched)
            return nullptr;
        // TearDown closes what is listed here, so an agent is added as soon as its launch has
        // succeeded.
        agents_.push_back(***launched);
        return ***launched;
    }

    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    std::unique_ptr<zarn::test::HttpTestServer> registries_;
    // Members are destroyed in reverse order: the agents and the program pointer go before the
    // harness, and the harness before the two servers it talks to.
    test_support::ProgramCommandsHarness harness_ { "zarn-cloud-agent-catalog" };
    std::shared_ptr<ProgramServices> program_;
    std::vector<std::shared_ptr<edge::acp::AcpAgent>> agents_;
};

TEST_F(CloudAgentCatalog, TheDesktopHostListsNothingInstallsNothingAndShowsTheWholeCatalog)
{
    // Only two agents are known to this registry, and the second has no icon. That lets the test
    // tell a missing field from an empty one.
    registries_->on(registry_path,
        zarn::test::HttpTestReply::text(200,
            R"({"agents":[{"id":"claude-acp","version":"0.9.1","description":"Claude through ACP","icon":"https://icons.test/c.svg"},{"id":"codex-acp","description":"Codex through ACP"}]})",
            "application/json"));
    registries_->on(
        "/openclaw/latest", zarn::test::HttpTestReply::text(200, R"({"version":"2.0.1"})", "application/json"));

    ASSERT_TRUE(cloud_->send_text(R"({"type":"acp_list","request_id":"l1"})"));
    EXPECT_EQ(common::json::write(reply_to("l1")), R"({"action":"acp_list","agents":[],"request_id":"l1"})");
    // Without a pinned catalog agent in the list the registry is not asked.
    EXPECT_EQ(registries_->requests().size(), 0u);

    ASSERT_TRUE(cloud_->send_text(R"({"type":"acp_catalog","request_id":"c1"})"));
    auto catalog = reply_to("c1");
    ASSERT_EQ(catalog["agents"].size(), edge::acp::AGENT_CATALOG.size());
    // The first key is checked because replies keep the order in which their keys were written.
    EXPECT_EQ(catalog.begin().key(), "action");
    for (auto const& row : catalog["agents"]) {
        EXPECT_EQ(row["installed"], false) << row["id"];
        // The registry's "claude-acp" and "codex-acp" supply the rows "claude" and "codex". The
        // other rows have no registry entry and must lack the key altogether.
        bool const is_described = row["id"] == "claude" || row["id"] == "codex";
        EXPECT_EQ(row.contains("description"), is_described) << row["id"];
    }
    EXPECT_EQ(catalog["agents"][0]["description"], "Claude through ACP");
    EXPECT_EQ(catalog["agents"][0]["icon"], "https://icons.test/c.svg");
    EXPECT_EQ(catalog["agents"][1]["description"], "Codex through ACP");
    EXPECT_FALSE(catalog["agents"][1].contains("icon"));
    // One fetch serves the whole catalog; a fetch for each row would raise this count.
    EXPECT_EQ(requests_for(registry_path), 1u);

    ASSERT_TRUE(cloud_->send_text(R"({"type":"acp_install","request_id":"i1","catalog_id":"openclaw"})"));
    EXPECT_EQ(common::json::write(reply_to("i1")),
        R"({"action":"acp_install","request_id":"i1","error":"this host cannot install ACP agents"})");
    // The version was pinned (one npm request) before the host refused.
    EXPECT_EQ(requests_for("/openclaw/latest"), 1u);
    // One registry fetch for the catalog and one npm request for the install make 2.
    EXPECT_EQ(registries_->requests().size(), 2u);

    ASSERT_TRUE(
        cloud_->send_text(R"({"type":"acp_install","request_id":"i2","catalog_id":"openclaw","parallelism":0})"));
    // Zero lies just below the accepted range of 1 to 32. It is refused before a version is looked
    // up, so the total stays at 2.
    EXPECT_EQ(common::json::write(reply_to("i2")),
        R"({"action":"acp_install","request_id":"i2","error":"parallelism must be between 1 and 32, got 0","error_code":"acp_parallelism_invalid"})");
    EXPECT_EQ(registries_->requests().size(), 2u);
    // Work posted to the fake shell runs only now; without this call an event could still be
    // queued and the check for none would prove nothing.
    harness_.shell().run_posted();
    EXPECT_TRUE(harness_.emitted("zarn://ws-event").empty());
}

// Lists two agents side by side: one that answers ACP and one whose process is gone while its
// connection still looks open.
TEST_F(CloudAgentCatalog, ALiveAgentAndOneWhoseProcessExited)
{
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules"))
        << "run scripts/setup: the ACP SDK of the example agent is missing";
    auto const project = harness_.temp() / "project";
    std::filesystem::create_directories(project);
    zarn::test::AcpAgentLaunchOptions example;
    example.agent_id = "live";
    example.launch = zarn::test::example_agent_launch(project);
    auto live = launch(std::move(example));
    ASSERT_TRUE(live);

    // The leader exits with 1 while a child it left behind keeps its output open, so the connection
    // itself sees nothing end.
    zarn::test::AcpAgentLaunchOptions options;
    options.agent_id = "dead";
    options.generation = 3;
    options.launch.command = "/bin/sh";
    options.launch.args = { "-c", "(sleep 30 </dev/null) & exit 1" };
    options.launch.cwd = project;
    // The shell does not speak ACP, so an initialize request would wait for an answer that cannot
    // come.
    options.sends_initialize = false;
    auto dead = launch(std::move(options));
    ASSERT_TRUE(dead);
    // The exit has to be observable before the list is asked for, or the row could still describe
    // a running process.
    ASSERT_TRUE(zarn::test::eventually([&] {
        auto status = dead->process->exit_status();
        return status && *status;
    }));
    // With no close reason set yet, the error in the list must stem from the process's exit and
    // not from an ended connection.
    ASSERT_FALSE(dead->connection->close_reason());

    ASSERT_TRUE(cloud_->send_text(R"({"type":"acp_list","request_id":"l2"})"));
    auto agents = reply_to("l2")["agents"];
    ASSERT_EQ(agents.size(), 2u) << agents;
    // "dead" was launched second but comes first, so the rows do not follow the launch order.
    EXPECT_EQ(agents[0]["id"], "dead");
    EXPECT_EQ(agents[0]["state"], "error");
    EXPECT_EQ(agents[0]["error"], "ACP agent process exited: exit code: 1 [ACP generation 3]");
    EXPECT_EQ(agents[0]["generation"], 3);
    // The agent's own reason carries no tag.
    EXPECT_EQ(dead->connection->close_reason(), "ACP agent process exited: exit code: 1");

    auto const& row = agents[1];
    EXPECT_EQ(row["id"], "live");
    EXPECT_EQ(row["state"], "ready");
    EXPECT_EQ(row["pid"], *live->process_id);
    EXPECT_EQ(row["generation"], 1);
    EXPECT_EQ(row["cwd"], common::files::path_text(project));
    EXPECT_EQ(row["permission"], "deny");
    EXPECT_EQ(row["agent_info"], live->agent_info() ? Value(*live->agent_info()) : Value(nullptr));
    // The row is const, so indexing cannot add a key: these two must be present as null, whereas
    // the next one must be absent.
    EXPECT_TRUE(row["version"].is_null() && row["obsolete"].is_null());
    EXPECT_FALSE(row.contains("auth_profile_supported"));
    EXPECT_FALSE(live->connection->close_reason());
    EXPECT_EQ(registries_->requests().size(), 0u);
}

}
}
