/*
 * Carries out the secret commands and binds them to their names in the registration function at
 * the end. A change to the catalog is packed into a StateStep, a callable that takes the vault
 * folder; run_change spawns a task that gives the step a turn on the activation mutex, runs it on
 * the blocking executor and then activates the catalog. Loading takes the same turn without the
 * activation, and the switch command activates without a step. The 1Password commands stay outside
 * that mutex: they run `op` through run_op, parse its output and build JSON from chosen members.
 * Errors travel as strings, and a failed task is reported by a fixed text.
 */
#include "desktop/secrets/secret_commands.h"

#include "common/async/join_handle.h"
#include "common/async/spawn_blocking.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/try.h"
#include "common/url/url.h"
#include "desktop/dispatcher/command_args.h"
#include "edge-core/mcp/mcp_server_config.h"
#include "edge-core/secrets/catalog_activation.h"
#include "edge-core/secrets/catalog_validation.h"
#include "edge-core/secrets/op_records.h"
#include "edge-core/secrets/secret_alias_json.h"
#include "edge-core/secrets/secret_reference.h"
#include "platform/credentials/secret_text.h"

#include <set>

namespace zarn::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::json::Value;
using edge::secrets::CatalogState;
using edge::secrets::SecretAlias;
using Services = std::shared_ptr<SecretCommandServices const>;
using StateResult = std::expected<CatalogState, std::string>;
using StateStep = std::function<StateResult(fs::path const&)>;

namespace {

// The bare std::unexpected converts to StateResult, CommandResult and the other results with a
// string error, so one helper serves them. The text is copied, so the result does not depend on
// the view's lifetime.
std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

std::expected<std::vector<SecretAlias>, std::string> read_alias_list(
    CommandRequest const& request, std::string_view key)
{
    // The argument arrives as a parsed value while the alias reader takes text, so it is written
    // back to JSON first.
    auto aliases = edge::secrets::parse_secret_alias_list(common::json::write(request.args.get<Value>(key)));
    if (!aliases)
        return std::unexpected(argument_error(key, request.command, aliases.error().to_string()));
    return std::move(*aliases);
}

// Serializes the state and parses it again, so that the reply is a JSON tree and not a string that
// contains JSON. Text that does not parse back becomes the catalog_not_encoded error.
CommandResult state_reply(CatalogState const& state)
{
    auto value = common::json::parse(edge::secrets::serialize_catalog_state(state));
    if (!value)
        return std::unexpected(std::string(edge::secrets::catalog_not_encoded));
    return std::move(*value);
}

// Every step takes the catalog's file lock without waiting, so that a step meeting another
// process's hold answers "busy" at once. Within this process, steps and activations take turns on
// the activation mutex first: a save must not fail because the page's own push started an
// activation whose inspection held the file lock for a moment.
template <typename Run, typename R = std::invoke_result_t<Run&>>
asio::awaitable<std::expected<R, common::TaskError>> in_turn(Services services, Run run)
{
    // The guard lives in the coroutine's frame, so the mutex stays held across the blocking call
    // below and is released when in_turn finishes. Waiting for it suspends the coroutine instead
    // of blocking a thread.
    auto const turn = co_await services->vault->activation.mutex.lock();
    // Two layers of failure come back: the outer TaskError means the blocking task itself failed,
    // while an error the step reports sits inside R.
    co_return co_await common::async::spawn_blocking(services->blocking_executor, std::move(run));
}

// The transaction task: the step on the blocking pool, then the activation whatever the step gave.
asio::awaitable<StateResult> change_then_activate(Services services, fs::path vault_folder, StateStep step)
{
    // The folder is copied into the closure because the activation below needs it again.
    auto run = [step = std::move(step), vault_folder] { return step(vault_folder); };
    // By the time this returns, in_turn has given up the mutex. Holding it any longer would stop
    // the activation that follows from getting its turn.
    auto stepped = co_await in_turn(services, std::move(run));
    StateResult outcome = stepped ? std::move(*stepped) : failure(transaction_task_failed_text);
    auto activated
        = co_await edge::secrets::activate_secret_catalog(*services->vault, services->blocking_executor, vault_folder);
    // The step's error outranks the activation's. If both fail, the caller sees why the step
    // failed; the activation's error surfaces only after a successful step.
    if (outcome && !activated)
        co_return std::unexpected(std::move(activated.error()));
    co_return outcome;
}

// Shared end of the save, store, remove and recover commands. The folder is resolved first, so
// without one no task is spawned and the step does not run.
asio::awaitable<CommandResult> run_change(Services services, StateStep step)
{
    auto vault_folder = services->data_folders.roaming();
    if (!vault_folder)
        co_return failure(secret_data_folder_unavailable_text);
    // The spawned coroutine takes its services, folder and step by value, so it owns what it uses
    // and does not lean on this frame.
    auto owner
        = common::async::spawn(services->executor, change_then_activate(services, *vault_folder, std::move(step)));
    auto joined = co_await owner.join();
    if (!joined)
        co_return failure(transaction_owner_failed_text);
    // The outer result was the task's own fate; this inner one is what change_then_activate
    // returned.
    if (!*joined)
        co_return std::unexpected(std::move(joined->error()));
    co_return state_reply(**joined);
}

asio::awaitable<CommandResult> catalog_save(Services services, CommandRequest request)
{
    // Read before run_change is reached, so a malformed list is refused with nothing spawned and
    // the catalog untouched.
    auto aliases = read_alias_list(request, "aliases");
    if (!aliases)
        co_return std::unexpected(std::move(aliases.error()));
    // The closure owns the revision and the aliases, because it runs later on the blocking
    // executor and must not refer to the request.
    StateStep step
        = [revision = request.args.get<std::string>("revision"), aliases = std::move(*aliases)](
              fs::path const& folder) { return edge::secrets::catalog_save_blocking(folder, revision, aliases); };
    co_return co_await run_change(std::move(services), std::move(step));
}

asio::awaitable<CommandResult> catalog_load(Services services, CommandRequest request)
{
    auto initial = read_alias_list(request, "initial");
    if (!initial)
        co_return std::unexpected(std::move(initial.error()));
    auto vault_folder = services->data_folders.roaming();
    if (!vault_folder)
        co_return failure(secret_data_folder_unavailable_text);
    // Both the folder and the initial list are owned by the closure, which runs on the blocking
    // executor.
    auto load = [folder = *vault_folder, initial = std::move(*initial)] {
        return edge::secrets::catalog_load_blocking(folder, initial);
    };
    // Takes a turn like a change does, but no activation follows, so a load does not itself put
    // the catalog into effect.
    auto loaded = co_await in_turn(services, std::move(load));
    if (!loaded)
        co_return failure(catalog_load_task_failed_text);
    if (!*loaded)
        co_return std::unexpected(std::move(loaded->error()));
    co_return state_reply(**loaded);
}

// The values sit behind a shared pointer because a StateStep is a std::function, whose target must
// be copyable: a copy of the step then shares the one set of buffers instead of duplicating the
// secrets.
asio::awaitable<CommandResult> native_store(Services services, CommandRequest request)
{
    // The values leave the request's JSON for wiped buffers; the JSON copies are wiped too.
    auto values = std::make_shared<edge::secrets::NativeValues>();
    for (auto& [name, value] : request.args.get<Value>("values").items()) {
        // A reference, not a copy: the wipe below has to reach the string inside the JSON value
        // itself.
        auto& text = value.get_ref<std::string&>();
        values->emplace(name, platform::credentials::SecretText(text));
        // Must come after the SecretText is built from the same string, or an already wiped value
        // would be stored.
        platform::credentials::wipe_string(text);
    }
    // A missing label stays nullopt, which the step can tell apart from an empty string.
    std::optional<std::string> label;
    if (auto const* given = request.args.find<std::string>("label"))
        label = *given;
    // The native services are copied into the closure, so the step needs nothing from this frame
    // once it has been handed over.
    StateStep step = [native = services->native, revision = request.args.get<std::string>("revision"),
                         alias = request.args.get<std::string>("alias"), label = std::move(label),
                         values](fs::path const& folder) {
        return edge::secrets::native_store_blocking(native, folder, revision, alias, label, *values);
    };
    co_return co_await run_change(std::move(services), std::move(step));
}

asio::awaitable<CommandResult> native_remove(Services services, CommandRequest request)
{
    StateStep step = [native = services->native, revision = request.args.get<std::string>("revision"),
                         alias = request.args.get<std::string>("alias")](fs::path const& folder) {
        return edge::secrets::native_remove_blocking(native, folder, revision, alias);
    };
    co_return co_await run_change(std::move(services), std::move(step));
}

asio::awaitable<CommandResult> native_recover(Services services, CommandRequest request)
{
    // Recovery names no alias: the step gets the native services, the folder and the revision.
    StateStep step
        = [native = services->native, revision = request.args.get<std::string>("revision")](
              fs::path const& folder) { return edge::secrets::native_recover_blocking(native, folder, revision); };
    co_return co_await run_change(std::move(services), std::move(step));
}

// Activation takes the vault by reference. Holding the shared pointer as a parameter keeps the
// vault alive in this frame until the activation has finished.
asio::awaitable<std::expected<void, std::string>> activation_task(Services services, fs::path vault_folder)
{
    co_return co_await edge::secrets::activate_secret_catalog(
        *services->vault, services->blocking_executor, std::move(vault_folder));
}

asio::awaitable<CommandResult> set_catalog(Services services, CommandRequest request)
{
    // Checked before the switch is stored, so a missing data folder leaves the switch as it was.
    auto vault_folder = services->data_folders.roaming();
    if (!vault_folder)
        co_return failure(secret_data_folder_unavailable_text);
    // Stored before the task is spawned, so that the activation started here runs with the new
    // setting.
    services->vault->activation.enabled.store(request.args.get<bool>("enabled"));
    auto task = common::async::spawn(services->executor, activation_task(services, *vault_folder));
    auto joined = co_await task.join();
    if (!joined)
        co_return failure(activation_task_failed_text);
    if (!*joined)
        co_return std::unexpected(std::move(joined->error()));
    co_return Value();
}

// Two stages: the reader refuses a list of the wrong shape as an argument error, then the
// validator checks the aliases it produced. Success replies null.
CommandResult validate_catalog(CommandRequest& request)
{
    auto aliases = read_alias_list(request, "aliases");
    if (!aliases)
        return std::unexpected(std::move(aliases.error()));
    if (auto valid = edge::secrets::validate_secret_aliases(*aliases); !valid)
        return std::unexpected(std::move(valid.error()));
    return Value();
}

CommandResult validate_browser_config(CommandRequest& request)
{
    auto config = edge::mcp::read_protected_browser_config(request.args.get<Value>("config"));
    // A config that cannot be read is an argument error with the reader's details; one that reads
    // well but fails the check below gets a fixed text without details.
    if (!config)
        return std::unexpected(argument_error("config", request.command, config.error()));
    if (!edge::secrets::validate_protected_browser_config(*config))
        return failure("invalid protected browser configuration");
    return Value();
}

// The 1Password listings.

constexpr std::uint64_t listing_output_limit = 2'097'152;
// Far smaller than the listing limit, since `op --version` has just a version to print.
constexpr std::uint64_t version_output_limit = 1024;
// An item with exactly 256 fields is still listed; one with 257 is refused as a whole.
constexpr std::size_t max_listed_fields = 256;

// Copies the words into owned strings, because the list and the views in it may be gone before the
// process starts. Each word stays one argument, so a vault name with a space is not split.
std::vector<std::string> op_args(std::initializer_list<std::string_view> words)
{
    return std::vector<std::string>(words.begin(), words.end());
}

Value account_json(edge::secrets::RawAccount const& account)
{
    return Value { { "id", account.account_uuid }, { "email", account.email }, { "url", account.url } };
}

Value vault_json(edge::secrets::OpVault const& vault)
{
    return Value { { "id", vault.id }, { "name", vault.name } };
}

// Without an "account" argument the result is nullopt, and run_op then passes no account on.
std::optional<std::string> optional_account(CommandRequest const& request)
{
    if (auto const* account = request.args.find<std::string>("account"))
        return *account;
    return std::nullopt;
}

// The output comes back as SecretText because `op item get` can print field values along with the
// names. The callers parse it through a view and copy out only what they list.
asio::awaitable<std::expected<platform::credentials::SecretText, std::string>> run_op(
    Services services, std::vector<std::string> args, std::optional<std::string> account, std::uint64_t limit)
{
    edge::secrets::OpCliRequest request;
    request.args = std::move(args);
    request.account = std::move(account);
    request.output_limit = limit;
    co_return co_await edge::secrets::run_op_cli(std::move(request), services->op_limits);
}

asio::awaitable<std::expected<Value, std::string>> op_accounts(Services services)
{
    std::vector<std::string> args = op_args({ "account", "list", "--format", "json" });
    auto output = co_await run_op(services, std::move(args), std::nullopt, listing_output_limit);
    if (!output)
        co_return std::unexpected(std::move(output.error()));
    auto raw = edge::secrets::read_raw_accounts(output->view());
    if (!raw)
        co_return failure("invalid 1Password account metadata");
    Value accounts = Value::array();
    for (auto const& account : *raw)
        accounts.push_back(account_json(account));
    co_return accounts;
}

// Does not reply with an error: a failed call shows up in the status instead. If the version call
// works but the account listing fails, the reply has installed true, account false, email null and
// an empty accounts list.
asio::awaitable<CommandResult> op_status(Services services)
{
    std::vector<std::string> args = op_args({ "--version" });
    auto version = co_await run_op(services, std::move(args), std::nullopt, version_output_limit);
    Value accounts = Value::array();
    // The accounts are asked for only after the version call succeeded, so a missing `op` costs
    // one attempt, not two.
    if (version) {
        auto listed = co_await op_accounts(services);
        if (listed)
            accounts = std::move(*listed);
    }
    Value status = Value::object();
    status["installed"] = version.has_value();
    status["account"] = !accounts.empty();
    status["email"] = accounts.empty() ? Value() : accounts[0]["email"];
    // Has to come last, because the move empties the array that the two lines above read.
    status["accounts"] = std::move(accounts);
    co_return status;
}

// Unlike op_status, this passes a failed listing on as the command's error.
asio::awaitable<CommandResult> list_accounts(Services services)
{
    co_return co_await op_accounts(std::move(services));
}

asio::awaitable<CommandResult> list_vaults(Services services, CommandRequest request)
{
    std::vector<std::string> args = op_args({ "vault", "list", "--format", "json" });
    auto output = co_await run_op(services, std::move(args), optional_account(request), listing_output_limit);
    if (!output)
        co_return std::unexpected(std::move(output.error()));
    auto vaults = edge::secrets::read_op_vaults(output->view());
    if (!vaults)
        co_return failure("invalid 1Password vault metadata");
    Value list = Value::array();
    for (auto const& vault : *vaults)
        list.push_back(vault_json(vault));
    co_return list;
}

// The origin of an item's primary address (else its first): http and https only.
Value item_origin(edge::secrets::RawItem const& item)
{
    // An item without addresses has a null origin; this return also makes the front() below valid.
    if (item.urls.empty())
        return Value();
    auto const primary = std::ranges::find_if(item.urls, [](auto const& url) { return url.primary; });
    auto const& candidate = primary != item.urls.end() ? *primary : item.urls.front();
    auto parsed = common::url::parse_url(candidate.href);
    // A chosen address that does not parse or has another scheme gives null; the item's remaining
    // addresses are not tried. For a web address the origin drops the path and query, so a
    // trailing /login is not passed on.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return Value();
    return parsed->origin();
}

Value item_json(edge::secrets::RawItem const& item)
{
    return Value { { "id", item.id }, { "title", item.title }, { "category", item.category },
        { "url", item_origin(item) } };
}

Value field_json(std::string name, edge::secrets::RawField const& field)
{
    // Null both when the field has no section and when its section has no label.
    Value section = field.section && field.section->label ? Value(*field.section->label) : Value();
    return Value { { "field", std::move(name) }, { "label", field.label }, { "kind", field.type },
        { "section", section } };
}

asio::awaitable<CommandResult> list_items(Services services, CommandRequest request)
{
    // Refers into the request, which this coroutine owns by value, so it stays valid across the
    // suspensions below.
    auto const& vault = request.args.get<std::string>("vault");
    // The selector becomes an argument of `op`, so it is checked before the process is started.
    if (auto valid = edge::secrets::validate_op_selector(vault, services->op_limits); !valid)
        co_return std::unexpected(std::move(valid.error()));
    std::vector<std::string> args = op_args({ "item", "list", "--vault", vault, "--format", "json" });
    auto output = co_await run_op(services, std::move(args), optional_account(request), listing_output_limit);
    if (!output)
        co_return std::unexpected(std::move(output.error()));
    auto items = edge::secrets::read_raw_items(output->view());
    if (!items)
        co_return failure("invalid 1Password item metadata");
    Value list = Value::array();
    for (auto const& item : *items)
        list.push_back(item_json(item));
    co_return list;
}

// The vault is checked first and its error wins; the item's result is returned only when the vault
// passed.
std::expected<void, std::string> check_selectors(
    std::string const& vault, std::string const& item, edge::secrets::OpLimits const& limits)
{
    if (auto valid = edge::secrets::validate_op_selector(vault, limits); !valid)
        return valid;
    return edge::secrets::validate_op_selector(item, limits);
}

asio::awaitable<CommandResult> list_fields(Services services, CommandRequest request)
{
    auto const& vault = request.args.get<std::string>("vault");
    auto const& item = request.args.get<std::string>("item");
    if (auto valid = check_selectors(vault, item, services->op_limits); !valid)
        co_return std::unexpected(std::move(valid.error()));
    std::vector<std::string> args = op_args({ "item", "get", item, "--vault", vault, "--format", "json" });
    auto output = co_await run_op(services, std::move(args), optional_account(request), listing_output_limit);
    if (!output)
        co_return std::unexpected(std::move(output.error()));
    auto description = edge::secrets::read_raw_description(output->view());
    if (!description)
        co_return failure("invalid 1Password field metadata");
    // Checked before the loop, so an oversized item is refused without building part of a reply.
    if (description->fields.size() > max_listed_fields)
        co_return failure("too many fields in the selected 1Password item");
    // Names already listed, kept to detect duplicates: a field name must point to one field of the
    // item.
    std::set<std::string, std::less<>> names;
    Value list = Value::array();
    for (auto const& field : description->fields) {
        // One bad identifier refuses the whole listing; the fields gathered so far are dropped.
        if (!edge::secrets::is_valid_op_field_identifier(field.id, services->op_limits))
            co_return failure("invalid 1Password field identifier");
        std::string name = field.id;
        if (field.section) {
            if (!edge::secrets::is_valid_op_field_identifier(field.section->id, services->op_limits))
                co_return failure("invalid 1Password field identifier");
            // A field in a section is named by both ids: section "login" with field "user" gives
            // "login/user", while the same field without a section is just "user". Equal field ids
            // in different sections thus stay distinct.
            name = field.section->id + "/" + field.id;
        }
        // The insert runs only for a valid name, and its second member is false when the name was
        // already there. It stores a copy, so the name can still be moved into the reply below.
        if (!edge::secrets::is_valid_secret_field_name(name) || !names.insert(name).second)
            co_return failure("ambiguous 1Password field identifier");
        list.push_back(field_json(std::move(name), field));
    }
    co_return list;
}

}

// Stops at the first name that is refused and returns that error. The lambdas hold the services by
// shared pointer and hand them to coroutines that take them by value, so a running command keeps
// them alive by itself.
std::expected<void, std::string> register_secret_commands(CommandBodies& bodies, Services services)
{
    TRY(bodies.set_async("secrets_catalog_save",
        [services](CommandRequest request) { return catalog_save(services, std::move(request)); }));
    TRY(bodies.set_async("secrets_catalog_load",
        [services](CommandRequest request) { return catalog_load(services, std::move(request)); }));
    TRY(bodies.set_async("secrets_native_store",
        [services](CommandRequest request) { return native_store(services, std::move(request)); }));
    TRY(bodies.set_async("secrets_native_remove",
        [services](CommandRequest request) { return native_remove(services, std::move(request)); }));
    TRY(bodies.set_async("secrets_native_recover",
        [services](CommandRequest request) { return native_recover(services, std::move(request)); }));
    TRY(bodies.set_async("secrets_set_catalog",
        [services](CommandRequest request) { return set_catalog(services, std::move(request)); }));
    // The two checks are registered as synchronous: they need neither the services nor a
    // suspension, and so take the request by reference.
    TRY(bodies.set_sync("secrets_validate_catalog", validate_catalog));
    TRY(bodies.set_sync("secrets_validate_browser_config", validate_browser_config));
    // This command and the account listing take no arguments, so their request is ignored.
    TRY(bodies.set_async("secrets_op_status", [services](CommandRequest) { return op_status(services); }));
    TRY(bodies.set_async("secrets_list_accounts", [services](CommandRequest) { return list_accounts(services); }));
    TRY(bodies.set_async("secrets_list_vaults",
        [services](CommandRequest request) { return list_vaults(services, std::move(request)); }));
    TRY(bodies.set_async(
        "secrets_list_items", [services](CommandRequest request) { return list_items(services, std::move(request)); }));
    TRY(bodies.set_async("secrets_list_fields",
        [services](CommandRequest request) { return list_fields(services, std::move(request)); }));
    return {};
}

}
