// The processes of the profile probes: each probe starts its tool contained in a process tree of
// its own and, however it ends, stops the whole tree.
//
// On Linux the container is the tool's own process group, set before exec, so the tool never runs
// uncontained (the tree of platform/containment). Stopping kills every process of the tree
// (process_tree.h: the group and every descendant found through parent links), waits at most
// stop_wait for the tool to exit and reaps it. Dropping a tree that was not stopped kills the
// tool's group and reaps the tool off the runtime's threads. Two gaps remain, as for the agents
// (docs/linux-differences.md): a descendant that left the group (setsid) and whose parent has
// already exited is out of reach, and when this program crashes only the tool itself is killed.
//
// Every probe entry point bounds its whole exchange with overall_limit: a tool that hangs answers
// as if it had given no reply, and its tree is stopped.
//
// Threads: a probe is a task on the runtime; the tree is used by that task only.
#pragma once

#include "common/async/executor.h"
#include "common/process/spawn.h"
#include "platform/containment/process_tree_linux.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace zarn::common {
class Clock;
}

namespace zarn::common::async {
class Runtime;
}

namespace zarn::common::http {
class HttpClient;
}

namespace zarn::edge::acp {

struct ProbeLimits {
    // One probe's exchange with its tool, start to answer.
    std::chrono::milliseconds overall_limit { 30'000 };
    // The wait for the tool's exit after its tree was killed.
    std::chrono::milliseconds stop_wait { 500 };
    // How long the Claude tool may take to exit by itself after its answer.
    std::chrono::milliseconds claude_exit_wait { 1'000 };
    std::size_t claude_output_bytes = 1'048'576;
    std::size_t claude_read_buffer_bytes = 8'192;
    // The Codex rate-limit read shares this budget with everything before it.
    std::chrono::milliseconds codex_rate_limit_budget { 8'000 };
    std::size_t kimi_announcement_bytes = 65'536;
    std::size_t kimi_read_chunk_bytes = 1'024;
    // Each request to the Kimi tool's local web interface, and the largest answer body.
    std::chrono::milliseconds kimi_request_limit { 8'000 };
    std::uint64_t kimi_body_bytes = 65'536;
};

// What every probe runs with. The runtime, clock and HTTP client outlive the probe.
struct ProbeContext {
    common::async::Runtime* runtime = nullptr;
    std::shared_ptr<common::Clock const> clock {};
    std::shared_ptr<common::http::HttpClient const> http {};
    ProbeLimits limits {};
};

using ContainedChild = std::unique_ptr<platform::LinuxProcessTree>;

// Starts the prepared command (kill on drop) in a tree of its own; the spawn error otherwise.
std::expected<ContainedChild, std::string> contain_probe_process(
    common::process::SpawnOptions command, common::async::Runtime& runtime);

// Kills the tree, waits at most `wait` for the tool's exit and reaps it. Never fails.
boost::asio::awaitable<void> stop_probe_process(platform::LinuxProcessTree& tree, std::chrono::milliseconds wait);

}
