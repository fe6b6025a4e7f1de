/*
 * Runs the secrets commands against a started program and checks the replies along with what they
 * leave behind: the active catalog, the fake credential store and files on disk. Changes carry the
 * revision of an earlier reply, so the tests pass `revision` from one reply to the next. A catalog
 * state comes back as an object, a failure as plain text, and success with nothing to report as
 * null. A second fixture adds a fake `op` program whose output and exit code the tests set and
 * whose recorded runs show which processes were started.
 */
#include "desktop/secrets/secret_commands.h"

#include "edge-core/secrets/catalog_operations.h"
#include "edge-core/secrets/native.h"
#include "edge-core/secrets/secret_vault.h"
#include "platform/credentials/credential_store_fake.h"

#include "common/async/block_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include <string>
#include <unistd.h>
#include <vector>

#include "desktop/tests/program_commands_harness.h"
#include "testing/fake_op.h"

namespace zarn::desktop {
namespace {

using common::json::Value;
using edge::secrets::SecretAlias;

Value http_grant(std::string field)
{
    return Value { { "kind", "http" }, { "origin", "https://api.example.com" }, { "methods", Value::array({ "GET" }) },
        { "paths", Value::array({ "/v1" }) },
        { "auth", Value { { "mode", "bearer" }, { "field", std::move(field) } } } };
}

Value op_entry(std::string alias)
{
    return Value { { "alias", std::move(alias) }, { "provider", "one_password" }, { "locator", "op://Private/item" },
        { "fields", Value::array({ "token" }) }, { "usages", Value::array({ http_grant("token") }) } };
}

// Tells a catalog state from an error by shape: an error text is a JSON string, so the object test
// comes before the member lookups.
bool is_state(Value const& reply)
{
    return reply.is_object() && reply.contains("revision") && reply.contains("cleanup_pending");
}

class SecretCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside `start` would only end that function; the macro makes it end
        // `SetUp` too, before the code below relies on the program. The callback is the point
        // where the test gets hold of the credential store and swaps the session check.
        ASSERT_NO_FATAL_FAILURE(harness_.start([this](ProgramServices& program) {
            store_ = std::dynamic_pointer_cast<platform::credentials::CredentialStoreFake>(
                program.platform.credential_store);
            // The replacement only counts its runs. That count is the sign of an activation when
            // the resulting list is the same as before.
            program.secret_vault->state().browser_session_check
                = [this](edge::secrets::ActiveCatalog&) -> boost::asio::awaitable<void> {
                ++session_checks_;
                co_return;
            };
        }));
        ASSERT_NE(store_, nullptr);
    }

    std::vector<SecretAlias> active()
    {
        // Blocks the test thread on the asynchronous copy. A function that returns a value cannot
        // use ASSERT, so a failed copy is recorded as a non-fatal failure and yields an empty
        // list; a test that expects an empty catalog still fails.
        auto copied = common::async::block_on(
            harness_.runtime(), harness_.program()->secret_vault->state().active_catalog.copy());
        EXPECT_TRUE(copied);
        return copied ? std::move(*copied) : std::vector<SecretAlias> {};
    }

    Value load(Value initial = Value::array())
    {
        return harness_.call("secrets_catalog_load", Value { { "initial", initial } });
    }

    test_support::ProgramCommandsHarness harness_ { "zarn-secret-commands" };
    std::shared_ptr<platform::credentials::CredentialStoreFake> store_;
    std::atomic<int> session_checks_ { 0 };
};

// Follows one catalog through off, on and off again. The loaded `api` and the stored `mail` make
// two aliases, which become active only once the catalog is enabled; removing `mail` leaves one,
// and disabling leaves none.
TEST_F(SecretCommands, ChangesActivateTheCatalogOnlyWhileTheVaultIsOn)
{
    auto loaded = load(Value::array({ op_entry("api") }));
    ASSERT_TRUE(is_state(loaded)) << loaded;
    EXPECT_EQ(loaded["aliases"].size(), 1u);
    EXPECT_TRUE(active().empty()) << "a load never activates";

    // Off from the start: a native store succeeds and the catalog in force stays empty.
    auto stored = harness_.call("secrets_native_store",
        Value { { "revision", loaded["revision"] }, { "alias", "mail" }, { "values", Value { { "password", "p" } } } });
    ASSERT_TRUE(is_state(stored)) << stored;
    EXPECT_TRUE(active().empty());

    EXPECT_EQ(harness_.call("secrets_set_catalog", Value { { "enabled", true } }), Value());
    ASSERT_EQ(active().size(), 2u);
    EXPECT_EQ(active()[1].alias, "mail");
    // The second enable leaves the list unchanged, so the count is what shows another activation.
    // The comparison is greater-than because the number of checks per activation is not fixed
    // here.
    int const checks = session_checks_;
    EXPECT_EQ(harness_.call("secrets_set_catalog", Value { { "enabled", true } }), Value());
    EXPECT_GT(session_checks_, checks) << "every call activates again";

    // A stale revision fails, and the activation still runs.
    auto stale = harness_.call(
        "secrets_catalog_save", Value { { "revision", loaded["revision"] }, { "aliases", Value::array() } });
    // The native store moved the catalog past `loaded["revision"]`, so this save is refused. Had
    // it gone through, its empty list would have replaced both aliases.
    EXPECT_EQ(stale, edge::secrets::catalog_revision_changed_text);
    EXPECT_EQ(active().size(), 2u);

    auto removed
        = harness_.call("secrets_native_remove", Value { { "revision", stored["revision"] }, { "alias", "mail" } });
    ASSERT_TRUE(is_state(removed)) << removed;
    EXPECT_EQ(active().size(), 1u);
    EXPECT_EQ(store_->entry_count(), 0u);

    auto recovered = harness_.call("secrets_native_recover", Value { { "revision", removed["revision"] } });
    ASSERT_TRUE(is_state(recovered)) << recovered;
    EXPECT_FALSE(recovered["cleanup_pending"].get<bool>());

    EXPECT_EQ(harness_.call("secrets_set_catalog", Value { { "enabled", false } }), Value());
    EXPECT_TRUE(active().empty());
    // Uses `removed["revision"]` a second time, which relies on a recovery with nothing pending
    // leaving that revision usable. Recovery must not bring the catalog back while the vault is
    // off.
    auto while_off = harness_.call("secrets_native_recover", Value { { "revision", removed["revision"] } });
    ASSERT_TRUE(is_state(while_off)) << while_off;
    EXPECT_TRUE(active().empty());
}

// The page pushes an activation on every change of its settings, so a change often meets one. An
// activation of this process holding the catalog's file lock for its inspection makes a change wait
// for its turn; only another process's hold answers "busy".
TEST_F(SecretCommands, AChangeWaitsForThisProcesssActivationInsteadOfFindingTheCatalogBusy)
{
    auto loaded = load();
    ASSERT_TRUE(is_state(loaded)) << loaded;
    auto& activation = harness_.program()->secret_vault->state().activation;
    // The test plays a running activation: it takes the turn first and the file lock second. With
    // `try_lock` an unexpected holder fails the test instead of hanging it.
    auto turn = activation.mutex.try_lock();
    ASSERT_TRUE(turn);
    // The optional around the lock result lets `reset` release the file at a chosen point instead
    // of at the end of the test.
    std::optional held { edge::secrets::lock_secret_catalog(harness_.roaming()) };
    ASSERT_TRUE(*held) << held->error();

    // `send` returns without waiting for the reply, where `call` would wait on the held turn. Both
    // requests must stay unanswered for 300 ms; an earlier reply would mean that one had skipped
    // the turn or given up as busy.
    auto stored = harness_.send("secrets_native_store",
        Value { { "revision", loaded["revision"] }, { "alias", "mail" }, { "values", Value { { "password", "p" } } } });
    auto loading = harness_.send("secrets_catalog_load", Value { { "initial", Value::array() } });
    harness_.run_until_settled(*stored, std::chrono::milliseconds(300));
    EXPECT_FALSE(stored->is_settled()) << stored->body();
    EXPECT_FALSE(loading->is_settled()) << loading->body();

    // The file lock has to go before the turn. In the other order a waiting command could get its
    // turn while the file is still locked.
    held.reset();
    turn.reset();
    harness_.run_until_settled(*stored, std::chrono::seconds(10));
    harness_.run_until_settled(*loading, std::chrono::seconds(10));
    ASSERT_TRUE(stored->is_settled());
    ASSERT_TRUE(loading->is_settled());
    EXPECT_TRUE(is_state(stored->body())) << stored->body();
    EXPECT_TRUE(is_state(loading->body())) << loading->body();
    EXPECT_EQ(store_->entry_count(), 1u);
}

// Starts with one active alias, because only then does an empty list afterwards show that the old
// entries were dropped.
TEST_F(SecretCommands, AnUnusableCatalogInstallsAnEmptyListAndSaysWhy)
{
    ASSERT_TRUE(is_state(load(Value::array({ op_entry("api") }))));
    EXPECT_EQ(harness_.call("secrets_set_catalog", Value { { "enabled", true } }), Value());
    ASSERT_EQ(active().size(), 1u);
    zarn::test::write_file(harness_.roaming() / edge::secrets::secret_catalog_file_name, "[");
    EXPECT_EQ(harness_.call("secrets_set_catalog", Value { { "enabled", true } }), edge::secrets::catalog_invalid);
    EXPECT_TRUE(active().empty());
}

// Separates two kinds of refusal. Arguments of the wrong shape fail with `invalid args` in the
// text, while a well-formed entry with unacceptable content, such as the empty alias at the end,
// gets a validation text without it.
TEST_F(SecretCommands, ArgumentsAreReadStrictly)
{
    auto const state = load();
    ASSERT_TRUE(is_state(state));
    auto const revision = state["revision"];
    // Each use starts from a fresh entry and applies one change, so rows cannot affect each other
    // and a refusal can be traced to that change.
    auto entry_with = [](std::function<void(Value&)> change) {
        Value entry = op_entry("api");
        change(entry);
        return Value::array({ entry });
    };
    // `refused` expects a text containing `invalid args`; otherwise the reply must be null.
    // Strictness depends on the level: an unknown key is dropped on the entry but refused in a
    // grant or its `auth`, and `usages` may be missing while `fields` may not be null.
    struct Row {
        std::string what;
        std::string command;
        Value arguments;
        bool refused;
    };
    std::vector<Row> const rows {
        { "initial null", "secrets_catalog_load", Value { { "initial", nullptr } }, true },
        { "aliases null", "secrets_catalog_save", Value { { "revision", revision }, { "aliases", nullptr } }, true },
        { "enabled as text", "secrets_set_catalog", Value { { "enabled", "true" } }, true },
        { "enabled as number", "secrets_set_catalog", Value { { "enabled", 1 } }, true },
        { "a value that is a number", "secrets_native_store",
            Value { { "revision", revision }, { "alias", "m" }, { "values", Value { { "a", 1 } } } }, true },
        { "an unknown entry key is dropped", "secrets_validate_catalog",
            Value { { "aliases", entry_with([](Value& e) { e["colour"] = "red"; }) } }, false },
        { "an unknown grant key", "secrets_validate_catalog",
            Value { { "aliases", entry_with([](Value& e) { e["usages"][0]["colour"] = "red"; }) } }, true },
        { "an unknown auth key", "secrets_validate_catalog",
            Value { { "aliases", entry_with([](Value& e) { e["usages"][0]["auth"]["colour"] = "red"; }) } }, true },
        { "a grant without kind", "secrets_validate_catalog",
            Value { { "aliases", entry_with([](Value& e) { e["usages"][0].erase("kind"); }) } }, true },
        { "an unknown provider", "secrets_validate_catalog",
            Value { { "aliases", entry_with([](Value& e) { e["provider"] = "vault"; }) } }, true },
        { "fields null", "secrets_validate_catalog",
            Value { { "aliases", entry_with([](Value& e) { e["fields"] = nullptr; }) } }, true },
        { "no usages", "secrets_validate_catalog",
            Value { { "aliases", entry_with([](Value& e) { e.erase("usages"); }) } }, false },
    };
    // Taken after the load, so that only the rows can raise it.
    auto const calls = store_->call_count();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        auto reply = harness_.call(row.command, row.arguments);
        if (row.refused) {
            ASSERT_TRUE(reply.is_string()) << reply;
            EXPECT_NE(reply.get<std::string>().find("invalid args"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply, Value()) << reply;
        }
    }
    EXPECT_EQ(store_->call_count(), calls) << "nothing stored";
    EXPECT_EQ(load()["revision"], revision) << "nothing saved";

    auto invalid = harness_.call("secrets_validate_catalog", Value { { "aliases", Value::array({ op_entry("") }) } });
    ASSERT_TRUE(invalid.is_string());
    EXPECT_EQ(invalid.get<std::string>().find("invalid args"), std::string::npos) << "a validation text: " << invalid;
}

TEST_F(SecretCommands, LabelAbsentOrNullKeepsNone)
{
    auto state = load();
    // Stores the same alias twice, first with a null label and then with `Mail`, each time with
    // the revision of the previous reply. The label must come back exactly as sent.
    for (auto label : { Value(), Value("Mail") }) {
        Value arguments { { "revision", state["revision"] }, { "alias", "mail" },
            { "values", Value { { "p", "v" } } } };
        arguments["label"] = label;
        state = harness_.call("secrets_native_store", arguments);
        ASSERT_TRUE(is_state(state)) << state;
        EXPECT_EQ(state["aliases"][0]["label"], label);
    }
}

// Values never come back: not in a reply, an error text or the log file, whether the store works or
// fails.
TEST_F(SecretCommands, StoredValuesAppearInNoReplyOrLog)
{
    auto state = load();
    std::vector<std::string> canaries;
    // Round 0 lets the store work, round 1 makes it fail. The state from round 0 is kept, so round
    // 1 sends a current revision and its failure comes from the store, not from a stale revision.
    for (int round = 0; round < 2; ++round) {
        std::string const canary = "native-canary-" + std::to_string(round) + "-" + std::to_string(::getpid());
        canaries.push_back(canary);
        store_->fail_always(
            round == 0 ? std::nullopt : std::optional(platform::credentials::CredentialStoreFake::Fault::DbusError));
        auto reply = harness_.call("secrets_native_store",
            Value { { "revision", state["revision"] }, { "alias", "mail" },
                { "values", Value { { "password", canary } } } });
        EXPECT_EQ(reply.dump().find(canary), std::string::npos) << reply;
        if (round == 0) {
            ASSERT_TRUE(is_state(reply)) << reply;
            state = reply;
        } else {
            EXPECT_EQ(reply, edge::secrets::native_write_failed_text);
        }
    }
    store_->fail_always(std::nullopt);
    for (auto const& entry : std::filesystem::recursive_directory_iterator(harness_.temp())) {
        if (!entry.is_regular_file())
            continue;
        auto const text = zarn::test::read_file(entry.path());
        for (auto const& canary : canaries)
            EXPECT_EQ(text.find(canary), std::string::npos) << entry.path();
    }
}

// The 1Password listings against the fake op.
class SecretOpCommands : public SecretCommands {
protected:
    void output(std::string text) { fake_op_.set("FAKE_OP_STDOUT", std::move(text)); }
    // Fixture members are constructed before `SetUp` runs, so the fake exists when the program
    // starts. Its settings last from one command to the next until a test changes them.
    zarn::test::FakeOp fake_op_;
};

// For the same `op` result, the status command answers with its usual object while
// `secrets_list_accounts` returns an error text. The test compares the two for a failing exit code
// and for output that is not JSON.
TEST_F(SecretOpCommands, StatusFoldsEveryFailureIntoItsFlags)
{
    fake_op_.set("FAKE_OP_EXIT", "1");
    EXPECT_EQ(harness_.call("secrets_op_status", Value::object()),
        (Value { { "installed", false }, { "account", false }, { "email", nullptr }, { "accounts", Value::array() } }));
    EXPECT_EQ(fake_op_.runs().size(), 1u) << "op is not started a second time";
    EXPECT_EQ(harness_.call("secrets_list_accounts", Value::object()), edge::secrets::op_request_failed_text);

    fake_op_.set("FAKE_OP_EXIT", "0");
    output(
        R"([{"url":"a.example","email":"a@x","account_uuid":"A1"},{"url":"b.example","email":"b@x","account_uuid":"B2"}])");
    auto status = harness_.call("secrets_op_status", Value::object());
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["account"], true);
    EXPECT_EQ(status["email"], "a@x");
    EXPECT_EQ(status["accounts"][1], (Value { { "id", "B2" }, { "email", "b@x" }, { "url", "b.example" } }));

    output("not json");
    status = harness_.call("secrets_op_status", Value::object());
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["accounts"], Value::array());
    EXPECT_EQ(harness_.call("secrets_list_accounts", Value::object()), "invalid 1Password account metadata");
}

TEST_F(SecretOpCommands, VaultsAndItemsWithTheirSelectorsAndOrigins)
{
    output(R"([{"id":"v1","name":"Private"}])");
    EXPECT_EQ(harness_.call("secrets_list_vaults", Value::object()),
        Value::array({ Value { { "id", "v1" }, { "name", "Private" } } }));
    EXPECT_EQ(harness_.call("secrets_list_vaults", Value { { "account", "A1" } }).size(), 1u);
    auto runs = fake_op_.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].arguments, (std::vector<std::string> { "vault", "list", "--format", "json" }));
    EXPECT_EQ(runs[1].arguments, (std::vector<std::string> { "--account", "A1", "vault", "list", "--format", "json" }));

    // An empty selector names nothing, and one with a leading dash could be taken by `op` as an
    // option. Both are refused before a process starts, so the run count stays at 2.
    for (auto const* bad : { "", "-v" })
        EXPECT_EQ(
            harness_.call("secrets_list_items", Value { { "vault", bad } }), edge::secrets::op_selector_invalid_text);
    EXPECT_EQ(fake_op_.runs().size(), 2u) << "a bad selector starts nothing";

    output(R"([
        {"id":"i1","title":"t","category":"LOGIN","urls":[{"href":"ftp://files.example","primary":true},{"href":"https://a.example"}]},
        {"id":"i2","title":"t","category":"LOGIN","urls":[{"href":"https://b.example:443/x?y"},{"href":"https://c.example","primary":false}]},
        {"id":"i3","title":"t","category":"LOGIN","urls":[{"href":"https://d.example:8443/p","primary":true}]},
        {"id":"i4","title":"t","category":"LOGIN","urls":[]}
    ])");
    auto items = harness_.call("secrets_list_items", Value { { "vault", "v1" } });
    ASSERT_TRUE(items.is_array()) << items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["url"], nullptr) << "a non-http primary gives null, later entries unused";
    EXPECT_EQ(items[1]["url"], "https://b.example");
    EXPECT_EQ(items[2]["url"], "https://d.example:8443");
    EXPECT_EQ(items[3]["url"], nullptr);
    EXPECT_EQ(items[0], (Value { { "id", "i1" }, { "title", "t" }, { "category", "LOGIN" }, { "url", nullptr } }));
    EXPECT_EQ(fake_op_.runs().back().arguments,
        (std::vector<std::string> { "item", "list", "--vault", "v1", "--format", "json" }));
}

// Builds one field of `op` output as text. The arguments are inserted unescaped, so callers must
// pass strings that need no JSON escaping. A section is written only for a non-empty section id,
// with the label `S` to tell it apart from the id.
std::string field_json(std::string id, std::string section_id = {}, std::string value = "v")
{
    std::string text = R"({"id":")" + id + R"(","label":"L )" + id + R"(","type":"CONCEALED","value":")" + value + "\"";
    if (!section_id.empty())
        text += R"(,"section":{"id":")" + section_id + R"(","label":"S"})";
    return text + "}";
}

std::string description(std::vector<std::string> const& fields)
{
    std::string text = R"({"id":"i1","fields":[)";
    for (std::size_t i = 0; i < fields.size(); ++i)
        text += (i ? "," : "") + fields[i];
    return text + "]}";
}

// A field outside a section is named by its id alone, `password`. Inside one, the section id and a
// slash come first, so `pin` in `extra` becomes `extra/pin`, while `section` shows the label `S`.
// Both fields hold the canary as their value, and the reply must not contain it.
TEST_F(SecretOpCommands, FieldsAreNamedBySectionAndNeverCarryAValue)
{
    std::string const canary = "op-canary-7d1f2a";
    output(description({ field_json("password", "", canary), field_json("pin", "extra", canary) }));
    auto fields = harness_.call("secrets_list_fields", Value { { "vault", "v1" }, { "item", "i1" } });
    ASSERT_TRUE(fields.is_array()) << fields;
    EXPECT_EQ(fields[0],
        (Value {
            { "field", "password" }, { "label", "L password" }, { "kind", "CONCEALED" }, { "section", nullptr } }));
    EXPECT_EQ(fields[1]["field"], "extra/pin");
    EXPECT_EQ(fields[1]["section"], "S");
    EXPECT_EQ(fields.dump().find(canary), std::string::npos);
    EXPECT_EQ(fake_op_.runs().back().arguments,
        (std::vector<std::string> { "item", "get", "i1", "--vault", "v1", "--format", "json" }));

    std::vector<std::string> many;
    // 256 fields are still accepted. Adding `last` makes 257, which must be refused as a whole,
    // not cut short.
    for (int i = 0; i < 256; ++i)
        many.push_back(field_json("f" + std::to_string(i)));
    output(description(many));
    EXPECT_EQ(harness_.call("secrets_list_fields", Value { { "vault", "v1" }, { "item", "i1" } }).size(), 256u);
    many.push_back(field_json("last"));
    output(description(many));
    struct Row {
        std::string what;
        std::string output;
        std::string expected;
    };
    // A slash in an id is refused, since `a/b` would read the same as field `b` in section `a`. In
    // the length row each part fits alone, but 100 bytes of section, a slash and 200 bytes of id
    // make 301, above 256. An item without `fields` is no error and gives an empty list.
    std::vector<Row> const rows {
        { "257 fields", description(many), "too many fields in the selected 1Password item" },
        { "the same id twice", description({ field_json("a"), field_json("a") }),
            "ambiguous 1Password field identifier" },
        { "a slash in an id", description({ field_json("a/b") }), "invalid 1Password field identifier" },
        { "blank id", description({ field_json("   ") }), "invalid 1Password field identifier" },
        { "composed name over 256 bytes", description({ field_json(std::string(200, 'a'), std::string(100, 's')) }),
            "ambiguous 1Password field identifier" },
        { "a field without label", R"({"fields":[{"id":"a","type":"STRING"}]})", "invalid 1Password field metadata" },
        { "no fields", R"({"id":"i1"})", "[]" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        output(row.output);
        auto reply = harness_.call("secrets_list_fields", Value { { "vault", "v1" }, { "item", "i1" } });
        EXPECT_EQ(reply.is_string() ? reply.get<std::string>() : reply.dump(), row.expected);
    }
    EXPECT_EQ(harness_.call("secrets_list_fields", Value { { "vault", "v1" }, { "item", "-x" } }),
        edge::secrets::op_selector_invalid_text);

    // An op that prints the canary to its error stream and fails: only the fixed text comes back.
    fake_op_.set("FAKE_OP_STDOUT", std::nullopt);
    fake_op_.set("FAKE_OP_STDERR", canary);
    fake_op_.set("FAKE_OP_EXIT", "1");
    auto failed = harness_.call("secrets_list_fields", Value { { "vault", "v1" }, { "item", "i1" } });
    EXPECT_EQ(failed, edge::secrets::op_request_failed_text);
    // Other processes on the machine can often see command-line arguments, so the recorded runs
    // are searched for the canary too.
    for (auto const& run : fake_op_.runs())
        for (auto const& argument : run.arguments)
            EXPECT_EQ(argument.find(canary), std::string::npos);
}

}
}
