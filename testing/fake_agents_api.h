// A fake of the cloud's agents endpoint on a loopback HttpTestServer: "GET {base}/me/agents" lists
// the stored agents as {"agents":[...]}, "POST {base}/me/agents" stores a new agent built from the
// JSON body and answers it with 201. Both require "Authorization: Bearer {token}" and answer 401
// otherwise; other methods get 405.
//
// Stored agents are JSON objects kept as given (seed them with add_agent), so tests can put in
// records the real cloud might send: extra members, null or missing optional members. A created
// agent gets the id "agent-{n}" and the members "id", "name", "model", "edge_device_id",
// "channel_type" and "description" (the optional ones null when the body lacks them).
//
// Error replies, redirects and broken bodies are scripted through server().on(agents_path(), ...),
// which replaces the fake's own handler; every request is recorded by the server.
//
// Threads: the server answers on its own thread; the methods below may be called from any thread.
#pragma once

#include "common/json/json_value.h"
#include "testing/http_test_server.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarn::test {

struct FakeAgentsApiOptions {
    // The API address's path, before "/me/agents".
    std::string base_path = "/api";
    std::string token = "test-access-token";
    HttpTestServerOptions server {};
};

class FakeAgentsApi {
public:
    static std::expected<std::unique_ptr<FakeAgentsApi>, std::string> start(FakeAgentsApiOptions options = {});

    FakeAgentsApi(FakeAgentsApi const&) = delete;
    FakeAgentsApi& operator=(FakeAgentsApi const&) = delete;
    // Stops the server before the state its handler uses goes away.
    ~FakeAgentsApi();

    // The address the client is given: origin and base path, without a final slash.
    std::string api_url() const;
    // base_path + "/me/agents".
    std::string agents_path() const;

    void add_agent(common::json::Value agent);
    std::vector<common::json::Value> agents() const;

    HttpTestServer& server() { return *server_; }
    std::vector<RecordedRequest> requests() const { return server_->requests(); }

private:
    FakeAgentsApi(FakeAgentsApiOptions options, std::unique_ptr<HttpTestServer> server);
    HttpTestReply answer(RecordedRequest const& request);

    FakeAgentsApiOptions options_;
    std::unique_ptr<HttpTestServer> server_;
    mutable std::mutex mutex_;
    std::vector<common::json::Value> agents_;
    int created_count_ = 0;
};

}
