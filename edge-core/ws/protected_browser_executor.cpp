/*
 * Carries one protected browser call from its raw arguments to a tool result. run_secret_browser
 * parses the arguments, opens the audit record, takes the operation permit and runs the operation
 * under a time limit; run_protected_browser picks login, use_session or close. A login takes the
 * output gate, builds a BrowserSession that owns it, and puts the session in the shared slot only
 * after the submit is confirmed. Later operations take the session out of the slot, and action and
 * status put it back only on success. Leaving early with a session in hand destroys it, and its
 * destructor starts the close.
 */
#include "edge-core/ws/protected_browser_executor.h"

#include "common/async/spawn_blocking.h"
#include "common/async/timeout.h"
#include "common/json/json_writer.h"
#include "edge-core/secrets/audit.h"
#include "edge-core/secrets/http/secret_destination.h"
#include "edge-core/secrets/http/secret_http_client.h"
#include "edge-core/secrets/policy.h"
#include "edge-core/secrets/secret_reference.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames of this file (the frame's
// own operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zarn::edge {

namespace asio = boost::asio;
using common::json::Value;
using Outcome = std::expected<Value, std::string>;

namespace {

// Fixed texts, so a failure made from them carries no driver answer, address or field value.
// Errors moved on from other modules keep their own text.
constexpr std::string_view session_exists = "close the active protected browser session before logging in";
constexpr std::string_view browser_not_running = "protected browser is not running";
constexpr std::string_view channel_unavailable = "private browser channel is unavailable";
constexpr std::string_view other_tools_active = "other tools are still active; retry the protected browser";
constexpr std::string_view preflight_failed = "browser destination preflight failed";
constexpr std::string_view preflight_unsuccessful
    = "browser destination preflight requires a successful HTTPS response";
constexpr std::string_view preflight_unconfirmed = "browser preflight did not confirm a checked address";
constexpr std::string_view invalid_session_id = "invalid protected browser session";
constexpr std::string_view form_unconfirmed = "protected browser did not confirm the configured form";
constexpr std::string_view policy_changed_before_submit = "secret policy changed before the form was submitted";
constexpr std::string_view channel_stopped = "private browser channel stopped";
constexpr std::string_view invalid_submission_status = "invalid browser submission status";
constexpr std::string_view action_needs_name = "browser action requires a configured name";
constexpr std::string_view action_not_allowed = "browser action is not allowed by local policy";
constexpr std::string_view invalid_action_status = "invalid browser action status";
constexpr std::string_view session_ended = "protected browser session has ended";

// The unexpected string converts to any std::expected with a string error, so one helper serves
// functions that return a Value, a PreflightPeer or a BrowserRequest.
std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// The match is exact and case-sensitive: "Login" gives nullopt, which read_browser_request turns
// into the invalid request text.
std::optional<BrowserOperation> operation_named(std::string_view name)
{
    if (name == "login")
        return BrowserOperation::Login;
    if (name == "action")
        return BrowserOperation::Action;
    if (name == "status")
        return BrowserOperation::Status;
    if (name == "close")
        return BrowserOperation::Close;
    return std::nullopt;
}

std::optional<BrowserOperation> read_operation(Value const& value)
{
    if (value.is_string())
        return operation_named(value.get_ref<std::string const&>());
    // The size is tested before begin() is read, since an empty object has no first member.
    // {"close": null} gives Close; {"close": true} and an object with two members give nullopt.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return operation_named(value.begin().key());
    return std::nullopt;
}

// Tests the length and the alphabet only: 36 characters, each a hex digit of either case or a
// hyphen. Where the hyphens stand is not looked at.
bool is_session_id(std::string_view text)
{
    return text.size() == 36 && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

// The same socket address: family, address and port, and for IPv6 the flow information and scope.
bool same_socket_address(asio::ip::tcp::endpoint const& left, asio::ip::tcp::endpoint const& right)
{
    if (left.protocol() != right.protocol() || left.address() != right.address() || left.port() != right.port())
        return false;
    if (!left.address().is_v6())
        return true;
    // Both sides are IPv6 here, because the protocols matched and left is v6, so each data()
    // points at a sockaddr_in6. The raw fields are compared without byte swapping, which is enough
    // for equality.
    auto const* a = reinterpret_cast<sockaddr_in6 const*>(left.data());
    auto const* b = reinterpret_cast<sockaddr_in6 const*>(right.data());
    return a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
}

secrets::SecretAuditUsage audit_usage(BrowserOperation operation)
{
    switch (operation) {
    case BrowserOperation::Login:
        return secrets::SecretAuditUsage::BrowserLogin;
    case BrowserOperation::Action:
        return secrets::SecretAuditUsage::BrowserAction;
    case BrowserOperation::Status:
        return secrets::SecretAuditUsage::BrowserStatus;
    // Close leaves the switch for the final return, which gives the function a result on every
    // path.
    case BrowserOperation::Close:
        break;
    }
    return secrets::SecretAuditUsage::BrowserClose;
}

// The peer that answered the preflight, and whether it is one of the addresses judged for it.
struct PreflightPeer {
    asio::ip::tcp::endpoint address;
    // Carried to the caller rather than turned into a failure here, because login judges it only
    // after the session owns the gate.
    bool is_checked = false;
};

// The checked HEAD of the login page, or the failure text.
asio::awaitable<std::expected<PreflightPeer, std::string>> preflight_page(
    ProtectedBrowser& browser, secrets::BrowserGrant const& grant)
{
    auto url = secrets::parse_secret_destination_url(grant.page_url);
    if (!url)
        co_return std::unexpected(std::move(url).error());
    auto preflight = secrets::browser_preflight_grant(grant);
    if (!preflight)
        co_return std::unexpected(std::move(preflight).error());
    // The addresses found here serve twice: the client is built from them, and the peer that
    // answers is compared with them at the end.
    auto resolving = secrets::resolve_secret_destination(browser.resolver(), *url, preflight->allow_private);
    auto addresses = co_await std::move(resolving);
    if (!addresses)
        co_return std::unexpected(std::move(addresses).error());
    auto client = secrets::build_secret_http_client(*url, preflight->ca_pem, *addresses);
    if (!client)
        co_return std::unexpected(std::move(client).error());
    auto request = secrets::build_secret_http_request("HEAD", *url, nullptr, {}, std::nullopt);
    if (!request)
        co_return failure(preflight_failed);
    auto sending = client->send(std::move(*request));
    auto response = co_await std::move(sending);
    if (!response) {
        // A redirect is a response, just not a successful one; it is never followed.
        if (response.error() == secrets::SecretHttpFailure::Redirect)
            co_return failure(preflight_unsuccessful);
        co_return failure(preflight_failed);
    }
    // Both ends are included: 200 and 299 pass, while 404 gives the same text as a redirect.
    if (response->status < 200 || response->status > 299)
        co_return failure(preflight_unsuccessful);
    // The port counts too, so a peer at a listed address but on another port is not a checked one.
    bool const is_checked = std::ranges::any_of(*addresses,
        [&](asio::ip::tcp::endpoint const& checked) { return same_socket_address(checked, response->peer); });
    co_return PreflightPeer { response->peer, is_checked };
}

// The order matters: the checks that need no gate come first, then the gate, the preflight, and
// only then a session. Before the session exists a failure just returns; after that, each
// co_return also runs the session's destructor, which closes the driver's page and frees the gate.
asio::awaitable<Outcome> login(
    std::shared_ptr<ProtectedBrowser> browser, BrowserRequest request, WsHandlerContext context)
{
    auto authorizing = secrets::authorize_browser_reference(browser->vault().active_catalog, request.reference);
    auto use = co_await std::move(authorizing);
    if (!use)
        co_return std::unexpected(std::move(use).error());
    {
        // The mutex is held for this look only. The operation lock that the caller holds keeps
        // another login from filling the slot afterwards.
        auto guard = co_await browser->slot.mutex.lock();
        if (browser->slot.session)
            co_return failure(session_exists);
    }
    auto looking_up = browser->servers()->lookup_protected_browser(use->grant.server);
    auto found = co_await std::move(looking_up);
    if (!found)
        co_return failure(browser_not_running);
    if (!found->channel)
        co_return failure(channel_unavailable);
    // Keeps the peer and the generation found now, so that a close which is not confirmed later
    // retires this generation of the server.
    BrowserDriverHandle driver { use->grant.server, found->channel, found->peer, found->generation };

    // Taken for the life of the session, not just for this call: the guard moves into the session
    // below and stays with it in the slot.
    auto& output_gate = browser->servers()->gate().output_gate();
    auto waiting = common::async::with_timeout(browser->limits().gate_wait, output_gate.lock());
    auto gate = co_await std::move(waiting);
    if (!gate)
        co_return failure(other_tools_active);

    // Runs under the gate but before there is a session, so a failure drops the guard without any
    // call to the driver.
    auto checking = preflight_page(*browser, use->grant);
    auto peer = co_await std::move(checking);
    if (!peer)
        co_return std::unexpected(std::move(peer).error());

    // From here on the session owns the gate: any failure drops it, and dropping it closes.
    BrowserSession session(browser->closer(), request.reference, use->alias, use->grant, driver,
        browser->limits().now(), std::move(*gate));
    Value prepare = browser_grant_json(session.grant);
    // Judged once the session holds the gate, as every later step: its failure closes the driver.
    if (!peer->is_checked)
        co_return failure(preflight_unconfirmed);
    // The IP text alone, without the port; browser_grant_json leaves this member out because it is
    // known only after the preflight.
    prepare["address"] = peer->address.address().to_string();

    auto preparing = call_browser_driver("__edge_browser_prepare", std::move(prepare), driver, browser->limits());
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return std::unexpected(std::move(prepared).error());
    // find is asked only of an object. The tests below run from left to right, so id is read only
    // once it is known to point at a string.
    auto id = prepared->is_object() ? prepared->find("session") : prepared->end();
    if (!prepared->is_object() || id == prepared->end() || !id->is_string()
        || !is_session_id(id->get_ref<std::string const&>()))
        co_return failure(invalid_session_id);
    session.session_id = id->get<std::string>();
    // The expected value is built with the id just read, so equality proves that ready is true and
    // that no other member came along.
    if (!same_json_value(*prepared, Value { { "ready", true }, { "session", session.session_id } }))
        co_return failure(form_unconfirmed);

    // Read only now that the form is confirmed. The keys are the same field names that went out
    // with their selectors in the prepare call. The first field that cannot be read ends the login
    // with its own error.
    Value values = Value::object();
    for (auto const& binding : session.grant.bindings) {
        auto reading = secrets::select_secret_field(browser->providers(), context, session.alias, binding.field);
        auto value = co_await std::move(reading);
        if (!value)
            co_return std::unexpected(std::move(value).error());
        values[binding.field] = std::string(value->view());
    }

    {
        // Looked up again after the reads, because each of them can suspend and the catalog may
        // change meanwhile. The whole alias is compared, so an entry that was edited fails just
        // like one that was removed. The block ends the lock before the channel write starts.
        auto catalog = co_await browser->vault().active_catalog.lock();
        auto const& aliases = catalog.aliases();
        if (std::ranges::find(aliases, session.alias) == aliases.end())
            co_return failure(policy_changed_before_submit);
    }

    // The write may block, so it goes to the blocking executor. The lambda holds its own channel
    // handle, id and values and refers to nothing in this coroutine's frame, which may be gone
    // while the write still runs. It is mutable because it overwrites the values afterwards.
    auto writing = [channel = driver.channel, session_id = session.session_id, values = std::move(values)]() mutable {
        auto written = mcp::private_browser_channel_write(session_id, values, *channel);
        // The values leave memory with the task, whatever happened.
        for (auto& [field, value] : values.items())
            value.get_ref<std::string&>().assign(value.get_ref<std::string const&>().size(), '\0');
        return written;
    };
    auto handing = common::async::spawn_blocking(browser->servers()->runtime().blocking_executor(), std::move(writing));
    auto handed = co_await std::move(handing);
    // Two results are nested here: the outer one fails when the blocking task gave no result, the
    // inner one holds the channel write's own error, which is passed on unchanged.
    if (!handed)
        co_return failure(channel_stopped);
    if (!*handed)
        co_return std::unexpected(std::move(*handed).error());

    // Must follow the finished write: this message carries only the session id, since the values
    // went over the channel.
    auto submitting = call_browser_driver(
        "__edge_browser_submit", Value { { "session", session.session_id } }, driver, browser->limits());
    auto submitted = co_await std::move(submitting);
    if (!submitted)
        co_return std::unexpected(std::move(submitted).error());
    auto status = submitted->is_object() ? submitted->find("status") : submitted->end();
    if (!submitted->is_object() || status == submitted->end() || !status->is_number_integer())
        co_return failure(invalid_submission_status);
    // A signed and an unsigned number are each read in their own type, so no conversion can bend
    // the range: -1 stays below 100, and 18446744073709551615 stays above 599. 100 and 599 pass,
    // 99 and 600 do not, and 200.0 was already refused as a float.
    bool const in_range = status->is_number_unsigned()
        ? status->get<std::uint64_t>() >= 100 && status->get<std::uint64_t>() <= 599
        : status->get<std::int64_t>() >= 100 && status->get<std::int64_t>() <= 599;
    if (!in_range)
        co_return failure(invalid_submission_status);
    // Built from the status and then compared with the whole answer, so submitted must be true and
    // nothing else may be present. A status of 404 or 500 still counts as success here: the result
    // says that the form was submitted and what came back.
    Value result { { "submitted", true }, { "status", *status } };
    if (!same_json_value(*submitted, result))
        co_return failure(invalid_submission_status);

    // Only a fully confirmed login gets this far. install_session may drop the session again if
    // its alias has left the catalog, yet the result still stands, because the submit has already
    // happened.
    auto installing = browser->install_session(std::move(session));
    co_await std::move(installing);
    co_return result;
}

// Action and status: the session taken out of the slot, its policy checked afresh, one driver
// call whose answer must be exactly the expected one, and the session back in the slot. A failure
// on the way drops the session, which closes it.
asio::awaitable<Outcome> use_session(std::shared_ptr<ProtectedBrowser> browser, BrowserRequest request)
{
    // While the session is out, the slot is empty, so the expiry task cannot close it in the
    // middle of the driver call.
    auto taking = browser->take_session(request.reference);
    auto session = co_await std::move(taking);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto rechecking = browser->recheck_policy(*session);
    auto grant = co_await std::move(rechecking);
    if (!grant)
        co_return std::unexpected(std::move(grant).error());

    // These four start with the values for status; an action replaces the tool, the expected
    // answer and the failure text, and adds its name to the arguments.
    Value arguments { { "session", session->session_id } };
    std::string tool = "__edge_browser_status";
    Value expected { { "active", true }, { "submitted", true } };
    std::string_view wrong_answer = session_ended;
    if (request.operation == BrowserOperation::Action) {
        if (!request.action)
            co_return failure(action_needs_name);
        // Exact match in the grant that was just authorised again. A missing or unknown name costs
        // more than an error: the session is already out of the slot, so returning here closes it.
        auto action = std::ranges::find(grant->actions, *request.action, &secrets::BrowserAction::name);
        if (action == grant->actions.end())
            co_return failure(action_not_allowed);
        // The selector stays with the driver's copy of the grant.
        arguments["action"] = action->name;
        tool = "__edge_browser_action";
        expected = Value { { "performed", true } };
        wrong_answer = invalid_action_status;
    }
    auto calling = call_browser_driver(std::move(tool), std::move(arguments), session->driver, browser->limits());
    auto answered = co_await std::move(calling);
    if (!answered)
        co_return std::unexpected(std::move(answered).error());
    if (!same_json_value(*answered, expected))
        co_return failure(wrong_answer);
    // Reached only after the exact answer. It also restarts the idle time, so each successful
    // action or status extends the session.
    auto restoring = browser->restore_session(std::move(*session));
    co_await std::move(restoring);
    co_return expected;
}

// The policy is not checked again, so a session whose grant has changed can still be closed. The
// result is the same whether or not the driver confirmed, because session->close() reports nothing
// and an unconfirmed close retires the driver's generation instead.
asio::awaitable<Outcome> close(std::shared_ptr<ProtectedBrowser> browser, BrowserRequest request)
{
    auto taking = browser->take_session(request.reference);
    auto session = co_await std::move(taking);
    if (!session)
        co_return std::unexpected(std::move(session).error());
    auto closing = session->close();
    co_await std::move(closing);
    co_return Value { { "closed", true } };
}

}

std::expected<BrowserRequest, std::string> read_browser_request(Value const& arguments)
{
    if (!arguments.is_object())
        return failure(invalid_browser_request);
    // Starts from the defaults, so an absent operation stays Login and an absent or null action
    // stays empty.
    BrowserRequest request;
    bool has_reference = false;
    for (auto const& [key, value] : arguments.items()) {
        if (key == "reference") {
            if (!value.is_string())
                return failure(invalid_browser_request);
            request.reference = value.get<std::string>();
            has_reference = true;
        } else if (key == "operation") {
            auto operation = read_operation(value);
            if (!operation)
                return failure(invalid_browser_request);
            request.operation = *operation;
        } else if (key == "action") {
            if (value.is_string())
                request.action = value.get<std::string>();
            else if (!value.is_null())
                return failure(invalid_browser_request);
        } else {
            return failure(invalid_browser_request);
        }
    }
    // A flag rather than a test for an empty string: an empty reference counts as given here and
    // is left to parse_secret_reference in run_secret_browser.
    if (!has_reference)
        return failure(invalid_browser_request);
    return request;
}

// Writes names, URLs and selectors; the field values are not part of it and travel over the
// private channel.
Value browser_grant_json(secrets::BrowserGrant const& grant)
{
    Value bindings = Value::array();
    for (auto const& binding : grant.bindings)
        bindings.push_back(Value { { "field", binding.field }, { "selector", binding.selector } });
    Value actions = Value::array();
    for (auto const& action : grant.actions)
        actions.push_back(Value { { "name", action.name }, { "selector", action.selector } });
    Value json = Value::object();
    json["server"] = grant.server;
    json["field"] = grant.field;
    json["origin"] = grant.origin;
    json["page_url"] = grant.page_url;
    json["submit_url"] = grant.submit_url;
    json["form_selector"] = grant.form_selector;
    json["bindings"] = std::move(bindings);
    json["actions"] = std::move(actions);
    json["allow_private"] = grant.allow_private;
    // Left out, not sent as null, when the grant has no certificate of its own.
    if (grant.ca_pem)
        json["ca_pem"] = *grant.ca_pem;
    return json;
}

asio::awaitable<Outcome> run_protected_browser(
    std::shared_ptr<ProtectedBrowser> browser, BrowserRequest request, WsHandlerContext context)
{
    // The lambda only chooses and creates the coroutine. The operation is read before the request
    // is moved, and the chosen coroutine takes its arguments by value, so they live in its own
    // frame.
    auto running = [&] {
        switch (request.operation) {
        case BrowserOperation::Login:
            return login(std::move(browser), std::move(request), std::move(context));
        case BrowserOperation::Action:
        case BrowserOperation::Status:
            return use_session(std::move(browser), std::move(request));
        case BrowserOperation::Close:
            break;
        }
        return close(std::move(browser), std::move(request));
    }();
    co_return co_await std::move(running);
}

asio::awaitable<Outcome> run_secret_browser(
    std::shared_ptr<ProtectedBrowser> browser, WsHandlerContext context, Value arguments)
{
    // Malformed arguments return before there is an audit record, so they leave none.
    auto request = read_browser_request(arguments);
    if (!request)
        co_return std::unexpected(std::move(request).error());
    // Authorised here only to name the origin in the audit record. A refusal is not reported at
    // this point: the origin stays empty, and login or recheck_policy authorises the reference
    // again and returns the error.
    std::optional<std::string> origin;
    {
        auto authorizing = secrets::authorize_browser_reference(browser->vault().active_catalog, request->reference);
        auto use = co_await std::move(authorizing);
        if (use)
            origin = use->grant.origin;
    }
    // Made before the permit and the remaining checks, so that a busy, refused or timed-out call
    // is recorded as well. The usage is read from the request before the request is moved.
    auto arming = secrets::cancelled_secret_audit(
        browser->vault().active_catalog, context, request->reference, audit_usage(request->operation), origin);
    auto record = co_await std::move(arming);
    // Each return below goes through this once; a second call would write a record that has been
    // moved away. A failure passes unchanged, while a success is wrapped as the JSON text of a
    // single content item, for instance the text of {"closed": true}.
    auto const finish = [&record](Outcome outcome) -> Outcome {
        record.set_result(outcome ? secrets::SecretAuditResult::Success : secrets::SecretAuditResult::DeniedOrFailed);
        secrets::write_secret_audit(std::move(record));
        if (!outcome)
            return outcome;
        Value item { { "type", "text" }, { "text", common::json::write(*outcome) } };
        return Value { { "content", Value::array({ std::move(item) }) }, { "isError", false } };
    };

    // Does not wait: a second call fails at once. The permit is a local of this coroutine, so it
    // covers the whole operation up to the return.
    auto permit = browser->operation_lock.permits.try_acquire();
    if (!permit)
        co_return finish(failure(browser_operation_busy));
    if (auto parsed = secrets::parse_secret_reference(request->reference); !parsed)
        co_return finish(std::unexpected(std::move(parsed).error()));
    // Covers only a name given without the action operation. The reverse, an action without a
    // name, is refused in use_session.
    if (request->action && request->operation != BrowserOperation::Action)
        co_return finish(failure(action_name_without_action));
    auto const limit = browser->limits().operation;
    auto operation = run_protected_browser(browser, std::move(*request), context);
    auto running = common::async::with_timeout(limit, std::move(operation));
    auto outcome = co_await std::move(running);
    // No outer value means that the limit ran out; otherwise the inner Outcome is the operation's
    // own result or error.
    if (!outcome)
        co_return finish(failure(browser_request_timed_out));
    co_return finish(std::move(*outcome));
}

}

#pragma GCC diagnostic pop
