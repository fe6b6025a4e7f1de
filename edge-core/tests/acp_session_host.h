// The fixture of the agent session tests: a runtime, fresh agent services, a journal registry over
// a temporary data folder, and the scenario agent on the ACP SDK started through the agent test
// host. Each test writes its scenario, launches the agent and reads back the lines the agent
// received (its transcript).
//
//     write_scenario(R"({"session/new": {"result": {"sessionId": "s-1"}}})");
//     auto agent = launch();
//     auto session = ensure(agent, "conv", open_params(), true);
//     EXPECT_EQ(methods_received(), (std::vector<std::string> { "initialize", "session/new" }));
#pragma once

#include "edge-core/acp/agent/agent_session.h"
#include "edge-core/acp/agent/session_close.h"
#include "edge-core/acp/agent/session_opener.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/tests/acp_test_support.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "testing/acp_agent/acp_agent_launcher.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zarn::edge::acp::test {

class AgentSessionHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        common::process::ignore_sigpipe_process_wide();
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules"))
            << "run scripts/setup: the ACP SDK of the scenario agent is missing";
        std::filesystem::create_directories(project());
    }

    void TearDown() override
    {
        for (auto const& agent : agents_) {
            if (agent && agent->connection)
                agent->connection->close("test over");
        }
    }

    std::filesystem::path data() const { return folder_.path() / "data"; }
    std::filesystem::path project() const { return folder_.path() / "project"; }
    std::filesystem::path transcript() const { return folder_.path() / "transcript.jsonl"; }

    void write_scenario(std::string const& json)
    {
        std::ofstream(folder_.path() / "scenario.json") << json;
        scenario_ = folder_.path() / "scenario.json";
    }

    std::shared_ptr<AcpAgent> launch(std::string id = "scenario", PermissionReceiver permissions = {})
    {
        zarn::test::AcpAgentLaunchOptions options;
        options.agent_id = std::move(id);
        options.launch = zarn::test::scenario_agent_launch(project(), scenario_, transcript());
        options.journals = journals;
        options.data_folder = data();
        options.permissions = std::move(permissions);
        auto launching = zarn::test::launch_acp_agent(runtime, services, std::move(options));
        auto agent = common::async::block_on(runtime, std::move(launching));
        EXPECT_TRUE(agent && *agent) << (agent ? agent->error() : "launch task failed");
        if (!agent || !*agent)
            return nullptr;
        agents_.push_back(**agent);
        return **agent;
    }

    template <typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto bounded = common::async::with_timeout(std::chrono::seconds(60), std::move(work));
        auto outcome = common::async::block_on(runtime, std::move(bounded));
        if (!outcome)
            throw std::runtime_error("task failed: " + outcome.error().to_string());
        if (!*outcome)
            throw std::runtime_error("task did not end within 60 s");
        if constexpr (!std::is_void_v<T>)
            return std::move(**outcome);
    }

    SessionResult ensure(std::shared_ptr<AcpAgent> const& agent, std::string const& key, SessionOpenParams params = {},
        bool is_explicit = true)
    {
        return run(ensure_session(agent, key, std::move(params), is_explicit));
    }

    SessionOpenParams open_params() const
    {
        SessionOpenParams params;
        params.cwd = project();
        return params;
    }

    // Every line the agent received, parsed.
    std::vector<common::json::Value> received() const
    {
        std::vector<common::json::Value> lines;
        std::ifstream input(transcript());
        std::string line;
        while (std::getline(input, line))
            lines.push_back(parse_json(line));
        return lines;
    }

    std::vector<std::string> methods_received() const
    {
        std::vector<std::string> methods;
        for (auto const& line : received()) {
            if (line.contains("method"))
                methods.push_back(line["method"].get<std::string>());
        }
        return methods;
    }

    // The raw lines the agent received for `method`, as they arrived.
    std::vector<std::string> raw_lines(std::string const& method) const
    {
        std::vector<std::string> lines;
        std::ifstream input(transcript());
        std::string line;
        while (std::getline(input, line)) {
            if (line.find("\"method\":\"" + method + "\"") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    common::json::Value state_json() const
    {
        std::ifstream input(data() / "acp-turns" / "state.json");
        std::stringstream text;
        text << input.rdbuf();
        return parse_json(text.str());
    }

    common::async::Runtime runtime;
    AgentServices services;
    std::shared_ptr<JournalRegistry> journals
        = std::make_shared<JournalRegistry>(JournalOptions { .clock = std::make_shared<common::SystemClock>() });

private:
    zarn::test::TempFolder folder_ { "zarn-acp-sessions" };
    std::filesystem::path scenario_ {};
    std::vector<std::shared_ptr<AcpAgent>> agents_;
};

}
