// The protected browser's session: what stays after a successful secret_browser login, while the
// driver (a local MCP server, protected_browser_driver.h) holds a filled and submitted page on
// which the cloud may click configured actions, ask for the status and close it.
//
// A session owns the output gate exclusively (gate_guard): no local tool, resource or screenshot
// output leaves the machine while it exists. At most one session exists in the process: in the
// BrowserSessionSlot, inside the one running secret_browser operation (BrowserOperationLock), or
// being closed.
//
// Ends:
//   close_browser_session       the explicit close; returns once the driver's close has ended
//   close on drop               any other discard (a failed, aborted or timed-out operation, an
//                               expired or revalidated session, a replaced occupant): the close
//                               call runs as a task of its own and nobody waits for it
//   browser_session_matches     the catalog entry that allowed the login is no longer active
//   the expiry task             no use for idle_limit, seen at the next tick
//   close_browser_session_task  the cloud connection closed
//
// The close call asks the driver to close ("__edge_browser_close"); anything but {"closed": true}
// within the driver-call limit retires the driver's server child. The gate is released only after
// that, so other tools are never let through while an unconfirmed page may still be open.
//
// Lock order: the slot first, then the active catalog; no code takes them the other way round. The
// slot is held only to move a session in or out; a session dropped there only starts its close.
//
// Threads: any task on the runtime; ProtectedBrowser outlives its operations (shared_ptr), and the
// close and expiry tasks keep what they need alive themselves.
#pragma once

#include "common/async/async_mutex.h"
#include "common/async/async_rw_lock.h"
#include "common/async/semaphore.h"
#include "common/http/resolver.h"
#include "common/json/json_value.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/mcp/protected_browser_driver.h"
#include "edge-core/secrets/active_catalog.h"
#include "edge-core/secrets/field_selection.h"
#include "edge-core/secrets/secret_alias.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge {

inline constexpr std::string_view no_protected_session = "no protected session for this reference";
inline constexpr std::string_view browser_policy_changed = "protected browser policy changed";
inline constexpr std::string_view invalid_private_browser_operation = "invalid private browser operation";
inline constexpr std::string_view browser_transport_failed = "protected browser transport failed";
inline constexpr std::string_view browser_operation_timed_out = "protected browser operation timed out";
inline constexpr std::string_view browser_operation_failed = "protected browser operation failed";
inline constexpr std::string_view invalid_browser_status = "invalid browser status";

// Every duration of the protected browser; tests shorten them. `now` reads the clock of last_use.
struct ProtectedBrowserLimits {
    std::chrono::steady_clock::duration driver_call = std::chrono::seconds(20);
    std::chrono::steady_clock::duration gate_wait = std::chrono::seconds(55);
    std::chrono::steady_clock::duration operation = std::chrono::seconds(55);
    std::chrono::steady_clock::duration expiry_tick = std::chrono::seconds(30);
    // A session idle this long (or longer) ends at the next tick.
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(300);
    std::size_t max_driver_text_bytes = 1024;
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// How the edge reaches the driver: copies of what the running-server table holds for it.
struct BrowserDriverHandle {
    std::string server_id;
    std::shared_ptr<mcp::PrivateBrowserChannel> channel;
    mcp::McpPeer peer;
    std::shared_ptr<mcp::McpServerGeneration> generation;
};

// JSON value equality as the driver's answers are judged: same type and value, objects with the
// same members and equal values whatever their order, arrays element by element. A whole number
// never equals a fraction-or-exponent number, even of the same value.
bool same_json_value(common::json::Value const& left, common::json::Value const& right);

// Sends one driver tool call and decodes its answer: the single text item's JSON value, or
//   "invalid private browser operation"       the arguments are not an object
//   "protected browser transport failed"      transport, protocol or error reply
//   "protected browser operation timed out"   no answer within limits.driver_call
//   "protected browser operation failed"      isError, or not exactly one content item
//   "invalid browser status"                  no text, a text over the size limit, or not JSON
boost::asio::awaitable<std::expected<common::json::Value, std::string>> call_browser_driver(
    std::string tool, common::json::Value arguments, BrowserDriverHandle driver, ProtectedBrowserLimits const& limits);

// A session's identity: an expiry task holds it weakly, so it never ends a later session.
struct BrowserSessionToken { };

// What the close of a session needs, kept alive by every session and close task.
struct BrowserCloser {
    std::shared_ptr<mcp::LocalMcpServers> servers;
    ProtectedBrowserLimits limits;
};

// The driver's close, then (unconfirmed) the retirement of its child, then the gate's release.
boost::asio::awaitable<void> browser_close_call(std::shared_ptr<BrowserCloser> closer, BrowserDriverHandle driver,
    common::async::AsyncRwLock::ExclusiveGuard guard);

class BrowserSession {
public:
    BrowserSession(std::shared_ptr<BrowserCloser> closer, std::string reference, secrets::SecretAlias alias,
        secrets::BrowserGrant grant, BrowserDriverHandle driver, std::chrono::steady_clock::time_point last_use,
        common::async::AsyncRwLock::ExclusiveGuard gate_guard);
    BrowserSession(BrowserSession&&) noexcept = default;
    BrowserSession& operator=(BrowserSession&& other) noexcept;
    BrowserSession(BrowserSession const&) = delete;
    BrowserSession& operator=(BrowserSession const&) = delete;
    // Close on drop: a session that still holds the gate starts its close call.
    ~BrowserSession();

    std::string reference;
    secrets::SecretAlias alias;
    secrets::BrowserGrant grant;
    BrowserDriverHandle driver;
    // The driver's id; empty until its prepare step has answered.
    std::string session_id;
    std::chrono::steady_clock::time_point last_use;
    std::shared_ptr<BrowserSessionToken> token;

    // Moves the guard out (the record then starts no close) and waits for the close call's end.
    boost::asio::awaitable<void> close();
    bool holds_gate() const { return gate_guard_.has_value(); }

private:
    void close_in_background();

    std::shared_ptr<BrowserCloser> closer_;
    std::optional<common::async::AsyncRwLock::ExclusiveGuard> gate_guard_;
};

// The one place an installed session lives.
struct BrowserSessionSlot {
    // Guards session.
    common::async::AsyncMutex mutex;
    std::optional<BrowserSession> session;
};

// One secret_browser operation at a time; taken without waiting.
struct BrowserOperationLock {
    common::async::Semaphore permits { 1 };
};

// The protected browser's process-wide state and the services its operations use.
class ProtectedBrowser : public std::enable_shared_from_this<ProtectedBrowser> {
public:
    ProtectedBrowser(std::shared_ptr<mcp::LocalMcpServers> servers, std::shared_ptr<secrets::SecretVaultState> vault,
        secrets::SecretProviders providers, std::shared_ptr<common::http::Resolver const> resolver,
        ProtectedBrowserLimits limits = {});

    std::shared_ptr<mcp::LocalMcpServers> const& servers() const { return closer_->servers; }
    secrets::SecretVaultState& vault() { return *vault_; }
    secrets::SecretProviders const& providers() const { return providers_; }
    std::shared_ptr<common::http::Resolver const> const& resolver() const { return resolver_; }
    ProtectedBrowserLimits const& limits() const { return closer_->limits; }
    std::shared_ptr<BrowserCloser> const& closer() const { return closer_; }

    BrowserSessionSlot slot;
    BrowserOperationLock operation_lock;

    // The installed session for exactly this reference text, moved out of the slot.
    boost::asio::awaitable<std::expected<BrowserSession, std::string>> take_session(std::string reference);
    // Back into the slot with last_use renewed, then revalidated.
    boost::asio::awaitable<void> restore_session(BrowserSession session);
    // A login's new session into the slot, revalidated, with its expiry task.
    boost::asio::awaitable<void> install_session(BrowserSession session);
    // Closes the installed session when no alias of the active catalog equals the session's
    // alias. The activation of a new catalog calls it too.
    boost::asio::awaitable<void> session_matches();
    // The session's use authorised afresh: the grant, or "protected browser policy changed" when
    // the alias entry or the grant differs from the login's (the policy's own texts pass through).
    boost::asio::awaitable<std::expected<secrets::BrowserGrant, std::string>> recheck_policy(
        BrowserSession const& session);
    // The cloud connection closed: the installed session, if any, is taken out and closed.
    void spawn_close_session_task();

private:
    static boost::asio::awaitable<void> expiry_task(
        std::weak_ptr<ProtectedBrowser> browser, std::weak_ptr<BrowserSessionToken> token);

    std::shared_ptr<BrowserCloser> closer_;
    std::shared_ptr<secrets::SecretVaultState> vault_;
    secrets::SecretProviders providers_;
    std::shared_ptr<common::http::Resolver const> resolver_;
};

}
