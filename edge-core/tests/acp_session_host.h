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
#include "edge-core/acp/agent/turn_driver.h"
#include "edge-core/acp/record/turn_admission.h"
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

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarn::edge::acp::test {

// Whether the process (and its process group) is gone; the test host reaps its agents, so a gone
// process cannot be signalled.
inline bool process_is_gone(int pid)
{
    for (int i = 0; i < 500; ++i) {
        if (::kill(pid, 0) != 0 && ::kill(-pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A turn event sink that keeps every event; never blocks beyond its own short lock.
class RecordingSink {
public:
    TurnEventSink sink()
    {
        return TurnEventSink { [this](TurnEvent const& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        } };
    }
    std::vector<TurnEvent> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <typename Event>
    std::vector<Event> of_kind()
    {
        std::vector<Event> found;
        for (auto const& event : events()) {
            if (auto const* typed = std::get_if<Event>(&event))
                found.push_back(*typed);
        }
        return found;
    }
    template <typename Event>
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto const until = std::chrono::steady_clock::now() + limit;
        while (of_kind<Event>().size() < count) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TurnEvent> events_;
};

// A turn as the cloud agent service starts it: admitted into the journal, registered, running.
struct StartedTurn {
    std::shared_ptr<TurnHandle> handle;
    std::string result_id;
    common::async::JoinHandle<TurnOutput> task;
};

// Admits a turn into the agent's journal, registers it with the agent and starts it, as the cloud
// agent service does; without a conversation it runs on the request conversation. Throws when the
// journal refuses the admission.
inline StartedTurn start_admitted_turn(std::shared_ptr<AcpAgent> const& agent, std::string const& turn_id,
    std::string const& text, RecordingSink& sink, std::optional<std::string> conversation = "conv",
    std::optional<common::json::Value> continuation = std::nullopt)
{
    TurnConversation target;
    target.is_request = !conversation;
    target.key = conversation ? *conversation : "request:" + turn_id;
    target.continuation = continuation;
    TurnAdmission admission { .agent = agent->id,
        .conversation = target.key,
        .turn = turn_id,
        .prompt = text,
        .continuation = continuation,
        .generation = agent->generation };
    auto admitted = admit_turn(agent->journal, admission);
    if (!admitted || !std::holds_alternative<TurnRecorder>(*admitted))
        throw std::runtime_error("admission failed: " + (admitted ? std::string("existing") : admitted.error()));
    auto handle = std::make_shared<TurnHandle>();
    auto& recorder = std::get<TurnRecorder>(*admitted);
    std::string const result_id = recorder.result_id();
    auto relay = std::make_shared<TurnUpdateRelay>(result_id, agent->journal, sink.sink(), handle);
    TurnInputs inputs { .agent = agent,
        .conversation = target,
        .prompt = { ContentBlock(TextContent { .text = text }) },
        .registration = TurnRegistration(target.key, handle, agent->turns, agent->environment.permissions),
        .preparation_permit = agent->preparation_limit->try_acquire(),
        .recorder = std::move(recorder),
        .relay = relay };
    return StartedTurn { handle, result_id, spawn_turn_task(std::move(inputs)) };
}

class AgentSessionHost : public ::testing::Test {
protected:
    explicit AgentSessionHost(common::async::RuntimeOptions options = {})
        : runtime(options)
    {
    }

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

    StartedTurn start_turn(std::shared_ptr<AcpAgent> const& agent, std::string const& turn_id, std::string const& text,
        RecordingSink& sink, std::optional<std::string> conversation = "conv",
        std::optional<common::json::Value> continuation = std::nullopt)
    {
        return start_admitted_turn(agent, turn_id, text, sink, std::move(conversation), std::move(continuation));
    }

    TurnOutput finish(StartedTurn& turn)
    {
        // Waited for on this thread: a turn is bounded by its own deadlines and waits.
        auto joined = turn.task.blocking_join();
        if (!joined)
            throw std::runtime_error("turn task failed: " + joined.error().to_string());
        return std::move(*joined);
    }

    // The retained entry of a turn, as state.json holds it.
    common::json::Value entry_json(std::string const& result_id) const
    {
        auto const state = state_json();
        for (auto const& entry : state["entries"]) {
            if (entry["result_id"] == common::json::Value(result_id))
                return entry;
        }
        return common::json::Value();
    }

    // Waits until the agent has received `count` lines of `method`.
    bool wait_for_lines(std::string const& method, std::size_t count = 1) const
    {
        for (int i = 0; i < 1000; ++i) {
            if (raw_lines(method).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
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
