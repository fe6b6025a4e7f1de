/*
 * Serves a small in-memory agents API for tests by routing one path of an HttpTestServer to a
 * handler. Starting it brings up the server, builds the fake around it and only then registers the
 * handler, which checks the token before it touches the stored list. The server's thread and the
 * tests' threads share that list, so each access takes the mutex.
 */
#include "testing/fake_agents_api.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

#include <string_view>

namespace zarn::test {

namespace {

namespace json = common::json;

HttpTestReply json_reply(unsigned status, json::Value const& value)
{
    return HttpTestReply::text(status, json::write(value), "application/json");
}

HttpTestReply detail_reply(unsigned status, std::string_view detail)
{
    json::Value value = json::Value::object();
    value["detail"] = std::string(detail);
    return json_reply(status, value);
}

// The body's member when it is a string, else null.
json::Value text_member(json::Value const& body, char const* name)
{
    auto const member = body.find(name);
    // A member of the wrong type counts as missing: a POST with "model": 5 stores an agent whose
    // model is null.
    if (member == body.end() || !member->is_string())
        return json::Value();
    return *member;
}

}

std::expected<std::unique_ptr<FakeAgentsApi>, std::string> FakeAgentsApi::start(FakeAgentsApiOptions options)
{
    auto server = HttpTestServer::start(options.server);
    if (!server)
        return std::unexpected(std::move(server).error());
    std::unique_ptr<FakeAgentsApi> fake(new FakeAgentsApi(std::move(options), std::move(*server)));
    // The handler keeps this raw pointer. It stays valid because the object lives on the heap and
    // does not move when the unique_ptr is returned.
    FakeAgentsApi* const self = fake.get();
    fake->server_->on(fake->agents_path(), [self](RecordedRequest const& request) { return self->answer(request); });
    return fake;
}

FakeAgentsApi::FakeAgentsApi(FakeAgentsApiOptions options, std::unique_ptr<HttpTestServer> server)
    : options_(std::move(options))
    , server_(std::move(server))
{
}

FakeAgentsApi::~FakeAgentsApi()
{
    // Members are destroyed in reverse order of declaration, so without this agents_ and mutex_
    // would go while the server could still call answer().
    server_->stop();
}

std::string FakeAgentsApi::api_url() const
{
    return server_->url(options_.base_path);
}

std::string FakeAgentsApi::agents_path() const
{
    return options_.base_path + "/me/agents";
}

void FakeAgentsApi::add_agent(json::Value agent)
{
    std::lock_guard lock(mutex_);
    agents_.push_back(std::move(agent));
}

std::vector<json::Value> FakeAgentsApi::agents() const
{
    std::lock_guard lock(mutex_);
    return agents_;
}

HttpTestReply FakeAgentsApi::answer(RecordedRequest const& request)
{
    if (request.header("Authorization") != "Bearer " + options_.token)
        return detail_reply(401, "Not authenticated");
    std::lock_guard lock(mutex_);
    if (request.method == "GET") {
        json::Value list = json::Value::object();
        list["agents"] = json::Value::array();
        for (auto const& agent : agents_)
            list["agents"].push_back(agent);
        return json_reply(200, list);
    }
    if (request.method == "POST") {
        auto body = json::parse(request.body);
        // An empty name passes, since only the type is checked. A rejected body returns before the
        // counter moves and uses up no id.
        if (!body || !body->is_object() || !text_member(*body, "name").is_string())
            return detail_reply(422, "invalid agent");
        json::Value agent = json::Value::object();
        // Seeded agents do not advance the counter: after two add_agent calls the first POST still
        // gives "agent-1".
        agent["id"] = "agent-" + std::to_string(++created_count_);
        agent["name"] = text_member(*body, "name");
        agent["model"] = text_member(*body, "model");
        agent["edge_device_id"] = text_member(*body, "edge_device_id");
        agent["channel_type"] = text_member(*body, "channel_type");
        agent["description"] = text_member(*body, "description");
        agents_.push_back(agent);
        return json_reply(201, agent);
    }
    return detail_reply(405, "Method Not Allowed");
}

}
