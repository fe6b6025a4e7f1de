#include "testing/acp_agent/acp_agent_launcher.h"

#include "common/text/utf8.h"
#include "common/async/timeout.h"
#include "common/files/path_text.h"
#include "common/process/child_async.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_methods.h"
#include "platform/containment/process_tree_linux.h"
#include "testing/acp_agent/acp_agent_paths.h"

namespace zarn::test {

namespace {

using edge::acp::AcpAgent;
using common::json::Value;

bool is_utf8(std::filesystem::path const& path)
{
    auto const& bytes = path.native();
    return common::text::is_valid_utf8(bytes);
}

Value initialize_params()
{
    Value params = Value::object();
    params["protocolVersion"] = 1;
    Value capabilities = Value::object();
    capabilities["fs"] = Value::object();
    capabilities["fs"]["readTextFile"] = false;
    capabilities["fs"]["writeTextFile"] = false;
    capabilities["terminal"] = false;
    params["clientCapabilities"] = std::move(capabilities);
    return params;
}

// Sends "initialize" and returns the ids of the agent's "authMethods". Out of line: g++ 12, inlining
// the awaited frames into the launcher, reports a false -Wmismatched-new-delete.
[[gnu::noinline]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> initialize_agent(
    edge::acp::AcpConnection& connection, std::chrono::milliseconds timeout)
{
    auto calling = edge::acp::acp_call(connection, std::string(edge::acp::method::initialize), initialize_params());
    auto bounded = co_await common::async::with_timeout(timeout, std::move(calling));
    if (!bounded)
        co_return std::unexpected(std::string("initialize: timed out"));
    if (!*bounded)
        co_return std::unexpected("initialize: " + bounded->error());
    std::vector<std::string> login_methods;
    auto const& result = **bounded;
    auto methods = result.find("authMethods");
    if (methods != result.end() && methods->is_array()) {
        for (auto const& method : *methods) {
            auto id = method.find("id");
            if (id != method.end() && id->is_string())
                login_methods.push_back(id->get<std::string>());
        }
    }
    co_return login_methods;
}

[[gnu::noinline]] boost::asio::awaitable<void> register_agent(
    edge::acp::AgentServices& services, std::shared_ptr<AcpAgent> agent)
{
    auto table = co_await services.agents.lock.lock();
    services.agents.entries[agent->id] = edge::acp::AgentTableEntry { agent->generation, std::nullopt, std::nullopt };
}

}

// g++ 12 reports a false -Wmismatched-new-delete for this coroutine's own frame (Asio's frame
// allocator is used on both sides); keeping its callees out of line was not enough.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::expected<std::shared_ptr<AcpAgent>, std::string>> launch_acp_agent(
    common::async::Runtime& runtime, edge::acp::AgentServices& services, AcpAgentLaunchOptions options)
{
    auto const& launch = options.launch;
    if (!is_utf8(launch.cwd))
        co_return std::unexpected("agent working directory is not valid UTF-8: " + common::files::path_text(launch.cwd));
    if (launch.profile && !is_utf8(launch.profile->directory))
        co_return std::unexpected(
            "agent profile directory is not valid UTF-8: " + common::files::path_text(launch.profile->directory));

    common::process::SpawnOptions spawn_options;
    spawn_options.program = launch.command;
    spawn_options.arguments = launch.args;
    spawn_options.working_folder = launch.cwd;
    for (auto const& [name, value] : launch.environment)
        spawn_options.environment_additions.emplace_back(name, value);
    spawn_options.stdin_mode = common::process::Stdio::Pipe;
    spawn_options.stdout_mode = common::process::Stdio::Pipe;
    auto tree = platform::contain_process_tree(spawn_options, runtime.executor(), runtime.blocking_executor());
    if (!tree)
        co_return std::unexpected(std::move(tree).error());
    auto child_stdin = common::process::take_stdin_stream((*tree)->child(), runtime.executor());
    auto child_stdout = common::process::take_stdout_stream((*tree)->child(), runtime.executor());
    if (!child_stdin || !child_stdout)
        co_return std::unexpected(std::string("agent streams: not piped"));

    auto agent = std::make_shared<AcpAgent>();
    agent->id = options.agent_id;
    agent->generation = options.generation;
    agent->launch = launch;
    agent->process_id = (*tree)->process_id();
    agent->instance = "test-" + std::to_string(agent->process_id.value_or(0));
    agent->connection = edge::acp::AcpConnection::open(
        runtime, std::move(*child_stdin), std::move(*child_stdout), options.handler, options.connection);
    agent->process = std::move(*tree);

    if (options.sends_initialize) {
        auto initializing = initialize_agent(*agent->connection, options.initialize_timeout);
        auto login_methods = co_await std::move(initializing);
        if (!login_methods)
            co_return std::unexpected(std::move(login_methods).error());
        agent->login_methods = std::move(*login_methods);
    }

    auto registering = register_agent(services, agent);
    co_await std::move(registering);
    co_return agent;
}
#pragma GCC diagnostic pop

edge::acp::AgentLaunch example_agent_launch(std::filesystem::path const& cwd)
{
    edge::acp::AgentLaunch launch;
    launch.command = "node";
    launch.args = { (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "acp_agent" / "example_agent.mjs").string() };
    launch.cwd = cwd;
    launch.environment["ZARN_ACP_AGENT_MODULES"] = (std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules").string();
    return launch;
}

edge::acp::AgentLaunch scripted_agent_launch(std::string const& mode, std::filesystem::path const& cwd)
{
    edge::acp::AgentLaunch launch;
    // Debian's interpreter itself: a version manager's shim on the search path would start helper
    // processes of its own inside the agent's process group.
    launch.command = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    launch.args = { scripted_acp_agent_path().string(), mode };
    launch.cwd = cwd;
    return launch;
}

}
