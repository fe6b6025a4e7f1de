/*
 * Spawns an agent child with all three standard streams piped, carries out the ACP handshake and
 * hands back one shared AcpAgent; it also builds launch descriptions for the test agents.
 * launch_acp_agent goes through a fixed order: path checks, spawn, agent object, journal, handler,
 * connection, standard-error reader, handshake, registration. A step that fails returns its error
 * text, and because registration comes last, a failed launch adds nothing to the service tables.
 * On success the agent holds the connection, the process tree and any journal, while the detached
 * standard-error reader has only a weak reference to it.
 */
#include "testing/acp_agent/acp_agent_launcher.h"

#include "common/async/join_handle.h"
#include "common/async/timeout.h"
#include "common/files/path_text.h"
#include "common/process/child_async.h"
#include "common/text/utf8.h"
#include "edge-core/acp/agent/agent_session.h"
#include "edge-core/acp/agent/permission_receiver.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_methods.h"
#include "platform/containment/process_tree_linux.h"
#include "testing/acp_agent/acp_agent_paths.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace zarn::test {

namespace {

using common::json::Value;
using edge::acp::AcpAgent;

// Looks at the raw bytes: on Linux a path is a plain byte string with no promised encoding, so it
// has to be tested before it goes into JSON.
bool is_utf8(std::filesystem::path const& path)
{
    auto const& bytes = path.native();
    return common::text::is_valid_utf8(bytes);
}

// Declares file reading, file writing and the terminal as not offered, so an agent that honours
// the capabilities does not send this client such requests.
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

// Sends "initialize" and returns its result. Out of line: g++ 12, inlining the awaited frames into
// the launcher, reports a false -Wmismatched-new-delete.
[[gnu::noinline]] boost::asio::awaitable<std::expected<Value, std::string>> initialize_agent(
    edge::acp::AcpConnection& connection, std::chrono::milliseconds timeout)
{
    auto calling = edge::acp::acp_call(connection, std::string(edge::acp::method::initialize), initialize_params());
    auto bounded = co_await common::async::with_timeout(timeout, std::move(calling));
    // The result has two layers. The outer one is empty when the time ran out, the inner one holds
    // the call's own error, so `*bounded` may be looked at only after this test and `**bounded`
    // only after the next.
    if (!bounded)
        co_return std::unexpected(std::string("initialize: timed out"));
    if (!*bounded)
        co_return std::unexpected("initialize: " + bounded->error());
    co_return std::move(**bounded);
}

// Follows `path` one member at a time and judges the value it ends on. With
// {"agentCapabilities":{"loadSession":true}} the path agentCapabilities, loadSession gives true; a
// missing member gives false, so whatever the agent leaves out counts as unsupported.
bool flag_at(Value const& object, std::initializer_list<char const*> path)
{
    Value const* at = &object;
    for (auto const* name : path) {
        // Tested before each lookup, so that a null or a number in the middle of the path ends as
        // false.
        if (!at->is_object())
            return false;
        auto member = at->find(name);
        if (member == at->end())
            return false;
        // Points into the caller's value without copying it, so `object` must stay alive and
        // unchanged during the walk.
        at = &*member;
    }
    // A capability object ({} for "close") counts as present; a boolean as itself.
    return at->is_object() || (at->is_boolean() && at->get<bool>());
}

// The agent's answer to "initialize", read into the agent.
void read_initialize_result(AcpAgent& agent, Value const& result)
{
    auto methods = result.find("authMethods");
    if (methods != result.end() && methods->is_array()) {
        for (auto const& method : *methods) {
            // A method without a string id is skipped and the rest are still read; the ids keep
            // the order of the answer.
            auto id = method.find("id");
            if (id != method.end() && id->is_string())
                agent.login_methods.push_back(id->get<std::string>());
        }
    }
    agent.supports_load_session = flag_at(result, { "agentCapabilities", "loadSession" });
    agent.supports_close_session = flag_at(result, { "agentCapabilities", "sessionCapabilities", "close" });
    agent.prompt_capabilities.image = flag_at(result, { "agentCapabilities", "promptCapabilities", "image" });
    agent.prompt_capabilities.audio = flag_at(result, { "agentCapabilities", "promptCapabilities", "audio" });
    agent.prompt_capabilities.embedded_context
        = flag_at(result, { "agentCapabilities", "promptCapabilities", "embeddedContext" });
    auto info = result.find("agentInfo");
    // An adapter text already set in the launch wins over the agent's own. Otherwise name and
    // version must both be strings: "demo" and "1.2.0" become "demo 1.2.0", and with either one
    // missing the adapter stays unset.
    if (!agent.launch.adapter && info != result.end() && info->is_object()) {
        auto name = info->find("name");
        auto version = info->find("version");
        if (name != info->end() && name->is_string() && version != info->end() && version->is_string())
            agent.launch.adapter = name->get<std::string>() + " " + version->get<std::string>();
    }
}

// Keeps the agent's last standard-error line until the stream ends.
boost::asio::awaitable<void> read_diagnostics(
    boost::asio::posix::stream_descriptor stream, std::weak_ptr<AcpAgent> weak, std::size_t max_bytes)
{
    // Lives across reads, because a line may arrive in several pieces.
    std::string line;
    std::array<char, 4096> buffer {};
    for (;;) {
        boost::system::error_code error;
        auto const read = co_await stream.async_read_some(
            boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, error));
        // End of stream arrives here as an error code too; redirect_error keeps it from being
        // thrown, so the coroutine simply finishes.
        if (error)
            co_return;
        for (std::size_t i = 0; i < read; ++i) {
            if (buffer[i] != '\n') {
                // A line longer than the kept part is cut here already, so a chatty agent costs nothing.
                if (line.size() < max_bytes + 4)
                    line.push_back(buffer[i]);
                // Reached for kept and dropped bytes alike. With max_bytes at 100 the line grows
                // to 104 bytes, and the rest is passed over up to the line feed.
                continue;
            }
            // Locked only while a line is recorded, so this detached reader does not keep the
            // agent alive while it waits for input. Once the agent is gone the loop ends.
            auto agent = weak.lock();
            if (!agent)
                co_return;
            // A blank line is not recorded, so the text before it stays the latest one.
            if (!line.empty())
                edge::acp::record_agent_stderr_line(*agent, line, max_bytes);
            line.clear();
        }
    }
}

// Writes each table under its own lock. The first lock's result is scoped to the `if` block and is
// gone before the second lock is requested, so the two are not held together. Writing by id
// replaces an entry that already has the same id.
[[gnu::noinline]] boost::asio::awaitable<void> register_agent(
    edge::acp::AgentServices& services, std::shared_ptr<AcpAgent> agent, bool is_running)
{
    if (is_running) {
        auto registry = co_await services.running_agents.lock.lock();
        services.running_agents.agents[agent->id] = agent;
    }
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
    // Refers into `options`, which was taken by value and so lives in the coroutine frame across
    // every co_await. `runtime` and `services` are plain references: the caller must keep both
    // alive until the launch has finished.
    auto const& launch = options.launch;
    if (!is_utf8(launch.cwd))
        co_return std::unexpected(
            "agent working directory is not valid UTF-8: " + common::files::path_text(launch.cwd));
    if (launch.profile && !is_utf8(launch.profile->directory))
        co_return std::unexpected(
            "agent profile directory is not valid UTF-8: " + common::files::path_text(launch.profile->directory));

    common::process::SpawnOptions spawn_options;
    spawn_options.program = launch.command;
    spawn_options.arguments = launch.args;
    spawn_options.working_folder = launch.cwd;
    for (auto const& [name, value] : launch.environment)
        spawn_options.environment_additions.emplace_back(name, value);
    // Stdin and stdout carry the ACP messages and stderr feeds read_diagnostics; the check after
    // the streams are taken refuses a launch that lacks one of them.
    spawn_options.stdin_mode = common::process::Stdio::Pipe;
    spawn_options.stdout_mode = common::process::Stdio::Pipe;
    spawn_options.stderr_mode = common::process::Stdio::Pipe;
    auto tree = platform::contain_process_tree(spawn_options, runtime.executor(), runtime.blocking_executor());
    if (!tree)
        co_return std::unexpected(std::move(tree).error());
    auto child_stdin = common::process::take_stdin_stream((*tree)->child(), runtime.executor());
    auto child_stdout = common::process::take_stdout_stream((*tree)->child(), runtime.executor());
    auto child_stderr = common::process::take_stderr_stream((*tree)->child(), runtime.executor());
    if (!child_stdin || !child_stdout || !child_stderr)
        co_return std::unexpected(std::string("agent streams: not piped"));

    auto agent = std::make_shared<AcpAgent>();
    agent->id = options.agent_id;
    agent->name = options.name.empty() ? options.agent_id : options.name;
    agent->generation = options.generation;
    agent->started_at = std::chrono::steady_clock::now();
    agent->launch = launch;
    agent->environment = services.session_environment(runtime.executor(), runtime.blocking_executor());
    agent->process_id = (*tree)->process_id();
    // Process id 4711 gives "test-4711"; without an id the text is "test-0".
    agent->instance = "test-" + std::to_string(agent->process_id.value_or(0));
    // Opened before the connection, so a journal that cannot be opened ends the launch before any
    // message is sent.
    if (options.journals) {
        auto journal = edge::acp::open_turn_journal(*options.journals, options.data_folder / "acp-turns");
        if (!journal)
            co_return std::unexpected(std::move(journal).error());
        agent->journal = std::move(*journal);
    }
    auto handler = options.handler;
    std::shared_ptr<edge::acp::AgentClientHandler> client_handler;
    if (!handler) {
        auto permissions = options.permissions ? options.permissions
                                               : edge::acp::PermissionReceiver(edge::acp::receive_permission_request);
        client_handler = std::make_shared<edge::acp::AgentClientHandler>(std::move(permissions));
        // Bound before the connection receives the handler, so no message can reach it while it
        // has no agent.
        client_handler->bind(agent);
        handler = client_handler;
    }
    agent->connection = edge::acp::AcpConnection::open(
        runtime, std::move(*child_stdin), std::move(*child_stdout), handler, options.connection);
    // The tree moves into the agent, so `tree` must not be used below; the process id and the
    // three streams were taken from it earlier.
    agent->process = std::move(*tree);
    // Started before the handshake, so that what the agent prints while starting is drained; a
    // full stderr pipe would block the child and with it the answer to "initialize".
    common::async::spawn(runtime.executor(),
        read_diagnostics(std::move(*child_stderr), agent, agent->environment.limits.diagnostic_line_bytes))
        .detach();

    // Without the handshake the capabilities, login methods and adapter stay as they were set up,
    // and the agent is registered all the same.
    if (options.sends_initialize) {
        auto initializing = initialize_agent(*agent->connection, options.initialize_timeout);
        auto result = co_await std::move(initializing);
        if (!result)
            co_return std::unexpected(std::move(result).error());
        read_initialize_result(*agent, *result);
    }

    // Kept last, so that whoever finds the agent in the tables sees its connection, process and
    // capabilities already filled in.
    auto registering = register_agent(services, agent, options.is_running);
    co_await std::move(registering);
    co_return agent;
}
#pragma GCC diagnostic pop

// Only describes the launch: nothing is started or checked here. The script path is built from the
// source folder fixed at build time, so `cwd` can be any folder the test likes.
edge::acp::AgentLaunch example_agent_launch(std::filesystem::path const& cwd)
{
    edge::acp::AgentLaunch launch;
    launch.command = "node";
    launch.args = { (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "acp_agent" / "example_agent.mjs").string() };
    launch.cwd = cwd;
    // Tells the script through its environment where the installed modules are, independent of
    // `cwd`.
    launch.environment["ZARN_ACP_AGENT_MODULES"]
        = (std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules").string();
    return launch;
}

edge::acp::AgentLaunch scenario_agent_launch(
    std::filesystem::path const& cwd, std::filesystem::path const& scenario, std::filesystem::path const& transcript)
{
    edge::acp::AgentLaunch launch;
    launch.command = "node";
    launch.args = { (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "acp_agent" / "scenario_agent.mjs").string() };
    launch.cwd = cwd;
    launch.environment["ZARN_ACP_AGENT_MODULES"]
        = (std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules").string();
    // An empty path leaves the variable out of the launch altogether instead of setting it to an
    // empty text; the transcript below is treated the same way.
    if (!scenario.empty())
        launch.environment["ZARN_ACP_SCENARIO"] = scenario.string();
    if (!transcript.empty())
        launch.environment["ZARN_ACP_TRANSCRIPT"] = transcript.string();
    return launch;
}

edge::acp::AgentLaunch scripted_agent_launch(std::string const& mode, std::filesystem::path const& cwd)
{
    edge::acp::AgentLaunch launch;
    // Debian's interpreter itself: a version manager's shim on the search path would start helper
    // processes of its own inside the agent's process group.
    launch.command = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The script comes first and `mode` follows as its single argument.
    launch.args = { scripted_acp_agent_path().string(), mode };
    launch.cwd = cwd;
    return launch;
}

}
