/*
 * Tracks a conversation from opening to use and keeps the agent's record of each session. An
 * AgentSession starts in SessionOpening inside a watch channel, and publish_state replaces that
 * once with an OpenedSession or an error text. Tasks wait through subscribe or take a copy through
 * current, and session_record_arc gives them the opened session. Its changing values are copied in
 * and out under its own mutex, while the record helpers take the agent's lock instead. The last
 * functions prepare the agent's stderr output for use in error texts.
 */
#include "edge-core/acp/agent/agent_session.h"

#include "common/text/utf8.h"
#include "edge-core/acp/agent/acp_agent.h"

#include <fmt/format.h>

namespace zarn::edge::acp {

RestoreState OpenedSession::restore_state() const
{
    std::lock_guard lock(mutex_);
    return restore_state_;
}

void OpenedSession::set_restore_state(RestoreState state)
{
    std::lock_guard lock(mutex_);
    restore_state_ = std::move(state);
}

RestoreState OpenedSession::exchange_restore_state(RestoreState state)
{
    // Reading and replacing under one lock means that no state set by another task in between is
    // lost, as could happen with restore_state() followed by set_restore_state().
    std::lock_guard lock(mutex_);
    return std::exchange(restore_state_, std::move(state));
}

RestoreState OpenedSession::begin_load(std::string mark)
{
    std::lock_guard lock(mutex_);
    RestoreState found = restore_state_;
    // The test and the change share the lock, so of two loads starting together only one finds
    // Restoring; the other finds Failed with the first one's mark. The one that got Restoring has
    // to store the final state itself, or the session stays Failed.
    if (found.kind == RestoreKind::Restoring)
        restore_state_ = RestoreState::failed(std::move(mark));
    return found;
}

Applied OpenedSession::applied() const
{
    std::lock_guard lock(mutex_);
    return applied_;
}

void OpenedSession::set_applied(Applied applied)
{
    std::lock_guard lock(mutex_);
    applied_ = std::move(applied);
}

std::optional<std::string> OpenedSession::briefing() const
{
    std::lock_guard lock(mutex_);
    return briefing_;
}

void OpenedSession::set_briefing(std::optional<std::string> briefing)
{
    std::lock_guard lock(mutex_);
    briefing_ = std::move(briefing);
}

std::chrono::steady_clock::time_point OpenedSession::last_activity() const
{
    std::lock_guard lock(mutex_);
    return last_activity_;
}

void OpenedSession::touch()
{
    std::lock_guard lock(mutex_);
    last_activity_ = std::chrono::steady_clock::now();
}

namespace {

common::async::WatchSender<AgentSessionState> new_session_channel()
{
    // Only the sender is kept. Waiters get their receivers later from subscribe().
    auto watch = common::async::make_watch<AgentSessionState>(SessionOpening {});
    return std::move(watch.sender);
}

}

AgentSession::AgentSession()
    : sender_(new_session_channel())
{
}

bool AgentSession::publish_state(AgentSessionState state)
{
    std::lock_guard lock(mutex_);
    // Checking and sending under one lock keeps two publishers from both seeing Opening. On false
    // the refused outcome is destroyed with the parameter, so a caller that still needs its
    // session must hold another handle to it.
    if (!std::holds_alternative<SessionOpening>(sender_.borrow()))
        return false;
    sender_.send(std::move(state));
    return true;
}

bool AgentSession::publish(std::shared_ptr<OpenedSession> opened)
{
    // A null pointer would count as an outcome too: it ends Opening, yet session_record_arc
    // answers null for it just as for an entry that is not open.
    return publish_state(AgentSessionState(std::move(opened)));
}

bool AgentSession::publish(std::string failure)
{
    return publish_state(AgentSessionState(std::move(failure)));
}

AgentSessionState AgentSession::current() const
{
    std::lock_guard lock(mutex_);
    return sender_.borrow();
}

common::async::WatchReceiver<AgentSessionState> AgentSession::subscribe() const
{
    std::lock_guard lock(mutex_);
    return sender_.subscribe();
}

bool publish_opening_outcome(AgentSession& session, std::shared_ptr<OpenedSession> opened)
{
    return session.publish(std::move(opened));
}

bool publish_opening_outcome(AgentSession& session, std::string failure)
{
    return session.publish(std::move(failure));
}

std::shared_ptr<OpenedSession> session_record_arc(AgentSession const& session)
{
    // Works on a copy of the state, so the pointer from get_if stays valid without the lock, and
    // the returned handle keeps the session alive by itself.
    auto state = session.current();
    if (auto* opened = std::get_if<std::shared_ptr<OpenedSession>>(&state))
        return *opened;
    return nullptr;
}

namespace {

// Compares text only: links are not followed and ".." stays a component, so "/a//b/./" gives "/",
// "a", "b", while "/a/../b" does not equal "/b".
std::vector<std::string> path_components(std::filesystem::path const& path)
{
    std::vector<std::string> components;
    std::string const& text = path.native();
    // The root gets its own component, otherwise "/a" and "a" would compare equal.
    if (!text.empty() && text.front() == '/')
        components.emplace_back("/");
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view const part(text.data() + start, end - start);
        if (!part.empty() && part != ".")
            components.emplace_back(part);
        // Steps over the slash. After the last component this passes text.size() and ends the
        // loop.
        start = end + 1;
    }
    return components;
}

}

bool paths_equal(std::filesystem::path const& a, std::filesystem::path const& b)
{
    return path_components(a) == path_components(b);
}

std::vector<std::filesystem::path> session_directories(
    std::filesystem::path const& cwd, std::vector<std::filesystem::path> const& additional)
{
    // The working directory comes first and the first spelling of a directory wins: cwd "/p" with
    // additional "/p/", "/q" and "/q/." gives "/p", "/q".
    std::vector<std::filesystem::path> directories { cwd };
    for (auto const& directory : additional) {
        bool listed = false;
        for (auto const& known : directories)
            listed = listed || paths_equal(known, directory);
        if (!listed)
            directories.push_back(directory);
    }
    return directories;
}

void register_session_record(AcpAgent& agent, std::string const& session_id,
    std::vector<std::filesystem::path> directories, SessionConfig config, std::optional<SessionUsage> usage)
{
    std::lock_guard lock(agent.lock);
    // Copied here because `config` is moved into the record below. The agent thereby remembers the
    // configuration registered last, whichever session it belongs to.
    agent.last_session_config = config;
    SessionRecord record;
    record.directories = std::move(directories);
    // The usage is stored in the record's `identity` field, which is where session_usage_snapshot
    // reads it.
    record.identity = std::move(usage);
    record.config = std::move(config);
    // A known id gets an entirely new record: nothing carries over from the old one, its
    // active_turn included.
    agent.session_records.insert_or_assign(session_id, std::move(record));
}

void forget_session_record(AcpAgent& agent, std::string const& session_id)
{
    std::lock_guard lock(agent.lock);
    agent.session_records.erase(session_id);
}

std::optional<SessionConfig> session_config_snapshot(AcpAgent const& agent, std::string const& session_id)
{
    std::lock_guard lock(agent.lock);
    auto found = agent.session_records.find(session_id);
    if (found == agent.session_records.end())
        return std::nullopt;
    return found->second.config;
}

// An empty answer has two meanings: the session has no record, or its record holds no usage.
std::optional<SessionUsage> session_usage_snapshot(AcpAgent const& agent, std::string const& session_id)
{
    std::lock_guard lock(agent.lock);
    auto found = agent.session_records.find(session_id);
    if (found == agent.session_records.end())
        return std::nullopt;
    return found->second.identity;
}

std::string with_agent_diagnostics(std::string_view text, AcpAgent const& agent)
{
    if (text.find("; agent detail: ") != std::string_view::npos)
        return std::string(text);
    std::optional<std::string> diagnostic;
    {
        // The lock covers only the copy; formatting happens after it is released. The exit report
        // is used only when no stderr line has been kept.
        std::lock_guard lock(agent.diagnostics.mutex);
        diagnostic
            = agent.diagnostics.last_stderr_line ? agent.diagnostics.last_stderr_line : agent.diagnostics.exit_report;
    }
    if (!diagnostic)
        return std::string(text);
    return fmt::format("{} \u2014 the agent said: {}", text, *diagnostic);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    // Indexing text[end] is within bounds because the text is longer than max_bytes here. With
    // "aé" (3 bytes) and a limit of 2, text[2] is a continuation byte, so the cut moves back to 1
    // and leaves "a".
    std::size_t end = max_bytes;
    // Back off over continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

void record_agent_stderr_line(AcpAgent& agent, std::string_view line, std::size_t max_bytes)
{
    // Converting comes before cutting, since utf8_prefix relies on valid UTF-8 and the limit must
    // hold for the converted text. `readable` has to outlive the view that utf8_prefix returns
    // into it, until `kept` has copied the bytes.
    std::string const readable = common::text::utf8_lossy(line);
    std::string kept(utf8_prefix(readable, max_bytes));
    std::lock_guard lock(agent.diagnostics.mutex);
    agent.diagnostics.last_stderr_line = std::move(kept);
}

}
