// The fake llama-server (testing/fake_llama_server/, a program of its own) and a fixture for
// the tests that run it.
//
// The fake takes the real server's command line ("--model", "--host", "--port", … or
// "--list-devices") and reads two variables:
// - ZARN_FAKE_LLAMA_SCENARIO: a JSON file saying what to play, read at start and again for each
//   request (so a running server can be given new answers):
//     "devices": text printed by "--list-devices" (after "devices_delay_ms");
//     "exit_code": K, exit at once with K after recording the launch;
//     "unhealthy_ms": N, "/health" answers 503 for N ms, then 200; "never_healthy": true;
//     "chat": how "POST /v1/chat/completions" answers once the Bearer key matches LLAMA_API_KEY
//       (401 otherwise): {"status", "body"} for a one-shot answer (an error or a whole completion),
//       or {"lines": ["data: …", {"delay_ms": N}, …], "repeat": R, "done": true, "stall": true,
//       "stamp": true} for an event stream (lines sent R times, "[DONE]" at the end when asked, then
//       the connection held open when "stall"; with "stamp" each line is written on its own with
//       "{stamp}" replaced by CLOCK_MONOTONIC nanoseconds, for latency measurements).
// - ZARN_FAKE_LLAMA_RECORD: a file that gets one JSON line per launch
//   {"event": "launch", "argv", "has_api_key", "pid"} (never the key itself) and per chat request
//   {"event": "request", "path", "authorized", "body", "pid"}.
//
//     FakeLlama fake;
//     fake.write_scenario(R"({"chat": {"lines": ["data: {...}"], "done": true}})");
//     ScopedEnvironment environment;
//     fake.point_environment(environment);   // the three variables
//     ... launch through the code under test ...
//     EXPECT_EQ(fake.records("launch").size(), 1u);
//
// Test threads only; the environment must be set before any thread spawns a server.
#pragma once

#include "common/json/json_value.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::test {

// The built fake's path.
std::filesystem::path fake_llama_server_path();

class FakeLlama {
public:
    FakeLlama();

    void write_scenario(std::string_view json);
    // Sets ZARN_EDGE_LLAMA_SERVER (to `executable`, the built fake by default), the scenario and
    // the record variables.
    void point_environment(
        ScopedEnvironment& environment, std::filesystem::path const& executable = fake_llama_server_path()) const;

    // The record's lines whose "event" is `event`, in order.
    std::vector<common::json::Value> records(std::string_view event) const;

    // A model file to launch with (the fake never reads it).
    std::filesystem::path const& model_path() const { return model_path_; }
    std::filesystem::path const& folder() const { return folder_.path(); }

private:
    TempFolder folder_ { "zarn-fake-llama" };
    std::filesystem::path scenario_path_;
    std::filesystem::path record_path_;
    std::filesystem::path model_path_;
};

// Whether a process with this id exists (a zombie counts as gone).
bool process_is_running(int pid);

// A downloaded model without its bytes: a sparse file of `size` bytes at `path` and its ".verified"
// marker holding `sha256`, so that it verifies without being hashed. Fails the test on an error.
void install_sparse_model(std::filesystem::path const& path, std::uint64_t size, std::string_view sha256);

}
