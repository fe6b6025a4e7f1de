/*
 * Runs the agents client against a local fake of the agents API and compares what it returns and
 * what the server recorded. Each ensure call first asks for the list with GET and looks for an
 * agent of the device on the wanted channel; if none fits, it sends a POST to create one. The
 * fixture holds the HTTP client, the fake server and the settings, and the tests read the fake's
 * request log to prove how many requests went out and what they carried. That log grows during a
 * test, so tests that send several batches take its size first. The last test stands outside the
 * fixture because it needs a TLS server.
 */
#include "edge-core/agents_api/agents_api.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "testing/fake_agents_api.h"
#include "testing/test_ca.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::edge {
namespace {

using common::json::Value;
using test::FakeAgentsApi;
using test::HttpTestReply;

constexpr char const* token = "test-access-token";
constexpr char const* device = "dev-1";

// A text that does not parse is recorded as a failure with the text itself, and a default Value is
// returned so the test can run on to its own checks instead of reading an empty result.
Value parsed(std::string_view text)
{
    auto value = common::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

// Each test gets its own client and fake server, so agents, handlers and recorded requests do not
// carry over from one test to the next. The request helpers read the fake's address, which exists
// only once SetUp has run.
class AgentsApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fatal assertions matter here: GoogleTest skips the test body after a fatal failure
        // in SetUp, so no test dereferences an empty client_ or fake_.
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
        auto fake = FakeAgentsApi::start();
        ASSERT_TRUE(fake) << fake.error();
        fake_ = std::move(*fake);
        // Short limits for a local server: two seconds to connect, two for a read and five for the
        // whole request, so a stalled exchange ends as a failed test rather than a hanging one.
        settings_.connect_timeout = std::chrono::milliseconds(2'000);
        settings_.read_timeout = std::chrono::milliseconds(2'000);
        settings_.request_deadline = std::chrono::milliseconds(5'000);
    }

    EdgeAgentRequest edge_request() const
    {
        return { .api_url = fake_->api_url(),
            .token = token,
            .device_id = device,
            .name = "Laptop",
            .model = "qwen3-4b",
            .thinking = "high" };
    }

    // The language stays optional all the way to the request, because an absent language and an
    // empty one give different create bodies.
    TranscriptionAgentRequest transcription_request(std::optional<std::string> language) const
    {
        return { .api_url = fake_->api_url(),
            .token = token,
            .device_id = device,
            .name = "Laptop",
            .language = std::move(language) };
    }

    // Optional because the client comes out of a create() that can fail; it is filled in SetUp and
    // then lent to each call by reference.
    std::optional<common::http::HttpClient> client_;
    std::unique_ptr<FakeAgentsApi> fake_;
    AgentsApiSettings settings_;
};

TEST_F(AgentsApiTest, ReusesTheFirstAgentOfTheDeviceOnTheWantedChannel)
{
    // Each record before a5 fails on one point when the edge agent is looked up: a1 has another
    // device, a2 differs only in letter case, a3 and a4 have the right device but another channel.
    // Then a5 and a6 both fit, so the order in the list decides and a5 wins. The order of these
    // calls is therefore part of the test.
    fake_->add_agent(parsed(R"({"id":"a1","name":"Other device","edge_device_id":"dev-2"})"));
    fake_->add_agent(parsed(R"({"id":"a2","name":"Case differs","edge_device_id":"DEV-1"})"));
    fake_->add_agent(parsed(R"({"id":"a3","name":"Voice","edge_device_id":"dev-1","channel_type":"voice"})"));
    fake_->add_agent(parsed(
        R"({"id":"a4","name":"Transcriber","edge_device_id":"dev-1","channel_type":"transcription","model":null})"));
    fake_->add_agent(
        parsed(R"({"id":"a5","name":"Old name","edge_device_id":"dev-1","model":"m0","extra":{"x":[1]}})"));
    fake_->add_agent(parsed(R"({"id":"a6","name":"Second match","edge_device_id":"dev-1","channel_type":"text"})"));

    auto edge = ensure_edge_agent_task(*client_, settings_, edge_request());
    ASSERT_TRUE(edge) << edge.error();
    // Channel absent counts as "text"; the listed record is returned as it is, not updated.
    EXPECT_EQ(*edge, (EnsuredAgent { { "a5", "Old name", "m0", "dev-1", std::nullopt }, false }));
    // The absent channel is written as null and not as "text": the default used for matching is
    // not filled into the record. The unknown member "extra" of a5 is dropped on the way.
    EXPECT_EQ(common::json::write(ensured_agent_json(*edge)),
        R"({"agent":{"id":"a5","name":"Old name","model":"m0","edge_device_id":"dev-1","channel_type":null},"created":false})");

    auto transcription = ensure_transcription_agent_task(*client_, settings_, transcription_request(std::nullopt));
    ASSERT_TRUE(transcription) << transcription.error();
    EXPECT_EQ(transcription->agent.id, "a4");
    EXPECT_FALSE(transcription->created);

    // Two list requests, no create request.
    auto const requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (auto const& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/api/me/agents");
        EXPECT_EQ(request.header("Authorization"), "Bearer test-access-token");
        EXPECT_EQ(request.body, "");
    }
}

TEST_F(AgentsApiTest, CreatesTheEdgeAgentWhenNoneMatches)
{
    // A transcription agent of the device is never reused as the edge agent.
    fake_->add_agent(parsed(R"({"id":"a4","name":"T","edge_device_id":"dev-1","channel_type":"transcription"})"));
    auto edge = ensure_edge_agent_task(*client_, settings_, edge_request());
    ASSERT_TRUE(edge) << edge.error();
    // The id comes from the fake's reply, the other values from the request. The channel stays
    // empty since the create body names none, and that still counts as "text" when the next call
    // searches the list.
    EXPECT_EQ(*edge, (EnsuredAgent { { "agent-1", "Laptop", "qwen3-4b", "dev-1", std::nullopt }, true }));

    auto const requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer test-access-token");
    // The body is compared as text, so the order of the members is checked too, not just their
    // values.
    EXPECT_EQ(requests[1].body,
        R"({"name":"Laptop","description":"Autogen By Zarn Desktop","edge_device_id":"dev-1","model":"qwen3-4b","thinking_effort":"high"})");

    // The next call finds the created agent through the list.
    auto again = ensure_edge_agent_task(*client_, settings_, edge_request());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->agent.id, "agent-1");
    EXPECT_FALSE(again->created);
}

TEST_F(AgentsApiTest, TranscriptionCreateBodyCarriesTheLanguageOnlyWhenGiven)
{
    // The three cases separate no language, an empty one and a real one. Only the first leaves out
    // "transcription_config"; an empty string is a given value and is sent as "".
    struct Case {
        char const* name;
        std::optional<std::string> language;
        char const* body;
    };
    std::vector<Case> const cases {
        { "no language", std::nullopt,
            R"({"name":"Laptop","description":"Autogen By Zarn Desktop","edge_device_id":"dev-1","channel_type":"transcription"})" },
        { "empty language", "",
            R"({"name":"Laptop","description":"Autogen By Zarn Desktop","edge_device_id":"dev-1","channel_type":"transcription","transcription_config":{"language":""}})" },
        { "a language", "fr",
            R"({"name":"Laptop","description":"Autogen By Zarn Desktop","edge_device_id":"dev-1","channel_type":"transcription","transcription_config":{"language":"fr"}})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // This handler takes over the agents path and keeps the list empty even after a create.
        // With a list that remembered, the second case would find the first case's agent and send
        // no POST. The extra member "surplus" in the reply shows that unknown members are ignored.
        fake_->server().on(fake_->agents_path(), [](test::RecordedRequest const& request) {
            if (request.method == "GET")
                return HttpTestReply::text(200, R"({"agents":[]})");
            return HttpTestReply::text(201,
                R"({"id":"t1","name":"Laptop","edge_device_id":"dev-1","channel_type":"transcription","surplus":true})");
        });
        // The log also holds the requests of earlier cases, so the check is on the growth: one GET
        // and one POST, with the POST last.
        std::size_t const before = fake_->requests().size();
        auto ensured = ensure_transcription_agent_task(*client_, settings_, transcription_request(c.language));
        ASSERT_TRUE(ensured) << ensured.error();
        EXPECT_EQ(*ensured, (EnsuredAgent { { "t1", "Laptop", std::nullopt, "dev-1", "transcription" }, true }));
        auto const requests = fake_->requests();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests.back().body, c.body);
    }
}

TEST_F(AgentsApiTest, FailuresAndUnreadableRepliesGiveTheirTexts)
{
    // In the cases below the hint follows a 404 and a 400, while a 401 and a 500 come back without
    // it.
    std::string const hint = " — is this device registered? the node must connect to Zarn at least once first";
    struct Case {
        char const* name;
        HttpTestReply list;
        std::optional<HttpTestReply> create;
        std::string error;
    };
    // The prefix tells the step: "decode agents" is the list, "decode agent" the create reply.
    // Columns count from one: in {"agents":[]} x the closing brace is column 13, the blank 14 and
    // the stray x 15. In the duplicate case column 25 is the closing quote of the second "id". A
    // 204 counts as success, so its empty body fails in decoding, and the byte 0xFF comes back as
    // the three UTF-8 bytes of the replacement character.
    std::vector<Case> const cases {
        { "list 404 with the hint", HttpTestReply::text(404, "no such node"), std::nullopt,
            "agent request failed (404): no such node" + hint },
        { "list 401 without it", HttpTestReply::text(401, "bad token"), std::nullopt,
            "agent request failed (401): bad token" },
        { "list 500", HttpTestReply::text(500, "boom \xff"), std::nullopt,
            "agent request failed (500): boom \xef\xbf\xbd" },
        { "agents under another name", HttpTestReply::text(200, R"({"items":[]})"), std::nullopt,
            "decode agents: Failed to read JSON: missing field `agents`" },
        { "a bare array", HttpTestReply::text(200, R"([{"id":"a","name":"b"}])"), std::nullopt,
            "decode agents: Failed to read JSON: invalid type: sequence, expected struct AgentsList" },
        { "agents null", HttpTestReply::text(200, R"({"agents":null})"), std::nullopt,
            "decode agents: Failed to read JSON: invalid type: null, expected a sequence" },
        { "trailing text", HttpTestReply::text(200, R"({"agents":[]} x)"), std::nullopt,
            "decode agents: Failed to read JSON: trailing characters at line 1 column 15" },
        { "an empty list body", HttpTestReply::text(200, ""), std::nullopt,
            "decode agents: Failed to read JSON: EOF while parsing a value at line 1 column 0" },
        { "a duplicated member", HttpTestReply::text(200, R"({"agents":[{"id":"a","id":"b","name":"n"}]})"),
            std::nullopt, "decode agents: Failed to read JSON: duplicate field `id` at line 1 column 25" },
        { "create 400 with the hint", HttpTestReply::text(200, R"({"agents":[]})"),
            HttpTestReply::text(400, "unknown device"), "agent request failed (400): unknown device" + hint },
        { "create 204", HttpTestReply::text(200, R"({"agents":[]})"), HttpTestReply::text(204, ""),
            "decode agent: Failed to read JSON: EOF while parsing a value at line 1 column 0" },
        { "create reply without id", HttpTestReply::text(200, R"({"agents":[]})"),
            HttpTestReply::text(201, R"({"name":"x"})"), "decode agent: Failed to read JSON: missing field `id`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler keeps a reference to the case, which is an element of the vector outside the
        // loop and so lives through the call below.
        fake_->server().on(fake_->agents_path(), [&c](test::RecordedRequest const& request) {
            if (request.method == "GET")
                return c.list;
            // Cases without a create reply expect no POST. If one came, it would get a status that
            // no case expects, and the request count would be off by one as well.
            return c.create ? *c.create : HttpTestReply::text(599, "unexpected create");
        });
        std::size_t const before = fake_->requests().size();
        auto ensured = ensure_edge_agent_task(*client_, settings_, edge_request());
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error(), c.error);
        // A failed list request never leads to a create request.
        EXPECT_EQ(fake_->requests().size(), before + (c.create ? 2 : 1));
    }
}

TEST_F(AgentsApiTest, AddressAndTokenAreSentAsGiven)
{
    auto request = edge_request();
    // The address gains a slash and is joined as it stands, giving "/api//me/agents". The handler
    // is set on that exact path, so a client that tidied the address would miss it.
    request.api_url += "/";
    request.token = "";
    fake_->server().on("/api//me/agents", HttpTestReply::text(401, "missing token"));
    auto ensured = ensure_edge_agent_task(*client_, settings_, request);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "agent request failed (401): missing token");
    auto const requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api//me/agents");
    // An empty token is not refused locally: the request goes out with the scheme word alone, and
    // the server's 401 is what the caller sees.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer");
}

TEST_F(AgentsApiTest, TokenNeverLeavesTheOriginNorAppearsInErrors)
{
    // A second server on another port is another origin, so a redirect to it must arrive without
    // the Authorization header.
    auto other = test::HttpTestServer::start();
    ASSERT_TRUE(other) << other.error();
    (*other)->on("/elsewhere", HttpTestReply::text(200, R"({"agents":[]})"));
    (*other)->on("/elsewhere-create", HttpTestReply::text(201, R"({"id":"x","name":"y"})"));
    // Status 307 keeps the method, so the redirected POST arrives as a POST. The list at
    // "/elsewhere" is empty, which makes the client go on to the create request and puts both
    // kinds of request through the redirect.
    fake_->server().on(fake_->agents_path(), [&other](test::RecordedRequest const& request) {
        return HttpTestReply::redirect(
            307, (*other)->url(request.method == "GET" ? "/elsewhere" : "/elsewhere-create"));
    });
    auto ensured = ensure_edge_agent_task(*client_, settings_, edge_request());
    ASSERT_TRUE(ensured) << ensured.error();
    auto const forwarded = (*other)->requests();
    ASSERT_EQ(forwarded.size(), 2u);
    for (auto const& request : forwarded)
        EXPECT_FALSE(request.header("Authorization")) << request.target;

    // A refused connection and a token the header cannot carry: the texts never hold the token.
    auto const port = (*other)->port();
    (*other)->stop();
    // The port was read before the server stopped; with the listener gone, connecting to it fails
    // and gives an error text to search for the token.
    auto request = edge_request();
    request.api_url = "http://127.0.0.1:" + std::to_string(port) + "/api";
    request.token = "secret-token-value";
    auto refused = ensure_edge_agent_task(*client_, settings_, request);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("agent request failed: ")) << refused.error();
    EXPECT_EQ(refused.error().find("secret-token-value"), std::string::npos);

    request = edge_request();
    // A carriage return and line feed would end the header line and begin another one. The value
    // is refused before a connection is used, so the log size stays as it was, and the error names
    // the header without quoting its value.
    request.token = "secret\r\nX-Injected: 1";
    std::size_t const before = fake_->requests().size();
    auto invalid = ensure_edge_agent_task(*client_, settings_, request);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(),
        "agent request failed: the value of header 'Authorization' holds a character other than tab and printable ASCII");
    EXPECT_EQ(fake_->requests().size(), before);
}

TEST(AgentsApiTlsTest, RedirectFromHttpsToHttpIsRefused)
{
    auto ca = test::TestCa::create();
    ASSERT_TRUE(ca) << ca.error();
    auto certificate = ca->issue_server_certificate();
    ASSERT_TRUE(certificate) << certificate.error();
    test::FakeAgentsApiOptions options;
    // The certificate turns the fake into an HTTPS server, so the redirect to the plain server is
    // a step down from https to http.
    options.server.tls = *certificate;
    auto fake = FakeAgentsApi::start(options);
    ASSERT_TRUE(fake) << fake.error();
    auto plain = test::HttpTestServer::start();
    ASSERT_TRUE(plain) << plain.error();
    (*fake)->server().on((*fake)->agents_path(), HttpTestReply::redirect(302, (*plain)->url("/me/agents")));
    auto client = common::http::HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    AgentsApiSettings settings;
    // The client has to trust the test authority, otherwise the handshake would fail before the
    // redirect is reached.
    settings.trust = common::http::TlsTrustPem { ca->certificate_pem() };

    // Calls the list step alone with the channel "text", since no create request is needed to meet
    // the redirect.
    auto found = agents_fetch_list(*client, settings, (*fake)->api_url(), token, device, "text");
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("agent request failed: ")) << found.error();
    // The error text alone would not show that the redirect was left unfollowed; the empty log of
    // the target does.
    EXPECT_TRUE((*plain)->requests().empty());
}

}
}
