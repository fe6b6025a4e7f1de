/*
 * Gives a conversation its agent session, either by asking the agent for a new one or by loading
 * the one a retained dossier describes. restore_session runs the whole opening: obtain_session
 * chooses the way, and publish_outcome hands the result to those waiting on the table entry. The
 * table's lock is not held throughout, so steps that store or publish take it again and check that
 * the entry is still theirs. Restored sessions start as Restoring, and open_session turns them
 * Ready or Failed; open_session_exclusive does the same for one caller at a time.
 */
#include "edge-core/acp/agent/session_opener.h"

#include "common/async/timeout.h"
#include "common/files/path_text.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"
#include "edge-core/acp/agent/blocking_step.h"
#include "edge-core/acp/agent/dossier_retention.h"
#include "edge-core/acp/agent/session_close.h"
#include "edge-core/acp/agent/session_settings.h"
#include "edge-core/acp/agent/stale_agent_stop.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_mcp_server.h"
#include "edge-core/acp/proto/acp_methods.h"
#include "edge-core/acp/record/session_context.h"

#include <fmt/format.h>

#include <climits>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

auto& opening_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::agent::opening");
    return log;
}

auto& restore_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::agent::restore");
    return log;
}

constexpr std::string_view claude_adapter = "@agentclientprotocol/claude-agent-acp";

using OpenOutcome = std::expected<std::shared_ptr<OpenedSession>, std::string>;

// Publishes "session opener stopped before completion" when the opener ends without an outcome.
class SessionOpenerGuard {
public:
    explicit SessionOpenerGuard(std::shared_ptr<AgentSession> session)
        : session_(std::move(session))
    {
    }
    SessionOpenerGuard(SessionOpenerGuard const&) = delete;
    SessionOpenerGuard& operator=(SessionOpenerGuard const&) = delete;
    // Runs on each exit of restore_session, also after publish_outcome has published, so it relies
    // on a first outcome standing against later ones. An exception leaving here would end the
    // process, hence the catch.
    ~SessionOpenerGuard() noexcept
    {
        try {
            publish_opening_outcome(*session_, std::string("session opener stopped before completion"));
        } catch (...) {
            // Publishing copies a text; nothing useful is left to do when even that fails.
        }
    }

private:
    std::shared_ptr<AgentSession> session_;
};

// The path ends up as a JSON string, which must be UTF-8, while a file name may hold other bytes;
// the error text therefore goes through path_text instead of the raw bytes. plan_new_session uses
// the result as a check, load_session sends it.
std::expected<std::string, std::string> path_as_text(std::filesystem::path const& path)
{
    if (!common::text::is_valid_utf8(path.native()))
        return std::unexpected(
            "acp_session_cwd_invalid: the working directory is not valid UTF-8: " + common::files::path_text(path));
    return path.native();
}

Value directories_json(std::vector<std::filesystem::path> const& paths)
{
    Value array = Value::array();
    for (auto const& path : paths)
        array.push_back(path.native());
    return array;
}

// What a new session needs before the agent is asked: checked paths, roots and MCP servers.
struct NewSessionPlan {
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> additional;
    std::vector<DossierIdentity> roots;
    std::vector<McpServer> mcp_servers;
};

// Runs on the blocking executor before anything is sent to the agent, so the first failing check
// can end the opening with nothing to undo.
std::expected<NewSessionPlan, std::string> plan_new_session(AcpAgent const& agent, SessionOpenParams const& params)
{
    NewSessionPlan plan;
    if (params.cwd) {
        auto resolved = resolve_session_directory(*params.cwd, "cwd");
        if (!resolved)
            return std::unexpected(std::move(resolved).error());
        plan.cwd = std::move(*resolved);
    } else {
        plan.cwd = agent.launch.cwd;
    }
    if (auto text = path_as_text(plan.cwd); !text)
        return std::unexpected(std::move(text).error());
    if (auto checked = check_profile_directory(agent, plan.cwd); !checked)
        return std::unexpected(std::move(checked).error());
    auto additional = resolve_additional_directories(params.additional_directories);
    if (!additional)
        return std::unexpected(std::move(additional).error());
    plan.additional = std::move(*additional);
    auto roots = session_roots(plan.cwd, plan.additional);
    if (!roots)
        return std::unexpected(std::move(roots).error());
    plan.roots = std::move(*roots);
    auto servers = deserialize_mcp_servers(params.mcp_servers);
    if (!servers)
        return std::unexpected(std::move(servers).error());
    plan.mcp_servers = std::move(*servers);
    return plan;
}

boost::asio::awaitable<OpenOutcome> open_new_session(std::shared_ptr<AcpAgent> agent, SessionOpenParams params)
{
    auto planning = [agent, params] { return plan_new_session(*agent, params); };
    auto plan = co_await blocking_step(
        agent->environment.blocking_executor, "check session directories", std::move(planning));
    if (!plan)
        co_return std::unexpected(std::move(plan).error());
    for (auto const& server : plan->mcp_servers) {
        // The command name only: arguments and environment may carry secrets.
        if (auto const* stdio = std::get_if<McpServerStdio>(&server))
            ZARN_LOG_INFO(opening_log(), "acp: '{}' passes the stdio MCP server command {} to the agent", agent->name,
                std::filesystem::path(stdio->command).filename().native());
    }
    // At most one of the two is set: the briefing is kept on the session and is not part of the
    // request, the system prompt goes out with it.
    auto [briefing, system_prompt] = place_owner_instructions(*agent, owner_instructions_text(params.instructions));

    Value request = Value::object();
    request["cwd"] = plan->cwd.native();
    if (!plan->additional.empty())
        request["additionalDirectories"] = directories_json(plan->additional);
    acp_mcp_servers_field_to_json(request, "mcpServers", plan->mcp_servers);
    if (system_prompt)
        request["_meta"] = system_prompt_meta(*system_prompt);

    auto calling = acp_call(*agent->connection, std::string(method::session_new), std::move(request));
    auto bounded
        = co_await common::async::with_timeout(agent->environment.timings.session_open_wait, std::move(calling));
    if (!bounded) {
        // After a timeout the agent may still create a session whose id nobody here learned, so
        // close_session could not name it; the agent is stopped instead. load_session knows its id
        // and leaves the agent running when its wait ends.
        auto failure = with_agent_diagnostics("session/new timed out; ACP agent stopped", *agent);
        auto retiring = stop_stale_agent(agent->id, agent, failure);
        co_await std::move(retiring);
        co_return std::unexpected(std::move(failure));
    }
    if (!*bounded)
        co_return std::unexpected(
            with_agent_diagnostics(acp_error_with_auth_hint(bounded->error(), agent->login_methods), *agent));
    Value const& answer = **bounded;
    auto id = answer.is_object() ? answer.find("sessionId") : answer.end();
    if (!answer.is_object() || id == answer.end() || !id->is_string())
        co_return std::unexpected(std::string("session/new answered without a session id"));
    std::string const session_id = id->get<std::string>();
    auto usage = validate_session_id(session_id, agent->agent_info());
    if (!usage)
        co_return std::unexpected(std::move(usage).error());

    SessionConfig config;
    if (auto options = answer.find("configOptions"); options != answer.end() && !options->is_null())
        config.config_options = *options;
    if (auto modes = answer.find("modes"); modes != answer.end() && !modes->is_null())
        config.modes = *modes;
    // The record must exist before session_config_snapshot below reads it by id; value_or covers
    // the case that it gives none.
    register_session_record(*agent, session_id, session_directories(plan->cwd, plan->additional), config, *usage);

    auto session = std::make_shared<OpenedSession>();
    session->id = session_id;
    session->opened = DossierOpened { plan->cwd, plan->additional, plan->mcp_servers };
    session->roots = std::move(plan->roots);
    session->system_prompt = std::move(system_prompt);
    session->set_briefing(std::move(briefing));
    Applied applied;
    read_session_modes_and_options(applied, session_config_snapshot(*agent, session_id).value_or(SessionConfig {}));
    session->set_applied(std::move(applied));
    session->set_restore_state(RestoreState::ready());
    co_return session;
}

// Checks of a restore that need no lock of the table: the id, the instance, the directories and
// the profile; then the dossier brought up to this agent process.
std::expected<Dossier, std::string> check_restore(AcpAgent const& agent, Dossier dossier)
{
    if (dossier.id.empty() || dossier.id.size() > 256)
        return std::unexpected(std::string("acp_session_context_invalid: invalid native session id"));
    // Each way out of this branch refuses the restore: a dossier goes on only when the agent can
    // load sessions and the dossier carries this agent's instance. The prior process id just picks
    // the text: 0 or 2147483648 is called invalid, 4711 gets the retirement text.
    if (!agent.supports_load_session || !dossier.instance || *dossier.instance != agent.instance) {
        if (dossier.process_id == 0 || dossier.process_id > static_cast<std::uint32_t>(INT32_MAX))
            return std::unexpected(std::string("acp_session_context_invalid: invalid prior process id"));
        return std::unexpected(std::string("acp_session_restore_failed: this platform cannot verify retirement of the "
                                           "previous ACP process tree; no prompt sent"));
    }
    if (auto checked = check_project_directories(dossier.opened, dossier.roots); !checked)
        return std::unexpected(std::move(checked).error());
    if (auto checked = check_profile_directory(agent, dossier.opened.cwd); !checked)
        return std::unexpected(std::move(checked).error());
    // The sign is tested before the cast, as -1 would turn into 4294967295 in the dossier.
    if (!agent.process_id || *agent.process_id <= 0)
        return std::unexpected(std::string("acp_session_context_invalid: missing agent process id"));
    dossier.process_id = static_cast<std::uint32_t>(*agent.process_id);
    dossier.instance = agent.instance;
    dossier.adapter_version = agent_adapter_version(agent);
    return dossier;
}

// Checks the dossier off the table's lock, stores the updated one under it, then loads the session
// with the lock released. An error is returned for what fails before the session exists; after
// that the caller gets a session, whose restore state tells how the load went.
boost::asio::awaitable<OpenOutcome> restore_from_dossier(
    std::shared_ptr<AcpAgent> agent, std::string key, std::shared_ptr<AgentSession> entry, Dossier retained)
{
    auto checking = [agent, retained = std::move(retained)] { return check_restore(*agent, retained); };
    auto dossier = co_await blocking_step(agent->environment.blocking_executor, "check restore", std::move(checking));
    if (!dossier)
        co_return std::unexpected(std::move(dossier).error());
    {
        auto table = co_await agent->sessions.lock.lock();
        auto found = agent->sessions.entries.find(key);
        // Comparing the pointer, not just the key, matters: the conversation may have been closed
        // and opened anew meanwhile, and the key then leads to another opener's entry.
        if (found == agent->sessions.entries.end() || found->second != entry)
            co_return std::unexpected(std::string("session closed while it was opening"));
        // Stored while the lock is held, because close_conversation releases the journal under the
        // same lock; outside it, a close in between would be undone by this write.
        auto retain = [agent, key, updated = *dossier] { return retain_session_context(*agent, key, updated); };
        auto retained_now
            = co_await blocking_step(agent->environment.blocking_executor, "retain dossier", std::move(retain));
        if (!retained_now)
            co_return std::unexpected(std::move(retained_now).error());
    }

    auto session = std::make_shared<OpenedSession>();
    session->id = dossier->id;
    session->opened = dossier->opened;
    session->roots = dossier->roots;
    session->system_prompt = dossier->system_prompt;
    session->set_briefing(dossier->briefing);
    session->set_applied(dossier->applied);
    // open_session loads a session just in this state; as Ready it would be taken for open without
    // asking the agent.
    session->set_restore_state(RestoreState::restoring());
    // Registered before the load so that load_session finds the dossier's config as the fallback
    // for fields the agent's answer leaves out.
    register_session_record(*agent, session->id, session_directories(dossier->opened.cwd, dossier->opened.additional),
        dossier->config, std::nullopt);

    auto loading = open_session(agent, session);
    auto loaded = co_await std::move(loading);
    if (!loaded)
        ZARN_LOG_WARN(restore_log(), "acp: restoration retained in blocked state: {}", loaded.error());
    co_return session;
}

// A retained dossier wins even when the open is explicit, and params are then not used.
boost::asio::awaitable<OpenOutcome> obtain_session(std::shared_ptr<AcpAgent> agent, std::string key,
    SessionOpenParams params, bool is_explicit, std::shared_ptr<AgentSession> entry)
{
    auto load = [agent, key, is_explicit] { return load_session_dossier(*agent, key, is_explicit); };
    auto loaded = co_await blocking_step(agent->environment.blocking_executor, "read dossier", std::move(load));
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());
    if (*loaded) {
        auto restoring = restore_from_dossier(agent, key, entry, std::move(**loaded));
        co_return co_await std::move(restoring);
    }
    if (!is_explicit)
        co_return std::unexpected(
            std::string("acp_session_context_lost: conversation has no retained dossier; "
                        "explicitly open it with its instructions and settings before prompting"));
    auto opening = open_new_session(agent, std::move(params));
    co_return co_await std::move(opening);
}

// Retaining and publishing happen under one hold of the lock, so close_conversation comes either
// before both, and the entry is gone here, or after both, and finds a session to close. Published
// outside the lock, a close in between would find none and leave the session open on the agent.
boost::asio::awaitable<void> publish_outcome(
    std::shared_ptr<AcpAgent> agent, std::string key, std::shared_ptr<AgentSession> entry, OpenOutcome outcome)
{
    {
        auto table = co_await agent->sessions.lock.lock();
        auto found = agent->sessions.entries.find(key);
        if (found != agent->sessions.entries.end() && found->second == entry) {
            if (!outcome) {
                publish_opening_outcome(*entry, std::move(outcome).error());
                co_return;
            }
            auto session = *outcome;
            if (session->restore_state().kind != RestoreKind::Failed) {
                auto retain = [agent, key, session] { return retain_session_dossier(*agent, key, *session); };
                auto retained
                    = co_await blocking_step(agent->environment.blocking_executor, "retain dossier", std::move(retain));
                // A session that could not be retained is still published, but as Failed, so
                // open_session refuses it with the journal's text.
                if (!retained)
                    session->set_restore_state(RestoreState::failed(std::move(retained).error()));
            }
            publish_opening_outcome(*entry, std::move(session));
            co_return;
        }
    }
    // The entry is gone or replaced, and close_conversation found no session to close, so the one
    // just obtained is closed here, with the lock let go for the exchange.
    if (outcome) {
        auto closing = close_session(agent, *outcome);
        auto closed = co_await std::move(closing);
        if (!closed) {
            ZARN_LOG_WARN(opening_log(), "acp: closing retired session failed: {}", closed.error());
            // If the close fails, nobody is left to use or close the session on the agent, so the
            // whole agent is stopped.
            auto retiring = stop_stale_agent(agent->id, agent, closed.error());
            co_await std::move(retiring);
        }
    }
    // Also reached when the opening itself failed; its own text is then dropped in favour of this
    // one.
    publish_opening_outcome(*entry, std::string("session closed while it was opening"));
}

}

// Without a launch profile any directory passes. With a profile but no check function installed
// the answer is a failure, so a missing check cannot pass for a successful one.
std::expected<void, std::string> check_profile_directory(AcpAgent const& agent, std::filesystem::path const& cwd)
{
    if (!agent.launch.profile)
        return {};
    auto const& check = agent.environment.check_profile_directory;
    if (!check)
        return std::unexpected(std::string(profile_check_unavailable_text));
    return check(agent.launch.profile->provider, agent.launch.profile->directory, cwd);
}

// Gives nothing for absent or blank instructions, so that no bare heading reaches the agent. For
// example "  Be brief. " becomes the heading line, a line break and "Be brief.".
std::optional<std::string> owner_instructions_text(std::optional<std::string> const& instructions)
{
    if (!instructions)
        return std::nullopt;
    auto const trimmed = common::text::trim_unicode_white_space(*instructions);
    if (trimmed.empty())
        return std::nullopt;
    return "[Instructions from your owner]\n" + std::string(trimmed);
}

std::pair<std::optional<std::string>, std::optional<std::string>> place_owner_instructions(
    AcpAgent const& agent, std::optional<std::string> owner_text)
{
    auto const& info = agent.agent_info();
    // Compares the agent info up to its first space. Without a space find gives npos and substr
    // takes the whole text; a longer name that merely begins with the adapter's does not match.
    bool const is_claude = info && std::string_view(*info).substr(0, info->find(' ')) == claude_adapter;
    if (is_claude)
        return { std::nullopt, std::move(owner_text) };
    return { std::move(owner_text), std::nullopt };
}

// Sent with both session/new and session/load, as a nested object: the text x gives
// {"systemPrompt":{"append":"x"}}.
Value system_prompt_meta(std::string const& text)
{
    Value append = Value::object();
    append["append"] = text;
    Value meta = Value::object();
    meta["systemPrompt"] = std::move(append);
    return meta;
}

// Merges field by field, the answer winning over the cached config. If the answer holds modes but
// no configOptions, or a null there, modes is replaced and the cached options stay; a non-object
// answer returns the cache unchanged.
SessionConfig session_config_from_answer(Value const& answer, std::optional<SessionConfig> const& cached)
{
    SessionConfig config = cached.value_or(SessionConfig {});
    if (answer.is_object()) {
        if (auto options = answer.find("configOptions"); options != answer.end() && !options->is_null())
            config.config_options = *options;
        if (auto modes = answer.find("modes"); modes != answer.end() && !modes->is_null())
            config.modes = *modes;
    }
    return config;
}

namespace {

// The load of a Restoring session: steps that fail give the text T of the caller's wrapping.
boost::asio::awaitable<std::expected<void, std::string>> load_session(
    std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session)
{
    // check_restore made these checks for a session out of a dossier, but open_session can also be
    // reached through open_session_exclusive, so they are made for each load.
    auto checking = [agent, session]() -> std::expected<void, std::string> {
        if (auto checked = check_project_directories(session->opened, session->roots); !checked)
            return checked;
        return check_profile_directory(*agent, session->opened.cwd);
    };
    auto checked = co_await blocking_step(
        agent->environment.blocking_executor, "check session directories", std::move(checking));
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    if (!agent->supports_load_session)
        co_return std::unexpected(
            std::string("agent does not support session/load; conversation context is unavailable"));
    auto cwd = path_as_text(session->opened.cwd);
    if (!cwd)
        co_return std::unexpected(std::move(cwd).error());

    Value params = Value::object();
    acp_mcp_servers_field_to_json(params, "mcpServers", session->opened.mcp_servers);
    params["cwd"] = *cwd;
    if (!session->opened.additional.empty())
        params["additionalDirectories"] = directories_json(session->opened.additional);
    params["sessionId"] = session->id;
    if (session->system_prompt)
        params["_meta"] = system_prompt_meta(*session->system_prompt);

    auto calling = acp_call(*agent->connection, std::string(method::session_load), std::move(params));
    auto bounded
        = co_await common::async::with_timeout(agent->environment.timings.session_open_wait, std::move(calling));
    if (!bounded)
        co_return std::unexpected(with_agent_diagnostics("session/load timed out", *agent));
    if (!*bounded)
        co_return std::unexpected(with_agent_diagnostics(bounded->error(), *agent));
    auto usage = validate_session_id(session->id, agent->agent_info());
    if (!usage)
        co_return std::unexpected(std::move(usage).error());
    auto config = session_config_from_answer(**bounded, session_config_snapshot(*agent, session->id));
    register_session_record(*agent, session->id, session_directories(session->opened.cwd, session->opened.additional),
        std::move(config), std::move(*usage));

    // Changes are collected and recorded after the whole replay: if one fails, the session keeps
    // its former applied settings. What is recorded is the change apply_session_settings returns,
    // not the one asked for.
    std::vector<SettingChange> confirmed;
    for (auto& change : settings_replay_list(session->applied())) {
        std::string const name = setting_name(change);
        auto applying = apply_session_settings(agent, session->id, std::move(change));
        auto applied = co_await std::move(applying);
        if (!applied)
            co_return std::unexpected(fmt::format("could not restore {}: {}", name, applied.error()));
        confirmed.push_back(std::move(*applied));
    }
    Applied applied = session->applied();
    for (auto const& change : confirmed)
        applied_record_setting(applied, change);
    session->set_applied(std::move(applied));
    co_return std::expected<void, std::string> {};
}

}

boost::asio::awaitable<std::expected<void, std::string>> open_session(
    std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session)
{
    // The mark stays when the load below is abandoned before it ends.
    auto const found = session->begin_load(
        "acp_session_restore_failed: restoration did not complete; close and explicitly reopen the conversation");
    // Besides Restoring, a session can be Ready, which counts as success, or Failed, which repeats
    // the stored text without another attempt. A caller arriving during a load would meet the mark
    // set above, so open_session_exclusive holds the lock around this call.
    if (found.kind != RestoreKind::Restoring) {
        if (found.kind == RestoreKind::Failed)
            co_return std::unexpected(found.failure);
        session->touch();
        co_return std::expected<void, std::string> {};
    }
    auto loading = load_session(agent, session);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
        auto failure = fmt::format(
            "acp_session_restore_failed: {}; no prompt sent; close and explicitly reopen the conversation to recover",
            loaded.error());
        session->set_restore_state(RestoreState::failed(failure));
        co_return std::unexpected(std::move(failure));
    }
    session->set_restore_state(RestoreState::ready());
    session->touch();
    ZARN_LOG_INFO(opening_log(), "acp: '{}' resumed session {}", agent->name, session->id);
    co_return std::expected<void, std::string> {};
}

// The guard is created before the first wait, so that waiters get an outcome even when the
// coroutine throws or is destroyed midway. The permit is given back after publishing, so this
// opening counts against the semaphore until its outcome is out.
boost::asio::awaitable<void> restore_session(std::shared_ptr<AcpAgent> agent, std::string key, SessionOpenParams params,
    bool is_explicit, common::async::Semaphore::Permit opening_permit, std::shared_ptr<AgentSession> session)
{
    SessionOpenerGuard guard(session);
    auto obtaining = obtain_session(agent, key, std::move(params), is_explicit, session);
    auto outcome = co_await std::move(obtaining);
    auto publishing = publish_outcome(agent, key, session, std::move(outcome));
    co_await std::move(publishing);
    opening_permit.release();
}

// An empty pointer is no error: it says that no session is at hand, since the conversation is
// still opening, its dossier is unreadable or missing, or the agent cannot restore it.
boost::asio::awaitable<std::expected<std::shared_ptr<OpenedSession>, std::string>> session_for_settings(
    std::shared_ptr<AcpAgent> agent, std::string conversation)
{
    {
        auto table = co_await agent->sessions.lock.lock();
        if (auto found = agent->sessions.entries.find(conversation); found != agent->sessions.entries.end())
            co_return session_record_arc(*found->second);
    }
    auto load = [agent, conversation] { return load_session_dossier(*agent, conversation, false); };
    auto loaded = co_await blocking_step(agent->environment.blocking_executor, "read dossier", std::move(load));
    if (!loaded) {
        ZARN_LOG_WARN(restore_log(), "acp[{}]: conversation {}: {}", agent->id, conversation, loaded.error());
        co_return std::shared_ptr<OpenedSession> {};
    }
    auto const& dossier = *loaded;
    // The same conditions as in check_restore, tested first so that ensure_session does not start
    // a restore bound to fail.
    if (!dossier || !agent->supports_load_session || !dossier->instance || *dossier->instance != agent->instance)
        co_return std::shared_ptr<OpenedSession> {};
    auto ensuring = ensure_session(agent, conversation, SessionOpenParams {}, false);
    co_return co_await std::move(ensuring);
}

// Has three results: a guard the caller holds for as long as it needs the session to itself, an
// empty optional when a Ready session is in use by another holder, or the error of the open.
boost::asio::awaitable<std::expected<std::optional<common::async::OwnedAsyncGuard>, std::string>>
open_session_exclusive(std::shared_ptr<AcpAgent> agent, std::shared_ptr<OpenedSession> session)
{
    // try_lock is a probe: a free lock is given back at once and taken for good below. When it is
    // held and the session is Ready, the caller is let through without a guard; when it is held
    // and the session is not Ready, the wait below lasts until the other holder is done, and
    // open_session then judges the state it left.
    if (auto free = session->opening_lock->try_lock()) {
        free->unlock();
    } else if (session->restore_state().kind == RestoreKind::Ready) {
        co_return std::optional<common::async::OwnedAsyncGuard> {};
    }
    auto locking = common::async::lock_owned(session->opening_lock);
    auto guard = co_await std::move(locking);
    auto opening = open_session(agent, session);
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    co_return std::optional<common::async::OwnedAsyncGuard>(std::move(guard));
}

}
