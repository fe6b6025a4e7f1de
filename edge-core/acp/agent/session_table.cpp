/*
 * Gives a conversation its opened session, starting the opening if the table has no entry for its
 * key. ensure_session checks and fills the table under its lock, starts restore_session as a
 * separate task, then waits on the entry's state without the lock, so callers for the same key
 * share one opener. When the table is full, make_room first saves an unused session's dossier and
 * drops its entry. A failed opening removes its entry, which lets a later call start afresh.
 */
#include "edge-core/acp/agent/session_table.h"

#include "common/async/join_handle.h"
#include "common/logging/logging.h"
#include "edge-core/acp/agent/blocking_step.h"
#include "edge-core/acp/agent/dossier_retention.h"
#include "edge-core/acp/agent/session_opener.h"
#include "edge-core/acp/record/session_context.h"

#include <fmt/format.h>

namespace zarn::edge::acp {

namespace {

auto& sessions_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::agent::sessions");
    return log;
}

constexpr char const* context_lost_text = "acp_session_context_lost: conversation has no retained dossier; explicitly "
                                          "open it with its instructions and settings before prompting";

// Under the table's lock: the released session with the earliest activity, retained and removed.
boost::asio::awaitable<std::expected<void, std::string>> make_room(
    std::shared_ptr<AcpAgent> const& agent, SessionTable& table)
{
    // The caller keeps the table locked through the blocking step below, so no one can pick up the
    // chosen entry while its dossier is being written.
    std::string chosen_key;
    std::shared_ptr<OpenedSession> chosen;
    std::chrono::steady_clock::time_point earliest {};
    for (auto const& [key, entry] : table.entries) {
        // Only the table holds the entry; only the entry's state (and the copy taken here) holds
        // its session: no waiter, turn, opener or settings change uses them.
        if (entry.use_count() != 1)
            continue;
        auto opened = session_record_arc(*entry);
        if (!opened || opened.use_count() != 2)
            continue;
        // A session in another state keeps its place however long it has been idle.
        if (opened->restore_state().kind != RestoreKind::Restoring)
            continue;
        auto const activity = opened->last_activity();
        // The comparison is strict, so among equal times the first one met stays: activities 50,
        // 30, 30 choose the second entry.
        if (!chosen || activity < earliest) {
            chosen_key = key;
            chosen = opened;
            earliest = activity;
        }
    }
    // Nothing is closed by force: when all entries are in use or not Restoring, the new
    // conversation is refused.
    if (!chosen)
        co_return std::unexpected(std::string("ACP session capacity exceeded; close an idle conversation"));

    // The lambda holds its own shares, which keep the agent and session alive on the blocking
    // pool.
    auto retain = [agent, chosen_key, chosen] { return retain_session_dossier(*agent, chosen_key, *chosen); };
    auto retained = co_await blocking_step(agent->environment.blocking_executor, "retain dossier", std::move(retain));
    // Saving comes before removal, so a failed write leaves the table and the session record as
    // they were.
    if (!retained)
        co_return std::unexpected(std::move(retained).error());

    session_table_remove(table, chosen_key);
    forget_session_record(*agent, chosen->id);
    ZARN_LOG_INFO(sessions_log(),
        "acp: '{}' gave the place of released session {} up to a new conversation (it will be restored from its "
        "dossier on its next turn)",
        agent->name, chosen->id);
    co_return std::expected<void, std::string> {};
}

}

// A failed retirement takes precedence over the status text; with neither, the result is an empty
// string.
std::string acp_agent_status_error(AgentTableEntry const& entry)
{
    if (entry.retiring && entry.retiring->failure)
        return fmt::format(
            "acp_agent_cleanup_failed: {}; waiting for the previous process group to retire", *entry.retiring->failure);
    return entry.status_text.value_or(std::string());
}

boost::asio::awaitable<std::expected<std::shared_ptr<AcpAgent>, std::string>> find_running_agent(
    AgentServices& services, std::string id)
{
    // The running agents' lock is still held when the agent table's lock is taken. Code that needs
    // both must take them in this order, or the two can deadlock.
    auto registry = co_await services.running_agents.lock.lock();
    if (auto found = services.running_agents.agents.find(id); found != services.running_agents.agents.end())
        co_return found->second;
    auto table = co_await services.agents.lock.lock();
    // An agent that is listed but not running answers with its status; the "no such" text is for
    // ids in neither table.
    if (auto entry = services.agents.entries.find(id); entry != services.agents.entries.end())
        co_return std::unexpected(acp_agent_status_error(entry->second));
    co_return std::unexpected(fmt::format("no such ACP agent running: {}", id));
}

// Takes no lock itself, so the caller must hold the table's. The removed share is handed back, or
// null for an unknown key.
std::shared_ptr<AgentSession> session_table_remove(SessionTable& table, std::string const& key)
{
    auto found = table.entries.find(key);
    if (found == table.entries.end())
        return nullptr;
    auto session = std::move(found->second);
    table.entries.erase(found);
    return session;
}

// g++ 12 reports a false -Wmismatched-new-delete for this coroutine's frame (Asio's frame
// allocator is used on both sides).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<SessionResult> ensure_session(
    std::shared_ptr<AcpAgent> agent, std::string key, SessionOpenParams params, bool is_explicit)
{
    std::shared_ptr<AgentSession> session;
    {
        // Held across the dossier read and make_room, so two callers with one key cannot both find
        // it missing and start two openers.
        auto table = co_await agent->sessions.lock.lock();
        if (auto found = agent->sessions.entries.find(key); found != agent->sessions.entries.end()) {
            session = found->second;
        } else {
            // An explicit open may begin without a dossier; any other caller needs one, since the
            // conversation's instructions and settings would otherwise be lost.
            if (!is_explicit) {
                auto load = [agent, key] { return load_session_dossier(*agent, key, false); };
                auto loaded
                    = co_await blocking_step(agent->environment.blocking_executor, "read dossier", std::move(load));
                if (!loaded)
                    co_return std::unexpected(std::move(loaded).error());
                if (!*loaded)
                    co_return std::unexpected(std::string(context_lost_text));
            }
            // Does not wait for a free slot. It comes before make_room, so a request refused here
            // costs no other session its place.
            auto permit = agent->opening_limit->try_acquire();
            if (!permit)
                co_return std::unexpected(std::string("ACP opening capacity exceeded"));
            // Checked before inserting: with a capacity of 8 and 8 entries, one leaves and the new
            // one brings the table back to 8.
            if (agent->sessions.entries.size() >= agent->environment.limits.session_table_capacity) {
                auto making = make_room(agent, agent->sessions);
                auto room = co_await std::move(making);
                if (!room)
                    co_return std::unexpected(std::move(room).error());
            }
            session = std::make_shared<AgentSession>();
            // The entry is in the table before the opener runs, so a second caller finds it and
            // waits for the same outcome.
            agent->sessions.entries.emplace(key, session);
            table.unlock();
            auto opener = restore_session(agent, key, std::move(params), is_explicit, std::move(*permit), session);
            // Detached, so the opening is not tied to this caller's wait; its result arrives
            // through the session's state.
            common::async::spawn(agent->environment.executor, std::move(opener)).detach();
        }
    }

    auto receiver = session->subscribe();
    for (;;) {
        auto state = receiver.borrow_and_update();
        if (auto* opened = std::get_if<std::shared_ptr<OpenedSession>>(&state))
            co_return *opened;
        std::optional<std::string> failure;
        if (auto* text = std::get_if<std::string>(&state))
            failure = *text;
        if (!failure) {
            // An unsuccessful wait means no further state will come, so it is treated as a failed
            // opening instead of waiting forever.
            auto changed = co_await receiver.changed();
            if (changed)
                continue;
            failure = "session opener stopped";
        }
        auto table = co_await agent->sessions.lock.lock();
        auto found = agent->sessions.entries.find(key);
        // Several waiters can see the same failure. The first removes the entry, and a new opening
        // may already have taken the key; comparing the pointer keeps the later waiters from
        // erasing that one.
        if (found != agent->sessions.entries.end() && found->second == session)
            agent->sessions.entries.erase(found);
        co_return std::unexpected(std::move(*failure));
    }
}
#pragma GCC diagnostic pop

}
