// The cloud's agents endpoint, as the device uses it: make sure the signed-in user's account
// holds an agent bound to this device on a given channel ("text" for the edge agent,
// "transcription" for the transcription agent), reusing the first such agent the list shows and
// creating one otherwise.
//
// Endpoint: the API address as given, immediately followed by "/me/agents" (nothing normalised);
// "GET" lists, "POST" creates; both carry "Authorization: Bearer {token}".
//
// Every request gets fresh transfer handles from HttpClient, so nothing is kept between the list
// and the create request. The token travels only in the Authorization header: the client drops it
// when a redirect leaves the API's origin, refuses redirects from https to http, and never puts
// header values into its error texts, so no error text of this module carries the token.
//
// All functions here block for the whole exchange: run them on the blocking pool. Each call is
// one list request, then at most one create request; there is no cache and no retry.
#pragma once

#include "common/http/http_client.h"
#include "common/http/http_request.h"
#include "common/json/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge {

// One agent of the user as the cloud describes it.
struct AgentInfo {
    std::string id {};
    std::string name {};
    std::optional<std::string> model {};
    std::optional<std::string> edge_device_id {};
    // "text" or "transcription"; absent counts as "text" when agents are matched.
    std::optional<std::string> channel_type {};

    bool operator==(AgentInfo const&) const = default;
};

struct EnsuredAgent {
    AgentInfo agent {};
    // True when this call created the agent, false when it reused one.
    bool created = false;

    bool operator==(EnsuredAgent const&) const = default;
};

struct AgentsApiSettings {
    std::chrono::milliseconds connect_timeout { 5'000 };
    // The longest wait for any byte to move on the connection.
    std::chrono::milliseconds read_timeout { 10'000 };
    // The whole request, redirects included, so that a peer trickling bytes cannot hold a call
    // forever.
    std::chrono::milliseconds request_deadline { 60'000 };
    std::uint32_t max_redirects = 5;
    // The largest reply body read; an error reply with a longer body is reported without it.
    std::uint64_t max_body_bytes = 10 * 1024 * 1024;
    // The certificate authorities trusted for https.
    common::http::TlsTrust trust {};
};

// The reply of one list request, as far as the search needs it.
std::expected<std::vector<AgentInfo>, std::string> read_agents_list(common::json::Value const& value);
// One agent record: "id" and "name" strings; "model", "edge_device_id" and "channel_type" strings,
// null or absent; other members skipped.
std::expected<AgentInfo, std::string> read_agent_info(common::json::Value const& value);

// {"id","name","model","edge_device_id","channel_type"}, in this order, null for an absent value.
common::json::Value agent_info_json(AgentInfo const& agent);
// {"agent": ..., "created": ...}.
common::json::Value ensured_agent_json(EnsuredAgent const& ensured);

// The create bodies, members in the order the cloud documents them.
common::json::Value edge_agent_create_body(
    std::string_view name, std::string_view device_id, std::string_view model, std::string_view thinking);
common::json::Value transcription_agent_create_body(
    std::string_view name, std::string_view device_id, std::optional<std::string_view> language);

// The text of a failed request: a reply of status 400 or more (its body quoted, with a hint to
// register the device for 400 and 404), or a failure without a reply.
std::string agent_request_error_text(common::http::HttpResult const& failed);

// One list request and the search of its reply: the first agent bound to `device_id` on
// `channel_type`, compared byte for byte, or none.
std::expected<std::optional<AgentInfo>, std::string> agents_fetch_list(common::http::HttpClient const& client,
    AgentsApiSettings const& settings, std::string_view api_url, std::string_view token, std::string_view device_id,
    std::string_view channel_type);

// One create request; the created agent as the reply describes it.
std::expected<AgentInfo, std::string> agents_create(common::http::HttpClient const& client,
    AgentsApiSettings const& settings, std::string_view api_url, std::string_view token,
    common::json::Value const& body);

struct EdgeAgentRequest {
    std::string api_url {};
    std::string token {};
    std::string device_id {};
    std::string name {};
    std::string model {};
    std::string thinking {};
};

struct TranscriptionAgentRequest {
    std::string api_url {};
    std::string token {};
    std::string device_id {};
    std::string name {};
    std::optional<std::string> language {};
};

// The blocking jobs of create_edge_agent and create_transcription_agent.
std::expected<EnsuredAgent, std::string> ensure_edge_agent_task(
    common::http::HttpClient const& client, AgentsApiSettings const& settings, EdgeAgentRequest const& request);
std::expected<EnsuredAgent, std::string> ensure_transcription_agent_task(common::http::HttpClient const& client,
    AgentsApiSettings const& settings, TranscriptionAgentRequest const& request);

}
