// create_edge_agent and create_transcription_agent: make sure the user's account in the cloud holds
// this device's edge agent ("text" channel) or transcription agent, reusing the first one the list
// shows and creating one otherwise. All HTTP work of a call is one job on the blocking pool.
#pragma once

#include "common/http/http_client.h"
#include "desktop/dispatcher/command_bodies.h"
#include "edge-core/agents_api/agents_api.h"

#include <expected>
#include <memory>
#include <string>

namespace zarn::desktop {

struct AgentsCommandServices {
    std::shared_ptr<const common::http::HttpClient> client;
    edge::AgentsApiSettings settings {};
};

std::expected<void, std::string> register_agents_commands(
    CommandBodies& bodies, std::shared_ptr<const AgentsCommandServices> services);

}
