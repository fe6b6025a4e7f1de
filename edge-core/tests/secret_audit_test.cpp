/*
 * Each use of a secret should leave one line in the edge log, and these tests read that log back
 * to prove it. cancelled_secret_audit looks the reference up in the catalog and returns a record
 * that starts out as cancelled; the use sets its result and hands it to write_secret_audit. A
 * record dropped before that writes its line as cancelled. The fixture's manual clock supplies the
 * durations, so they are exact numbers.
 */
#include "edge-core/secrets/audit.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/time/clock_manual.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

using namespace std::chrono_literals;

// The members are public because the coroutines below are lambdas that reach the fixture through a
// reference.
class SecretAudit : public ::testing::Test {
public:
    SecretAudit()
    {
        SecretAlias api;
        api.alias = "api";
        api.fields = { "token", "a/b" };
        common::async::block_on(runtime, install({ api }));
        context.data_dir = folder.path();
        // The record and the log share one manual clock, so time moves just when a test advances
        // it.
        options.clock = &clock;
        options.log.clock = &clock;
    }

    // The list is taken by value so that it lives in the coroutine's frame while the lock is
    // awaited.
    boost::asio::awaitable<void> install(std::vector<SecretAlias> aliases)
    {
        auto access = co_await catalog.lock();
        access.aliases() = std::move(aliases);
    }

    // The compact text of each "secret" entry in the edge log, oldest first.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> texts;
        // The limit of 100 is well above the six lines of the largest test, so a surplus line
        // would show up in the comparison.
        for (auto const& line : tail_edge_log(folder.path(), std::string("secret"), 100))
            texts.push_back(common::json::write(line.at("entry")));
        return texts;
    }

    // Declared first and so destroyed last, after the runtime and everything else that may use the
    // folder.
    test::TempFolder folder { "zarn-secret-audit" };
    common::async::Runtime runtime;
    common::ManualClock clock;
    ActiveCatalog catalog;
    WsHandlerContext context;
    SecretAuditOptions options;
};

TEST_F(SecretAudit, OneLinePerUseWithTheReferenceOnlyWhenTheCatalogKnowsIt)
{
    struct Row {
        std::string reference;
        SecretAuditUsage usage;
        std::optional<std::string> origin;
        SecretAuditResult result;
        std::chrono::milliseconds took;
        std::string expected;
    };
    // The origin is logged as given, capitals included, and a missing one becomes null. The last
    // three rows have an unknown field, an unknown alias and a malformed reference; each is logged
    // as "unavailable", so text the catalog does not know stays out of the log.
    std::vector<Row> const rows {
        { "secret://api/token", SecretAuditUsage::Http, "https://API.example.com", SecretAuditResult::Success, 1500ms,
            R"({"reference":"secret://api/token","usage":"http","origin":"https://API.example.com","result":"success","duration_ms":1500})" },
        { "secret://api/a/b", SecretAuditUsage::BrowserLogin, "https://login.test",
            SecretAuditResult::UnsuccessfulStatus, 0ms,
            R"({"reference":"secret://api/a/b","usage":"browser_login","origin":"https://login.test","result":"unsuccessful_status","duration_ms":0})" },
        { "secret://api/token", SecretAuditUsage::BrowserAction, std::nullopt, SecretAuditResult::DeniedOrFailed, 7ms,
            R"({"reference":"secret://api/token","usage":"browser_action","origin":null,"result":"denied_or_failed","duration_ms":7})" },
        { "secret://api/password", SecretAuditUsage::BrowserStatus, std::nullopt, SecretAuditResult::DeniedOrFailed,
            1ms,
            R"({"reference":"unavailable","usage":"browser_status","origin":null,"result":"denied_or_failed","duration_ms":1})" },
        { "secret://nobody/token", SecretAuditUsage::BrowserClose, std::nullopt, SecretAuditResult::Success, 1ms,
            R"({"reference":"unavailable","usage":"browser_close","origin":null,"result":"success","duration_ms":1})" },
        { "secret:/api/token", SecretAuditUsage::Http, std::nullopt, SecretAuditResult::DeniedOrFailed, 1ms,
            R"({"reference":"unavailable","usage":"http","origin":null,"result":"denied_or_failed","duration_ms":1})" },
    };
    std::vector<std::string> expected;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.reference);
        auto record = common::async::block_on(
            runtime, cancelled_secret_audit(catalog, context, row.reference, row.usage, row.origin, options));
        ASSERT_TRUE(record);
        // Cancelled is the starting result, so a use that stops early needs no code of its own to
        // be logged correctly.
        EXPECT_EQ(record->result(), SecretAuditResult::Cancelled);
        // The clock moves between creating and writing the record, which is the span logged:
        // 1500ms gives "duration_ms":1500.
        clock.advance(row.took);
        record->set_result(row.result);
        // The record is moved into the call, and its emptied shell is destroyed at the end of each
        // round.
        write_secret_audit(std::move(*record));
        expected.push_back(row.expected);
    }
    // The records are gone by now: none wrote a second line.
    EXPECT_EQ(entries(), expected);
}

TEST_F(SecretAudit, AnAbortedUseWritesOneCancelledLineWithTheTimeSoFar)
{
    // Tells the test thread that the record exists; without it the abort could come too early and
    // leave no line.
    auto [armed, is_armed] = common::async::make_one_shot<bool>();
    auto use = [](SecretAudit& fixture, common::async::OneShotSender<bool> armed) -> boost::asio::awaitable<void> {
        auto record = co_await cancelled_secret_audit(fixture.catalog, fixture.context, "secret://api/token",
            SecretAuditUsage::Http, "https://api.example.com", fixture.options);
        armed.send(true);
        // Waits for a destination that never answers.
        co_await common::async::sleep_for(24h);
        // Not reached in this test: the abort ends the coroutine during its sleep, and the record
        // is destroyed with the frame.
        record.set_result(SecretAuditResult::Success);
        write_secret_audit(std::move(record));
    };
    auto handle = common::async::spawn(runtime.executor(), use(*this, std::move(armed)));
    ASSERT_TRUE(is_armed.blocking_receive());
    // Advanced after the signal, so all 250ms fall within the record's life.
    clock.advance(250ms);
    handle.abort();
    // Joining waits for the task to end, so the log is read after the dropped record has written
    // its line.
    auto outcome = handle.blocking_join();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().is_cancelled());
    EXPECT_EQ(entries(),
        std::vector<std::string> {
            R"({"reference":"secret://api/token","usage":"http","origin":"https://api.example.com","result":"cancelled","duration_ms":250})" });
}

TEST_F(SecretAudit, AUseAbortedBeforeItsRecordExistsLeavesNoLine)
{
    // The catalog is held elsewhere, so the record's look-up waits for it.
    std::optional<ActiveCatalog::Access> held;
    {
        auto locked = common::async::block_on(runtime, catalog.lock());
        ASSERT_TRUE(locked);
        // The guard moves out of the inner block and keeps the catalog locked until the reset
        // below.
        held.emplace(std::move(*locked));
    }
    // The closure is a temporary that is gone after this statement, so the fixture comes in as a
    // parameter, which the coroutine frame keeps, and not as a capture.
    auto handle = common::async::spawn(runtime.executor(), [](SecretAudit& fixture) -> boost::asio::awaitable<void> {
        auto record = co_await cancelled_secret_audit(
            fixture.catalog, fixture.context, "secret://api/token", SecretAuditUsage::Http, {}, fixture.options);
        write_secret_audit(std::move(record));
    }(*this));
    // No signal is needed here: whether the task has started or already waits for the lock, it has
    // no record yet.
    handle.abort();
    EXPECT_FALSE(handle.blocking_join());
    // Released after the join, so the look-up cannot complete before the abort takes effect.
    held.reset();
    EXPECT_TRUE(entries().empty());
}

}
}
