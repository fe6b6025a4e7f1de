/*
 * Runs the secret tools: it lists the active aliases as JSON text, sends an HTTP request with a
 * credential added, or passes a call on to the protected browser. Calls enter through one function
 * that picks the tool by name. An HTTP request goes through an outer part that reads the arguments
 * and keeps the audit record, and an inner part that does the policy check, the secret reads and
 * the sending under a permit. They share the active catalog, which is copied or briefly locked
 * because it may change while a request waits.
 */
#include "edge-core/ws/edge_secret_tools.h"

#include "common/json/json_writer.h"
#include "edge-core/secrets/active_catalog.h"
#include "edge-core/secrets/audit.h"
#include "edge-core/secrets/field_selection.h"
#include "edge-core/secrets/http/authenticated_http_permits.h"
#include "edge-core/secrets/http/secret_http_executor.h"
#include "edge-core/secrets/policy.h"
#include "edge-core/secrets/secret_alias_json.h"
#include "edge-core/ws/protected_browser_executor.h"

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace zarn::edge {

namespace asio = boost::asio;
using common::json::Value;
using secrets::SecretAlias;
using secrets::SecretHttpOutcome;
using secrets::SecretText;

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using ToolOutcome = std::expected<Value, std::string>;

// A tool result with one text item. A result marked as an error here is still a result, unlike the
// failure text that the callers return as unexpected.
Value text_result(std::string text, bool is_error)
{
    Value item { { "type", "text" }, { "text", std::move(text) } };
    return Value { { "content", Value::array({ std::move(item) }) }, { "isError", is_error } };
}

void append_optional_text(std::string& out, std::optional<std::string> const& text)
{
    if (text)
        common::json::append_string(out, *text);
    else
        out += "null";
}

// The entries name what may be used and how; where a secret lives (provider, locator, account)
// stays out.
std::string secrets_list_text(std::span<SecretAlias const> aliases)
{
    // Written by hand, so the keys appear in the order of the lines below. An alias "mail" with
    // the fields user and pass, no usages and no url contains
    // "needs_configuration":true,"alias":"mail","fields":["user","pass"],"url":null.
    std::string out = R"({"aliases":[)";
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        auto const& alias = aliases[i];
        // The separator goes before an entry, except the first, so an empty catalog gives
        // "aliases":[] and there is no trailing comma.
        if (i > 0)
            out += ',';
        out += R"({"usages":)";
        (void)secrets::serialize_secret_usages(out, alias.usages);
        out += R"(,"needs_configuration":)";
        out += alias.usages.empty() ? "true" : "false";
        out += R"(,"alias":)";
        common::json::append_string(out, alias.alias);
        out += R"(,"fields":[)";
        for (std::size_t f = 0; f < alias.fields.size(); ++f) {
            if (f > 0)
                out += ',';
            common::json::append_string(out, alias.fields[f]);
        }
        out += R"(],"url":)";
        append_optional_text(out, alias.url);
        out += R"(,"label":)";
        append_optional_text(out, alias.label);
        out += '}';
    }
    out += R"(],"usage":)";
    common::json::append_string(out, secrets_list_usage);
    out += '}';
    return out;
}

asio::awaitable<ToolOutcome> list_secrets(std::shared_ptr<EdgeSecretAccess const> access)
{
    // Works on a copy, so building the text does not hold the catalog's lock.
    auto copying = access->vault->active_catalog.copy();
    auto aliases = co_await std::move(copying);
    co_return text_result(secrets_list_text(aliases), false);
}

// Whether the alias that the policy allowed is still the one in force, compared member by member
// under the catalog's lock.
asio::awaitable<bool> is_alias_unchanged(secrets::ActiveCatalog& catalog, SecretAlias const& authorized)
{
    auto locking = catalog.lock();
    // The lock object lives until the coroutine's end, so the reference and the iterator into the
    // catalog stay valid through the comparison.
    auto locked = co_await std::move(locking);
    auto const& aliases = locked.aliases();
    auto current = std::ranges::find(aliases, authorized.alias, &SecretAlias::alias);
    // A removed alias counts as changed, and the end test must come first because the iterator
    // cannot be read then.
    co_return current != aliases.end() && *current == authorized;
}

// Every field that the auth names must already be in the map, since at() throws for a missing one.
// The caller fills the map from auth_fields_to_read on the same auth.
std::expected<secrets::CredentialHeader, std::string> make_credential(
    secrets::HttpAuth const& auth, std::map<std::string, SecretText> const& values)
{
    // The explicit return type matters: without it the lambda would return a copy of the secret.
    auto value_of = [&](std::string const& field) -> SecretText const& { return values.at(field); };
    if (auto const* bearer = std::get_if<secrets::BearerAuth>(&auth))
        return secrets::bearer_credential(value_of(bearer->field));
    if (auto const* header = std::get_if<secrets::HeaderAuth>(&auth))
        return secrets::header_credential(header->name, value_of(header->field));
    // Reached when the auth is neither bearer nor header; std::get throws if another alternative
    // is ever added to the variant without its own branch above.
    auto const& basic = std::get<secrets::BasicAuth>(auth);
    return secrets::basic_credential(value_of(basic.username_field), value_of(basic.field));
}

// Everything of one request that runs under the permit and the time limit. The secret values and
// the credential live only in this frame.
asio::awaitable<SecretHttpOutcome> authenticated_request_steps(
    std::shared_ptr<EdgeSecretAccess const> access, WsHandlerContext context, secrets::HttpRequest request)
{
    auto& catalog = access->vault->active_catalog;
    auto copying = catalog.copy();
    auto aliases = co_await std::move(copying);
    auto use = secrets::authorize_http_request(request, aliases);
    // Drops the copy before the long waits; the later steps take what they need from the
    // authorization result.
    aliases.clear();
    if (!use)
        co_return std::unexpected(std::move(use).error());

    auto preparing = secrets::prepare_secret_http_client(
        access->resolver, use->url, use->grant.ca_pem, use->grant.allow_private, access->http_limits);
    auto client = co_await std::move(preparing);
    if (!client)
        co_return std::unexpected(std::move(client).error());

    secrets::SecretProviders providers { *access->one_password, *access->native };
    std::map<std::string, SecretText> values;
    // The reads run one after another, and the first failure ends the request. The field name is
    // moved into the map only after the read that uses it has finished.
    for (auto& field : secrets::auth_fields_to_read(use->grant.auth)) {
        auto reading = secrets::select_secret_field(providers, context, use->alias, field);
        auto value = co_await std::move(reading);
        if (!value)
            co_return std::unexpected(std::move(value).error());
        values.insert_or_assign(std::move(field), std::move(*value));
    }

    // Compared after the provider reads because those can take long enough for the policy to
    // change, and before the credential is made, so an outdated grant sends nothing.
    auto comparing = is_alias_unchanged(catalog, use->alias);
    if (!co_await std::move(comparing))
        co_return std::unexpected(std::string(secret_policy_changed));

    auto credential = make_credential(use->grant.auth, values);
    // The raw values are dropped on success and failure alike, so they are not kept during the
    // network exchange.
    values.clear();
    if (!credential)
        co_return std::unexpected(std::move(credential).error());
    secrets::AuthorizedHttpExchange exchange { std::move(request.method), std::move(use->url),
        std::move(request.headers), std::move(request.body) };
    auto sending
        = secrets::send_authenticated_http_request(std::move(*client), std::move(exchange), std::move(*credential));
    co_return co_await std::move(sending);
}

asio::awaitable<ToolOutcome> run_secret_http_request(std::shared_ptr<EdgeToolServices> services,
    std::shared_ptr<EdgeSecretAccess const> access, WsHandlerContext context, Value arguments)
{
    auto request = secrets::read_http_request(arguments);
    if (!request)
        co_return std::unexpected(std::move(request).error());

    // The first look at the policy only names the origin the audit record shows; its refusal, if
    // any, is reported by the check under the permit.
    auto& catalog = access->vault->active_catalog;
    auto copying = catalog.copy();
    auto aliases = co_await std::move(copying);
    // Stays empty when the policy refuses the request; the record is armed all the same.
    std::optional<std::string> origin;
    if (auto use = secrets::authorize_http_request(*request, aliases))
        origin = std::move(use->grant.origin);
    aliases.clear();
    // Needs the reference before the request is moved into the steps below. From here on, leaving
    // without writing another result means the audit says cancelled.
    auto arming = secrets::cancelled_secret_audit(
        catalog, context, request->reference, secrets::SecretAuditUsage::Http, std::move(origin), access->audit);
    auto record = co_await std::move(arming);

    // Creating the coroutine runs none of it yet; its body starts when it is awaited by the code
    // holding the permit and the time limit.
    auto steps = authenticated_request_steps(access, context, std::move(*request));
    auto running
        = secrets::run_authenticated_http(services->http_permits, access->http_limits.request_limit, std::move(steps));
    auto outcome = co_await std::move(running);

    // Covers a refused permit, an expired limit and any failing step, so each leaves the same
    // audit result and differs in its text.
    if (!outcome) {
        record.set_result(secrets::SecretAuditResult::DeniedOrFailed);
        secrets::write_secret_audit(std::move(record));
        co_return std::unexpected(std::move(outcome).error());
    }
    record.set_result(
        outcome->is_success ? secrets::SecretAuditResult::Success : secrets::SecretAuditResult::UnsuccessfulStatus);
    secrets::write_secret_audit(std::move(record));
    // An unwanted status is a result and not a failure: a 404 gives "success":false with isError
    // true, a 204 gives "success":true with isError false.
    co_return text_result(secrets::write_http_status_result(*outcome), !outcome->is_success);
}

}

bool is_secret_tool(std::string_view name)
{
    return std::ranges::find(secret_tool_names, name) != secret_tool_names.end();
}

asio::awaitable<bool> has_active_secret_aliases(std::shared_ptr<EdgeToolServices> services)
{
    auto access = services->secret_access;
    if (!access)
        co_return false;
    auto locking = access->vault->active_catalog.lock();
    auto locked = co_await std::move(locking);
    co_return !locked.aliases().empty();
}

// Expects a name that is_secret_tool accepts, because a name that matches no test below is treated
// as secret_http_request.
asio::awaitable<ToolOutcome> run_secret_tool(
    std::shared_ptr<EdgeToolServices> services, WsHandlerContext context, std::string name, Value arguments)
{
    // Tested before the vault, so the browser tool needs the browser service here and not
    // secret_access.
    if (name == "secret_browser" && services->browser) {
        auto browsing = run_secret_browser(services->browser, std::move(context), std::move(arguments));
        co_return co_await std::move(browsing);
    }
    auto access = services->secret_access;
    // A secret_browser call gets this far when there is no browser service, and it then fails even
    // if the vault is present.
    if (!access || name == "secret_browser")
        co_return std::unexpected(name + " is not available in this build yet");
    if (name == "secrets_list") {
        auto listing = list_secrets(std::move(access));
        co_return co_await std::move(listing);
    }
    auto requesting = run_secret_http_request(std::move(services), std::move(access), context, std::move(arguments));
    co_return co_await std::move(requesting);
}

#pragma GCC diagnostic pop

}
