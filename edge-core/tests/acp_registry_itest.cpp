/*
 * Resolves catalog agents to fixed release numbers against one local https server that plays the
 * agent registry, npm and PyPI. A pin looks in the agent registry's list first, which is cached,
 * and asks the agent's package registry only if the list could not be fetched or has no version
 * for it. An install puts the version into the launch arguments, or leaves it out with a warning,
 * and hands the configuration to a host that keeps it. Cache age follows a manual clock, while
 * request timeouts run in real time. The server's request log shows which answers came from the
 * cache.
 */
#include "edge-core/acp/catalog/acp_registry.h"

#include "edge-core/acp/catalog/agent_catalog.h"
#include "edge-core/acp/catalog/catalog_install.h"

#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/time/clock_manual.h"
#include "testing/http_test_server.h"
#include "testing/test_ca.h"

#include <gtest/gtest.h>

#include <mutex>

namespace zarn::edge::acp::test {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;

constexpr char registry_path[] = "/registry/v1/latest/registry.json";

// A host that installs nothing but keeps what it was handed.
class KeepingHost final : public EdgeHost {
public:
    // What install_agent returns until a test sets something else, be it another outcome or an
    // error.
    std::expected<InstallOutcome, std::string> answer = InstallOutcome::Added;
    // Mutable, like the list below, because install_agent is const in the interface and still has
    // to record its argument.
    mutable std::mutex mutex;
    mutable std::vector<Value> installed;

    // Apart from install_agent, the overrides do nothing or give a fixed answer, just enough to
    // make the class concrete.
    void ws_status(std::string_view) const override { }
    void ws_event(Value) const override { }
    void tool_call(Value) const override { }
    void inference_log(Value) const override { }
    void turn_started() const override { }
    void acp_log(Value) const override { }
    void inference_started() const override { }
    void transcribe_start() const override { }
    void transcribe_status(std::string_view) const override { }
    void transcribe_log(Value) const override { }
    void realtime_transcription(Value) const override { }
    std::expected<Value, std::string> acp_profile(Value) const override { return std::unexpected("no"); }
    std::vector<Value> list_acp_agents() const override { return {}; }
    std::vector<std::string> acp_catalog() const override { return {}; }
    std::expected<InstallOutcome, std::string> install_agent(Value const& agent) const override
    {
        std::lock_guard lock(mutex);
        // Recorded before the answer is given, so a refused install leaves its configuration here
        // too.
        installed.push_back(agent);
        return answer;
    }
    std::expected<bool, std::string> uninstall_agent(std::string_view) const override { return true; }
    std::expected<void, std::string> enable_agent(std::string_view, bool) const override { return {}; }
    std::expected<Value, std::string> edit_agent(std::string_view, Value const&) const override
    {
        return std::unexpected("no");
    }
    std::expected<Value, std::string> update_agent(std::string_view) const override { return std::unexpected("no"); }
    std::expected<std::vector<std::uint8_t>, std::string> capture_screenshot() const override
    {
        return std::unexpected("no");
    }
};

HttpTestReply json_reply(std::string body)
{
    return HttpTestReply::text(200, std::move(body), "application/json");
}

// The three registries behind one https test server, counted per path.
class AcpRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The authority is made anew for each test, so no machine trusts it beforehand. The client
        // accepts the server only because the certificate is passed along in endpoints_.trust
        // below.
        auto ca = zarn::test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        auto certificate = ca->issue_server_certificate();
        ASSERT_TRUE(certificate) << certificate.error();
        auto server = HttpTestServer::start({ .tls = std::move(*certificate) });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_ = std::make_shared<common::http::HttpClient>(std::move(*client));
        // All three registries share one origin, so only the request path tells them apart.
        endpoints_ = { .acp_registry = server_->origin(),
            .npm = server_->origin(),
            .pypi = server_->origin(),
            .trust = common::http::TlsTrustPem { ca->certificate_pem() } };
        limits_.total_timeout = 5s;
        // Comes last because the registry is built from the client, endpoints and limits set
        // above.
        make_registry();
    }

    // Replaces the registry with one whose cache is empty. A test that changes limits_ must call
    // this again for the change to count.
    void make_registry() { registry_ = std::make_shared<AcpRegistry>(client_, clock_, endpoints_, limits_); }

    std::size_t requests_for(std::string_view path) const
    {
        std::size_t count = 0;
        // Each comparison adds 1 or 0, and the path must match in full.
        for (auto const& request : server_->requests())
            count += request.path() == path;
        return count;
    }

    // Runs the version lookup alone, without a host or a configuration. A failure comes back here
    // as its plain text, whereas install() turns it into a warning and carries on.
    std::expected<std::string, std::string> pin(std::string_view id)
    {
        auto const* entry = catalog_find_entry(id);
        EXPECT_NE(entry, nullptr);
        return registry_->resolve_pinned_version(*entry);
    }

    // Takes the request by value and fills in the host and the registry, so a test names only the
    // fields it cares about.
    CatalogInstallResult install(CatalogInstallRequest request)
    {
        request.host = host_;
        request.registry = registry_;
        return pin_catalog_agent_task(request);
    }

    std::unique_ptr<HttpTestServer> server_;
    std::shared_ptr<common::http::HttpClient> client_;
    std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
    RegistryEndpoints endpoints_;
    RegistryLimits limits_;
    std::shared_ptr<AcpRegistry> registry_;
    std::shared_ptr<KeepingHost> host_ = std::make_shared<KeepingHost>();
};

TEST_F(AcpRegistryTest, RegistryVersionWinsAndThePackageRegistryIsNotAsked)
{
    // The catalog's "claude" is listed in the registry as "claude-acp". The two sources serve
    // different versions, so the result shows which one was used.
    server_->on(registry_path, json_reply(R"({"agents":[{"id":"claude-acp","version":"0.9.1"}]})"));
    server_->on("/@agentclientprotocol/claude-agent-acp/latest", json_reply(R"({"version":"1.0.0"})"));
    EXPECT_EQ(pin("claude"), "0.9.1");
    EXPECT_EQ(requests_for("/@agentclientprotocol/claude-agent-acp/latest"), 0u);
}

TEST_F(AcpRegistryTest, ARejectedRegistryVersionIsNotRetriedElsewhere)
{
    // "latest" is a tag and not a release number. The package registry has a usable 1.0.0, but a
    // version that was served and refused ends the search. The install still succeeds, with the
    // bare package name and a warning that says why.
    server_->on(registry_path, json_reply(R"({"agents":[{"id":"claude-acp","version":"latest"}]})"));
    server_->on("/@agentclientprotocol/claude-agent-acp/latest", json_reply(R"({"version":"1.0.0"})"));
    auto installed = install({ .catalog_id = "claude" });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->config.args, (std::vector<std::string> { "-y", "@agentclientprotocol/claude-agent-acp" }));
    ASSERT_TRUE(installed->warning);
    EXPECT_EQ(*installed->warning,
        pin_warning_text("@agentclientprotocol/claude-agent-acp",
            "the registry served 'latest' as a version, which this build will not pin: only a plain release number "
            "lands after a package name"));
    EXPECT_EQ(requests_for("/@agentclientprotocol/claude-agent-acp/latest"), 0u);
}

TEST_F(AcpRegistryTest, PackageRegistriesAnswerWhenTheRegistryHasNoVersion)
{
    // A missing version and a null one both count as none, as does an agent that is not in the
    // list at all, such as openclaw.
    server_->on(registry_path, json_reply(R"({"agents":[{"id":"fast-agent"},{"id":"codex-acp","version":null}]})"));
    server_->on("/openclaw/latest", json_reply(R"({"version":"2.1.0"})"));
    server_->on("/pypi/fast-agent-acp/json", json_reply(R"({"info":{"version":"0.3.2"}})"));
    // A version must be a string, so the number 7 is treated as if the answer had none.
    server_->on("/@agentclientprotocol/codex-acp/latest", json_reply(R"({"version":7})"));
    server_->on("/droid/latest", HttpTestReply::text(404, "{}"));
    server_->on("/@qwen-code/qwen-code/latest", json_reply("not json"));
    server_->on("/pypi/x/json", json_reply("{}"));

    EXPECT_EQ(pin("openclaw"), "2.1.0");
    EXPECT_EQ(pin("fast-agent"), "0.3.2");
    EXPECT_EQ(pin("codex"), std::unexpected(std::string("the registry answer carried no version")));
    EXPECT_EQ(pin("droid"), std::unexpected(std::string("registry answered 404")));
    auto qwen = pin("qwen");
    ASSERT_FALSE(qwen);
    EXPECT_TRUE(qwen.error().starts_with("decode registry answer: ")) << qwen.error();
    // One registry download served all five.
    EXPECT_EQ(requests_for(registry_path), 1u);

    // PyPI keeps the version under "info", so one at the top level, where npm has it, is not
    // found. The changed reply takes effect at once, which shows that package answers are not
    // cached.
    server_->on("/pypi/fast-agent-acp/json", json_reply(R"({"version":"0.3.2"})"));
    EXPECT_EQ(pin("fast-agent"), std::unexpected(std::string("the registry answer carried no version")));
}

TEST_F(AcpRegistryTest, AFailedFetchIsRememberedForFiveMinutes)
{
    server_->on(registry_path, HttpTestReply::text(500, "down"));
    server_->on("/@agentclientprotocol/claude-agent-acp/latest", json_reply(R"({"version":"1.0.0"})"));
    // Both installs get 1.0.0 from the package registry, which is asked each time. The failed list
    // is fetched once, since the second install finds the failure in the cache. A list that cannot
    // be fetched causes no warning as long as the pin succeeds.
    for (int install_number = 0; install_number < 2; ++install_number) {
        auto installed = install({ .catalog_id = "claude" });
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(installed->config.args[1], "@agentclientprotocol/claude-agent-acp@1.0.0");
        EXPECT_FALSE(installed->warning);
    }
    EXPECT_EQ(requests_for(registry_path), 1u);
    EXPECT_EQ(requests_for("/@agentclientprotocol/claude-agent-acp/latest"), 2u);

    // At 299 s the failure is still remembered. One more second makes 300, the full five minutes,
    // and the next call fetches again.
    clock_->advance(299s);
    EXPECT_FALSE(registry_->fetch_acp_registry());
    EXPECT_EQ(requests_for(registry_path), 1u);
    // With the reply now a good list, success proves that the remembered failure was given up.
    clock_->advance(1s);
    server_->on(registry_path, json_reply(R"({"agents":[]})"));
    EXPECT_TRUE(registry_->fetch_acp_registry());
    EXPECT_EQ(requests_for(registry_path), 2u);
}

TEST_F(AcpRegistryTest, AListIsKeptAnHourAndDroppedWhenItsRefetchFails)
{
    server_->on(registry_path, json_reply(R"({"agents":[{"id":"goose","description":"g"}]})"));
    auto first = registry_->fetch_acp_registry();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    // 3599 s is still within the hour, and the extra second below reaches 3600 s, at which the
    // list is stale.
    clock_->advance(3599s);
    EXPECT_TRUE(registry_->fetch_acp_registry());
    EXPECT_EQ(requests_for(registry_path), 1u);

    clock_->advance(1s);
    server_->on(registry_path, HttpTestReply::text(503, ""));
    EXPECT_FALSE(registry_->fetch_acp_registry());
    EXPECT_EQ(requests_for(registry_path), 2u);
    // The failure is what the cache holds now, not the old list.
    EXPECT_FALSE(registry_->fetch_acp_registry());
    EXPECT_EQ(requests_for(registry_path), 2u);
}

TEST_F(AcpRegistryTest, UnreadableDocumentsAreFailedFetches)
{
    // A version could be picked out of either text, but the first repeats a key within one object
    // and the second has text after the end. Each is refused as a whole.
    char const* const documents[] = {
        R"({"agents":[{"id":"claude-acp","version":"1.0.0","id":"x"}]})",
        R"({"agents":[{"id":"claude-acp","version":"1.0.0"}]} trailing)",
    };
    server_->on("/@agentclientprotocol/claude-agent-acp/latest", json_reply(R"({"version":"2.0.0"})"));
    for (auto const* document : documents) {
        SCOPED_TRACE(document);
        // Without a new registry, the failure of the first document would still be remembered and
        // the second would never be downloaded.
        make_registry();
        server_->on(registry_path, json_reply(document));
        EXPECT_FALSE(registry_->fetch_acp_registry());
        // The install falls back to the package registry.
        EXPECT_EQ(pin("claude"), "2.0.0");
    }
}

TEST_F(AcpRegistryTest, TricklingAndOversizedAnswersFailWithinTheCaps)
{
    // The time limit is short to keep the test quick, since it has to run out in real time.
    limits_.total_timeout = 600ms;
    limits_.max_body_bytes = 4096;
    make_registry();
    // The body is 19 bytes of JSON and 200 spaces, sent one byte every 50 ms, so it takes about 11
    // s. Bytes keep arriving, so only a limit on the total time can end it. Read to the end it
    // would be valid, so a failure here comes from the time limit.
    HttpTestReply trickle = json_reply(std::string(R"({"version":"1.0.0"})") + std::string(200, ' '));
    trickle.piece_bytes = 1;
    trickle.piece_interval = 50ms;
    server_->on("/openclaw/latest", trickle);
    // Well-formed and with a proper version, but 8192 filler bytes exceed the 4096 allowed, so
    // size is the only reason to fail.
    server_->on("/pypi/fast-agent-acp/json",
        json_reply(R"({"info":{"version":"1.0.0"},"pad":")" + std::string(8192, 'x') + "\"}"));
    server_->on(registry_path, trickle);

    auto const started = std::chrono::steady_clock::now();
    // The list and the package registry both trickle, so this call runs into the 600 ms limit
    // twice. The fetch after it finds the failure already cached.
    EXPECT_FALSE(pin("openclaw"));
    EXPECT_FALSE(registry_->fetch_acp_registry());
    // 5 s leaves room for a slow machine and is still less than half of what one full trickle
    // would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    auto oversized = pin("fast-agent");
    EXPECT_FALSE(oversized);
}

TEST_F(AcpRegistryTest, InstallsBuildTheConfigurationAndPassTheHostsAnswer)
{
    server_->on(registry_path, json_reply(R"({"agents":[{"id":"fast-agent","version":"0.3.2"}]})"));
    host_->answer = InstallOutcome::Updated;
    auto fast = install({ .catalog_id = "fast-agent",
        .cwd = "/work",
        .parallelism = 3,
        .instance_id = "fa-2",
        .auth_profile_id = "p1" });
    ASSERT_TRUE(fast) << fast.error();
    EXPECT_EQ(fast->outcome, InstallOutcome::Updated);
    EXPECT_FALSE(fast->warning);
    // The instance id replaces the catalog id and is added to the name in brackets. The version is
    // attached to the package argument only, and "-x" follows it unchanged. "deny" was not in the
    // request, so it is what an install gets by default.
    AgentInstanceConfig const expected { .id = "fa-2",
        .name = "fast-agent (fa-2)",
        .command = "uvx",
        .args = { "fast-agent-acp@0.3.2", "-x" },
        .auth_profile_id = "p1",
        .cwd = "/work",
        .permission = "deny",
        .parallelism = 3 };
    EXPECT_EQ(fast->config, expected);
    ASSERT_EQ(host_->installed.size(), 1u);
    // The host receives the same configuration that the caller gets back, in its JSON form.
    EXPECT_EQ(host_->installed[0], agent_instance_config_to_json(expected));

    // A PATH command is never pinned: no request at all.
    auto const before = server_->requests().size();
    auto goose = install({ .catalog_id = "goose" });
    ASSERT_TRUE(goose) << goose.error();
    EXPECT_EQ(goose->config.command, "goose");
    EXPECT_EQ(goose->config.args, std::vector<std::string> { "acp" });
    EXPECT_FALSE(goose->warning);
    EXPECT_EQ(server_->requests().size(), before);

    host_->answer = std::unexpected(std::string("this host cannot install ACP agents"));
    // A refusal by the host fails the install with the host's own text.
    EXPECT_EQ(install({ .catalog_id = "goose" }), std::unexpected(std::string("this host cannot install ACP agents")));
    // The host would still refuse, yet the catalog's error is returned: an unknown id ends the
    // install before the host is asked.
    EXPECT_EQ(install({ .catalog_id = "gemini" }), std::unexpected(std::string("no agent 'gemini' in the catalog")));
}

TEST_F(AcpRegistryTest, UnreachableRegistriesLeaveTheAgentUnpinned)
{
    // Stops the server after setup, so the list and the package registry both fail to connect. An
    // install must still go through without network access, only without a version.
    server_->stop();
    auto installed = install({ .catalog_id = "claude" });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->config.command, "npx");
    EXPECT_EQ(installed->config.args, (std::vector<std::string> { "-y", "@agentclientprotocol/claude-agent-acp" }));
    ASSERT_TRUE(installed->warning);
    // Only the beginning is compared, because the text in the brackets is the connection error and
    // can differ between systems.
    EXPECT_TRUE(installed->warning->starts_with(
        "could not reach the registry to pin '@agentclientprotocol/claude-agent-acp' ("))
        << *installed->warning;
}

}
}
