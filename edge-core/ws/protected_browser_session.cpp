/*
 * Keeps at most one logged-in session in a slot and ties the output gate to the closing of its
 * page. A BrowserSession owns the exclusive gate guard; close(), the destructor or an assignment
 * over it hands the guard to browser_close_call, which unlocks it only after the driver has
 * confirmed the close or its generation was retired. ProtectedBrowser moves sessions in and out of
 * the slot under the slot mutex. A session also leaves the slot when its alias is gone from the
 * catalog, when it has been idle too long, or on spawn_close_session_task.
 */
#include "edge-core/ws/protected_browser_session.h"

#include "common/async/join_handle.h"
#include "common/async/sleep.h"
#include "common/json/json_reader.h"
#include "edge-core/mcp/mcp_peer_operations.h"
#include "edge-core/secrets/policy.h"

#include <algorithm>
#include <utility>

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames of this file (the frame's
// own operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zarn::edge {

namespace asio = boost::asio;
using common::json::Value;

// Compares by structure, whatever the order of object members. 1 and 1.0 differ here although ==
// would accept them, while a signed and an unsigned 1 are equal.
bool same_json_value(Value const& left, Value const& right)
{
    if (left.is_object() && right.is_object()) {
        if (left.size() != right.size())
            return false;
        // The sizes match and keys are unique, so finding each left key on the right proves that
        // both have the same keys.
        for (auto const& [key, value] : left.items()) {
            auto found = right.find(key);
            if (found == right.end() || !same_json_value(value, *found))
                return false;
        }
        return true;
    }
    if (left.is_array() && right.is_array())
        return std::ranges::equal(left, right, same_json_value);
    if (left.is_number() && right.is_number() && left.is_number_float() != right.is_number_float())
        return false;
    // An object or array beside any other kind ends up here and is unequal; two scalars are left
    // to ==.
    return !left.is_object() && !right.is_object() && !left.is_array() && !right.is_array() && left == right;
}

// Returns the JSON parsed from the text of the answer's single content item. Failures become fixed
// texts, so the driver's own error text is not passed on.
asio::awaitable<std::expected<Value, std::string>> call_browser_driver(
    std::string tool, Value arguments, BrowserDriverHandle driver, ProtectedBrowserLimits const& limits)
{
    if (!arguments.is_object())
        co_return std::unexpected(std::string(invalid_private_browser_operation));
    // Both limits are copied before the first suspension, so the referenced limits need to live
    // only until then.
    auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits.driver_call);
    auto const max_text = limits.max_driver_text_bytes;
    auto calling = mcp::timeout_call_tool_request(
        limit, mcp::mcp_peer_call_tool(driver.peer, std::move(tool), std::move(arguments)));
    auto called = co_await std::move(calling);
    // The outer result is missing on a timeout, the inner one when the call itself failed.
    if (!called)
        co_return std::unexpected(std::string(browser_operation_timed_out));
    if (!*called)
        co_return std::unexpected(std::string(browser_transport_failed));
    Value const& result = **called;
    if (!result.is_object())
        co_return std::unexpected(std::string(browser_transport_failed));
    auto is_error = result.find("isError");
    // A missing or non-boolean isError does not count as an error; the content checks below still
    // apply.
    if (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>())
        co_return std::unexpected(std::string(browser_operation_failed));
    auto content = result.find("content");
    if (content == result.end() || !content->is_array() || content->size() != 1)
        co_return std::unexpected(std::string(browser_operation_failed));
    Value const& item = (*content)[0];
    if (!item.is_object())
        co_return std::unexpected(std::string(invalid_browser_status));
    auto text = item.find("text");
    if (text == item.end() || !text->is_string())
        co_return std::unexpected(std::string(invalid_browser_status));
    auto const& bytes = text->get_ref<std::string const&>();
    // Refused before it is parsed: the driver's answers are small generated objects.
    if (bytes.size() > max_text)
        co_return std::unexpected(std::string(invalid_browser_status));
    auto parsed = common::json::parse(bytes);
    if (!parsed)
        co_return std::unexpected(std::string(invalid_browser_status));
    co_return std::move(*parsed);
}

// Takes shared or own copies of what it needs, so it can finish after the session and the
// ProtectedBrowser are gone.
asio::awaitable<void> browser_close_call(
    std::shared_ptr<BrowserCloser> closer, BrowserDriverHandle driver, common::async::AsyncRwLock::ExclusiveGuard guard)
{
    auto calling = call_browser_driver("__edge_browser_close", Value::object(), driver, closer->limits);
    auto closed = co_await std::move(calling);
    if (!closed || !same_json_value(*closed, Value { { "closed", true } })) {
        // An unconfirmed close may leave the page open: the driver's child goes before the gate.
        auto retiring = closer->servers->retire_generation(driver.server_id, driver.generation);
        co_await std::move(retiring);
    }
    // Comes last on purpose: unlocked earlier, the gate would admit other tools while the page may
    // still be open.
    guard.unlock();
}

// In the initialisers the inner names are the parameters, which are moved from by the time the
// body runs. session_id stays empty until login fills it, and the new token tells this session
// from a later one with the same reference.
BrowserSession::BrowserSession(std::shared_ptr<BrowserCloser> closer, std::string reference, secrets::SecretAlias alias,
    secrets::BrowserGrant grant, BrowserDriverHandle driver, std::chrono::steady_clock::time_point last_use,
    common::async::AsyncRwLock::ExclusiveGuard gate_guard)
    : reference(std::move(reference))
    , alias(std::move(alias))
    , grant(std::move(grant))
    , driver(std::move(driver))
    , last_use(last_use)
    , token(std::make_shared<BrowserSessionToken>())
    , closer_(std::move(closer))
    , gate_guard_(std::move(gate_guard))
{
}

BrowserSession& BrowserSession::operator=(BrowserSession&& other) noexcept
{
    if (this == &other)
        return *this;
    // Must run before the members are overwritten: it still needs the old driver, closer and
    // guard, and without it the old page would never get its close call.
    close_in_background();
    reference = std::move(other.reference);
    alias = std::move(other.alias);
    grant = std::move(other.grant);
    driver = std::move(other.driver);
    session_id = std::move(other.session_id);
    last_use = other.last_use;
    token = std::move(other.token);
    closer_ = std::move(other.closer_);
    gate_guard_ = std::move(other.gate_guard_);
    // A moved-from optional still counts as full. Without the reset, the destructor of other would
    // start a second close with an empty guard.
    other.gate_guard_.reset();
    return *this;
}

// A destructor cannot await, so the close is only started here and finishes later.
BrowserSession::~BrowserSession()
{
    close_in_background();
}

void BrowserSession::close_in_background()
{
    // No guard means that the session was closed or moved away, so a repeated call does nothing.
    if (!gate_guard_ || !closer_)
        return;
    auto guard = std::move(*gate_guard_);
    gate_guard_.reset();
    auto executor = closer_->servers->runtime().executor();
    common::async::spawn(executor, browser_close_call(closer_, driver, std::move(guard))).detach();
}

asio::awaitable<void> BrowserSession::close()
{
    if (!gate_guard_ || !closer_)
        co_return;
    auto guard = std::move(*gate_guard_);
    gate_guard_.reset();
    auto executor = closer_->servers->runtime().executor();
    // The guard belongs to the spawned task, not to this frame; the caller only waits for the task
    // to end.
    auto task = common::async::spawn(executor, browser_close_call(closer_, driver, std::move(guard)));
    // A close task that failed is as good as ended: nothing is reported.
    (void)co_await task.join();
}

// Servers and limits go into the shared closer, so a close task can outlive this object.
ProtectedBrowser::ProtectedBrowser(std::shared_ptr<mcp::LocalMcpServers> servers,
    std::shared_ptr<secrets::SecretVaultState> vault, secrets::SecretProviders providers,
    std::shared_ptr<common::http::Resolver const> resolver, ProtectedBrowserLimits limits)
    : closer_(std::make_shared<BrowserCloser>(BrowserCloser { std::move(servers), std::move(limits) }))
    , vault_(std::move(vault))
    , providers_(providers)
    , resolver_(std::move(resolver))
{
}

asio::awaitable<std::expected<BrowserSession, std::string>> ProtectedBrowser::take_session(std::string reference)
{
    auto guard = co_await slot.mutex.lock();
    // An empty slot and another reference give the same text, and a session under another
    // reference stays where it is.
    if (!slot.session || slot.session->reference != reference)
        co_return std::unexpected(std::string(no_protected_session));
    BrowserSession session = std::move(*slot.session);
    // The moved-from optional would still look occupied; the reset lets a new login in.
    slot.session.reset();
    co_return std::move(session);
}

asio::awaitable<void> ProtectedBrowser::restore_session(BrowserSession session)
{
    session.last_use = limits().now();
    {
        // Declared before the guard and so destroyed after it: a replaced session starts its close
        // once the mutex is free.
        std::optional<BrowserSession> replaced;
        auto guard = co_await slot.mutex.lock();
        replaced = std::exchange(slot.session, std::move(session));
    }
    // The catalog may have changed while the session was out of the slot. The block above must end
    // first, since session_matches locks the same mutex.
    auto matching = session_matches();
    co_await std::move(matching);
}

asio::awaitable<void> ProtectedBrowser::install_session(BrowserSession session)
{
    // Taken before the session is moved into the slot. last_use keeps the time at which login
    // built the session.
    std::weak_ptr<BrowserSessionToken> token = session.token;
    {
        std::optional<BrowserSession> replaced;
        auto guard = co_await slot.mutex.lock();
        replaced = std::exchange(slot.session, std::move(session));
    }
    auto matching = session_matches();
    co_await std::move(matching);
    // The task gets weak pointers only, so it keeps neither the browser nor the session alive.
    common::async::spawn(servers()->runtime().executor(), expiry_task(weak_from_this(), std::move(token))).detach();
}

asio::awaitable<void> ProtectedBrowser::session_matches()
{
    // Outlives the slot guard, like replaced in restore_session.
    std::optional<BrowserSession> ended;
    auto slot_guard = co_await slot.mutex.lock();
    if (!slot.session)
        co_return;
    {
        // Lock order: slot mutex first, then catalog. Code that holds the catalog must not wait
        // for the slot.
        auto catalog = co_await vault_->active_catalog.lock();
        auto const& aliases = catalog.aliases();
        bool const is_active = std::ranges::find(aliases, slot.session->alias) != aliases.end();
        if (!is_active) {
            ended = std::move(slot.session);
            slot.session.reset();
        }
    }
}

asio::awaitable<std::expected<secrets::BrowserGrant, std::string>> ProtectedBrowser::recheck_policy(
    BrowserSession const& session)
{
    auto authorizing = secrets::authorize_browser_reference(vault_->active_catalog, session.reference);
    auto use = co_await std::move(authorizing);
    if (!use)
        co_return std::unexpected(std::move(use).error());
    // A reference that is still authorised is not enough: a changed submit URL, for instance,
    // makes the grants differ and fails the check.
    if (use->alias != session.alias || use->grant != session.grant)
        co_return std::unexpected(std::string(browser_policy_changed));
    co_return std::move(use->grant);
}

void ProtectedBrowser::spawn_close_session_task()
{
    // The browser comes in as a parameter, not a capture, because the lambda object is gone while
    // its coroutine still runs. The driver is called after the inner block, with the mutex free.
    auto closing = [](std::shared_ptr<ProtectedBrowser> self) -> asio::awaitable<void> {
        std::optional<BrowserSession> session;
        {
            auto guard = co_await self->slot.mutex.lock();
            session = std::exchange(self->slot.session, std::nullopt);
        }
        if (session) {
            auto closing = session->close();
            co_await std::move(closing);
        }
    };
    common::async::spawn(servers()->runtime().executor(), closing(shared_from_this())).detach();
}

asio::awaitable<void> ProtectedBrowser::expiry_task(
    std::weak_ptr<ProtectedBrowser> browser, std::weak_ptr<BrowserSessionToken> token)
{
    for (;;) {
        // The strong pointer ends with this lambda, so the sleep does not keep the browser alive.
        auto const tick = [&] {
            auto self = browser.lock();
            return self ? std::optional(self->limits().expiry_tick) : std::nullopt;
        }();
        if (!tick)
            co_return;
        co_await common::async::sleep_for(*tick);
        auto const self = browser.lock();
        auto const held = token.lock();
        if (!self || !held)
            co_return;
        std::optional<BrowserSession> expired;
        auto guard = co_await self->slot.mutex.lock();
        // The token is alive but the slot is empty: an operation has the session out, so look
        // again at the next tick.
        if (!self->slot.session)
            continue;
        // Another session is installed, and it has its own expiry task.
        if (self->slot.session->token != held)
            co_return;
        // With an idle limit of 600 s and a tick of 30 s, say, a session seen at 590 s stays and
        // goes at about 620 s; exactly 600 s already expires.
        if (self->limits().now() - self->slot.session->last_use < self->limits().idle_limit)
            continue;
        expired = std::exchange(self->slot.session, std::nullopt);
        co_return;
    }
}

}

#pragma GCC diagnostic pop
