// A conversation's place in its agent's session table (AgentSession), the ACP session it holds once
// opened (OpenedSession), and the small operations on the table and on the agent's session records
// that the opening, the restore, the close and the turn share.
//
// An AgentSession is created Opening by ensure_session (session_table.h) and receives one outcome:
// the OpenedSession or an error text. Only the first outcome counts (publish_opening_outcome); any
// number of tasks wait for it (subscribe). An OpenedSession's restore state moves Ready ->
// Restoring (closed on the agent), Restoring -> Ready/Failed (loaded), any -> Failed (its dossier
// could not be retained); Failed is final.
//
// Threads: shared by handle among the table, the opener and every task that waits for or uses it.
// The small values of an OpenedSession (restore state, applied settings, briefing, last activity)
// sit behind one blocking lock held for a copy only; `opening_lock` (asynchronous) is held across a
// load, a reconfiguration and a whole turn. The agent's record lock is taken inside the helpers.
#pragma once

#include "common/async/async_mutex.h"
#include "common/async/watch.h"
#include "edge-core/acp/record/session_dossier.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::edge::acp {

class AcpAgent;
struct SessionUsage;

using Applied = DossierApplied;

enum class RestoreKind {
    Ready,
    Restoring,
    Failed,
};

struct RestoreState {
    RestoreKind kind = RestoreKind::Ready;
    // The text every later use returns, for Failed.
    std::string failure {};

    static RestoreState ready() { return {}; }
    static RestoreState restoring() { return { RestoreKind::Restoring, {} }; }
    static RestoreState failed(std::string text) { return { RestoreKind::Failed, std::move(text) }; }
};

class OpenedSession {
public:
    std::string id;
    DossierOpened opened;
    std::vector<DossierIdentity> roots {};
    std::optional<std::string> system_prompt {};
    // Held while the session is loaded or reconfigured and for the whole of a turn.
    std::shared_ptr<common::async::AsyncMutex> opening_lock = std::make_shared<common::async::AsyncMutex>();
    // Held around one configuration change.
    common::async::AsyncMutex config_lock;

    RestoreState restore_state() const;
    void set_restore_state(RestoreState state);
    // Replaces the state and answers the one it held.
    RestoreState exchange_restore_state(RestoreState state);
    // A load starts: a Restoring state becomes Failed with `mark` (kept when the load is abandoned);
    // any other state stays. Answers the state found.
    RestoreState begin_load(std::string mark);

    Applied applied() const;
    void set_applied(Applied applied);
    std::optional<std::string> briefing() const;
    void set_briefing(std::optional<std::string> briefing);
    std::chrono::steady_clock::time_point last_activity() const;
    void touch();

private:
    // Guards the four values below; held for a copy only.
    mutable std::mutex mutex_;
    RestoreState restore_state_ {};
    Applied applied_ {};
    std::optional<std::string> briefing_ {};
    std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

struct SessionOpening { };
// Opening, Open (the session) or OpenFailed (the text).
using AgentSessionState = std::variant<SessionOpening, std::shared_ptr<OpenedSession>, std::string>;

class AgentSession {
public:
    AgentSession();

    // publish_opening_outcome: sets the state while it is still Opening; answers whether it did.
    bool publish(std::shared_ptr<OpenedSession> opened);
    bool publish(std::string failure);
    AgentSessionState current() const;
    common::async::WatchReceiver<AgentSessionState> subscribe() const;

private:
    bool publish_state(AgentSessionState state);

    // Serialises the publishers: the first outcome wins.
    mutable std::mutex mutex_;
    common::async::WatchSender<AgentSessionState> sender_;
};

bool publish_opening_outcome(AgentSession& session, std::shared_ptr<OpenedSession> opened);
bool publish_opening_outcome(AgentSession& session, std::string failure);

// The session when the entry is Open, else none.
std::shared_ptr<OpenedSession> session_record_arc(AgentSession const& session);

// The session directory list: the working directory, then each additional directory not already
// listed (paths_equal).
std::vector<std::filesystem::path> session_directories(
    std::filesystem::path const& cwd, std::vector<std::filesystem::path> const& additional);

// POSIX paths compared component by component: empty and "." components ignored (so a trailing "/"
// does not count), case significant, "\" an ordinary character.
bool paths_equal(std::filesystem::path const& a, std::filesystem::path const& b);

// Under the agent's record lock.
void register_session_record(AcpAgent& agent, std::string const& session_id,
    std::vector<std::filesystem::path> directories, SessionConfig config, std::optional<SessionUsage> usage);
void forget_session_record(AcpAgent& agent, std::string const& session_id);
std::optional<SessionConfig> session_config_snapshot(AcpAgent const& agent, std::string const& session_id);
std::optional<SessionUsage> session_usage_snapshot(AcpAgent const& agent, std::string const& session_id);

// "{text} — the agent said: {diagnostic}" unless the text carries "; agent detail: " or the agent
// holds no diagnostic text.
std::string with_agent_diagnostics(std::string_view text, AcpAgent const& agent);

// Keeps `line` as the agent's last standard-error line, cut to `max_bytes` on a UTF-8 boundary.
void record_agent_stderr_line(AcpAgent& agent, std::string_view line, std::size_t max_bytes = 1024);

// The longest prefix of `text` of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}
