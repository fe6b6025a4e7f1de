// Streamed session updates per second through a whole turn, against the ACP SDK's own client, from
// one run. The scenario agent on the ACP SDK answers each prompt with 10,000 "agent_message_chunk"
// updates of 100 bytes. Ours: the agent test host's connection, the production client handler, the
// turn's relay (text capture into the journal entry, the turn's activity) and a counting sink,
// driven by the turn driver (admission, prompt, outcome recorded). The peer: bench/
// acp_turn_sdk_client.mjs, the SDK's Node client reading the same agent and keeping the text.
// Counters: ours and the SDK's updates per second, and their ratio (ours / SDK; aim at 1 or more).
//
//     acp_turn_bench --benchmark_min_time=1
//
// Needs scripts/setup (the SDK in .deps/acp-agent) and node.
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/json/json_reader.h"
#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/agent/turn_driver.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_journal.h"
#include "testing/acp_agent/acp_agent_launcher.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using namespace zarn;
using namespace zarn::edge::acp;
using common::json::Value;

constexpr int updates_per_turn = 10'000;
constexpr int peer_prompts = 3;

std::filesystem::path const testing_dir = ZARN_TESTING_SOURCE_DIR;
std::filesystem::path const sdk_modules = std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules";

std::filesystem::path write_scenario(std::filesystem::path const& folder)
{
    auto const path = folder / "scenario.json";
    std::ofstream(path) << fmt::format(
        R"({{"session/prompt": {{"stream": {{"count": {}, "text": "{}"}}, "result": {{"stopReason": "end_turn"}}}}}})",
        updates_per_turn, std::string(100, 'a'));
    return path;
}

// The SDK client's updates per second over the same agent and scenario.
double sdk_updates_per_second(std::filesystem::path const& scenario)
{
    std::string const command = fmt::format("node '{}' '{}' '{}' '{}' {}",
        (testing_dir.parent_path() / "bench" / "acp_turn_sdk_client.mjs").string(),
        (testing_dir / "acp_agent" / "scenario_agent.mjs").string(), sdk_modules.string(), scenario.string(),
        peer_prompts);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return 0;
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    ::pclose(pipe);
    auto parsed = common::json::parse(output);
    if (!parsed || !parsed->is_object() || !parsed->contains("updates"))
        return 0;
    return (*parsed)["updates"].get<double>() / (*parsed)["seconds"].get<double>();
}

void AcpTurnStream(benchmark::State& state)
{
    common::process::ignore_sigpipe_process_wide();
    auto const folder = std::filesystem::temp_directory_path() / fmt::format("zarn-acp-turn-bench-{}", ::getpid());
    std::filesystem::create_directories(folder / "project");
    auto const scenario = write_scenario(folder);

    common::async::Runtime runtime;
    AgentServices services;
    auto journals
        = std::make_shared<JournalRegistry>(JournalOptions { .clock = std::make_shared<common::SystemClock>() });
    zarn::test::AcpAgentLaunchOptions options;
    options.agent_id = "bench";
    options.launch = zarn::test::scenario_agent_launch(folder / "project", scenario, {});
    options.journals = journals;
    options.data_folder = folder / "data";
    auto launched
        = common::async::block_on(runtime, zarn::test::launch_acp_agent(runtime, services, std::move(options)));
    if (!launched || !*launched) {
        state.SkipWithError("the scenario agent did not start");
        return;
    }
    auto agent = **launched;
    SessionOpenParams params;
    params.cwd = folder / "project";
    auto opened = common::async::block_on(runtime, ensure_session(agent, "conv", params, true));
    if (!opened || !*opened) {
        state.SkipWithError("no session");
        return;
    }

    std::atomic<std::uint64_t> delivered { 0 };
    TurnEventSink sink { [&delivered](TurnEvent const&) { delivered.fetch_add(1, std::memory_order_relaxed); } };
    int turn_number = 0;
    double seconds = 0;
    std::uint64_t updates = 0;
    for (auto _ : state) {
        auto const turn_id = fmt::format("t{}", turn_number++);
        auto admitted = admit_turn(agent->journal,
            TurnAdmission {
                .agent = agent->id, .conversation = "conv", .turn = turn_id, .prompt = "stream", .generation = 1 });
        if (!admitted || !std::holds_alternative<TurnRecorder>(*admitted)) {
            state.SkipWithError("admission failed");
            break;
        }
        auto handle = std::make_shared<TurnHandle>();
        auto& recorder = std::get<TurnRecorder>(*admitted);
        auto relay = std::make_shared<TurnUpdateRelay>(recorder.result_id(), agent->journal, sink, handle);
        TurnInputs inputs { .agent = agent,
            .conversation = TurnConversation { .key = "conv" },
            .prompt = { ContentBlock(TextContent { .text = "stream" }) },
            .registration = TurnRegistration("conv", handle, agent->turns, agent->environment.permissions),
            .preparation_permit = agent->preparation_limit->try_acquire(),
            .recorder = std::move(recorder),
            .relay = relay };
        auto const before = delivered.load();
        auto const started = std::chrono::steady_clock::now();
        auto task = spawn_turn_task(std::move(inputs));
        auto output = task.blocking_join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        updates += delivered.load() - before;
        if (!output || !std::holds_alternative<TurnCompleted>(output->outcome)) {
            state.SkipWithError("the turn failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(updates));
    double const ours = seconds > 0 ? static_cast<double>(updates) / seconds : 0;
    double const peer = sdk_updates_per_second(scenario);
    state.counters["ours_updates_per_s"] = ours;
    state.counters["sdk_updates_per_s"] = peer;
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
    agent->connection->close("bench over");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

BENCHMARK(AcpTurnStream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}
