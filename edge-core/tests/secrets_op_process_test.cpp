/*
 * Checks how the op command-line tool is found, called, limited and ended, with a scripted fake in
 * its place. Tests without a fixture cover the checks on selectors and field names, the argument
 * order and the search path. The fixture's read() goes through op_read, which builds one reference
 * and accepts only non-empty text, while run() goes through run_op_cli, which returns raw bytes
 * under a limit given by the request. FAKE_OP_ environment variables script the fake, which
 * records each run's arguments and process id for the tests to inspect.
 */
#include "edge-core/secrets/op_process.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/fake_op.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"

namespace zarn::edge::secrets::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = std::expected<std::string, std::string>;

// Two threads per pool are enough here and keep the side-by-side test strict, as it has three runs
// in progress at once.
common::async::RuntimeOptions small_runtime()
{
    common::async::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    options.transfer_threads = 1;
    return options;
}

class OpProcess : public ::testing::Test {
protected:
    // Flattens the task's result and the tool's into one reply; the "task: " prefix marks a
    // failure of the task itself.
    Reply read(std::string locator, std::optional<std::string> account, std::string field, OpLimits limits = {})
    {
        auto value = common::async::block_on(
            runtime_, op_read(std::move(locator), std::move(account), std::move(field), limits));
        if (!value)
            return std::unexpected("task: " + value.error().message());
        if (!*value)
            return std::unexpected(value->error());
        return std::string(value->value().view());
    }

    Reply run(OpCliRequest request, OpLimits limits = {})
    {
        auto value = common::async::block_on(runtime_, run_op_cli(std::move(request), limits));
        if (!value)
            return std::unexpected("task: " + value.error().message());
        if (!*value)
            return std::unexpected(value->error());
        return std::string(value->value().view());
    }

    // Comes before runtime_, so the fake is in place before the runtime starts and is removed only
    // after it has stopped.
    zarn::test::FakeOp fake_op_;
    common::async::Runtime runtime_ { small_runtime() };
};

TEST(OpSelector, AcceptsPrintableTextOfUpTo1024BytesThatIsNoOption)
{
    struct Row {
        std::string selector;
        bool is_accepted;
    };
    // Some literals are split because a \x escape swallows every hex digit after it: "\x9cberteam"
    // would take the b and e as well. The C1 controls U+0080 to U+009F are the bytes c2 80 to c2
    // 9f, so both ends are refused and c2 a0 is the first accepted. The row with a NUL gives its
    // length, or the string would end there.
    std::vector<Row> const rows {
        // Accepted: any printable text, spaces and non-ASCII letters included.
        { "team", true },
        { "my team", true },
        { "\xc3\x9c"
          "berteam",
            true },
        { "a-b", true },
        { "a\xc2\xa0"
          "b",
            true }, // U+00A0 is past the C1 controls
        { std::string(1024, 'a'), true },
        // Refused: empty, too long, an option, control characters of C0, DEL and C1.
        { "", false },
        { std::string(1025, 'a'), false },
        { "-x", false },
        { "--account", false },
        { "a\tb", false },
        { "a\nb", false },
        { std::string("a\0b", 3), false },
        { "a\x7f", false },
        { "a\xc2\x80", false },
        { "a\xc2\x9f", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.selector.size() > 40 ? std::to_string(row.selector.size()) + " bytes" : row.selector);
        auto const verdict = validate_op_selector(row.selector);
        EXPECT_EQ(verdict.has_value(), row.is_accepted);
        if (!verdict) {
            EXPECT_EQ(verdict.error(), op_selector_invalid_text);
        }
    }
}

TEST(OpFieldIdentifier, AllowsLettersDigitsAndFourMarks)
{
    struct Row {
        std::string identifier;
        bool is_valid;
    };
    // Spaces may surround a name but not make up all of it. The slash has to be refused because
    // op_read joins the field to the locator with one, so "api/key" would become two parts of the
    // reference.
    std::vector<Row> const rows {
        { "API key", true },
        { "api_key.2", true },
        { "one-time password", true },
        { " padded ", true },
        { std::string(256, 'k'), true },
        { std::string(257, 'k'), false },
        { "", false },
        { "   ", false },
        { "api/key", false },
        { "key?", false },
        { "key#1", false },
        { "tab\tkey", false },
        { "cl\xc3\xa9", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.identifier);
        EXPECT_EQ(is_valid_op_field_identifier(row.identifier), row.is_valid);
    }
}

TEST(OpArguments, PutTheAccountFirst)
{
    std::vector<std::string> const own { "vault", "list", "--format", "json" };
    EXPECT_EQ(op_cli_args("team", own),
        (std::vector<std::string> { "--account", "team", "vault", "list", "--format", "json" }));
    EXPECT_EQ(op_cli_args(std::nullopt, own), own);
}

TEST(OpLookup, SkipsEmptyAndRelativeSearchPathEntries)
{
    zarn::test::TempFolder folder { "zarn-op-lookup" };
    fs::create_directories(folder / "bin");
    zarn::test::write_file(folder / "bin" / "op", "#!/bin/sh\n");
    fs::permissions(folder / "bin" / "op", fs::perms::owner_all);
    std::string const absolute = (folder / "bin").string();

    EXPECT_EQ(find_in_absolute_path("op", absolute), folder / "bin" / "op");
    // Splits into "", "", ".", "bin" and the absolute folder. An empty entry traditionally means
    // the current folder, so it is skipped like the relative ones, and the search goes on to the
    // last entry.
    EXPECT_EQ(find_in_absolute_path("op", "::.:bin:" + absolute), folder / "bin" / "op");
    EXPECT_EQ(find_in_absolute_path("op", "/nonexistent:" + absolute + ":/bin"), folder / "bin" / "op");
    EXPECT_EQ(find_in_absolute_path("op", ""), std::nullopt);
    EXPECT_EQ(find_in_absolute_path("op", ":.:bin"), std::nullopt);
    EXPECT_EQ(find_in_absolute_path("bin/op", absolute), std::nullopt);
}

TEST_F(OpProcess, ReadRunsTheToolWithTheReferenceAsOneArgument)
{
    fake_op_.set("FAKE_OP_STDOUT", "hunter2");

    EXPECT_EQ(read("op://Private/Mail", "team", "password"), "hunter2");
    EXPECT_EQ(read("op://Private/Mail", std::nullopt, "password"), "hunter2");
    // Spaces and quotes have to reach the tool unchanged inside a single argument, which would
    // fail if a shell took the command line apart.
    EXPECT_EQ(read("op://My Vault/Bank \"card\"", "my team", "card number"), "hunter2");

    auto const runs = fake_op_.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].arguments,
        (std::vector<std::string> { "--account", "team", "read", "--no-newline", "op://Private/Mail/password" }));
    EXPECT_EQ(runs[1].arguments, (std::vector<std::string> { "read", "--no-newline", "op://Private/Mail/password" }));
    EXPECT_EQ(runs[2].arguments,
        (std::vector<std::string> {
            "--account", "my team", "read", "--no-newline", "op://My Vault/Bank \"card\"/card number" }));
}

TEST_F(OpProcess, ARefusedAccountStartsNothing)
{
    fake_op_.set("FAKE_OP_STDOUT", "value");
    for (std::string const& account : { std::string("-x"), std::string(), std::string(1025, 'a') }) {
        SCOPED_TRACE(account.size());
        EXPECT_EQ(
            read("op://Private/Mail", account, "password"), std::unexpected(std::string(op_selector_invalid_text)));
    }
    // The account is checked before a process is started, so the fake has recorded no run at all.
    EXPECT_TRUE(fake_op_.runs().empty());
}

// Each row scripts one run of the fake and names what op_read gives.
TEST_F(OpProcess, ReadOutcomes)
{
    struct Row {
        char const* name;
        std::vector<std::pair<std::string, std::string>> script;
        Reply expected;
    };
    std::string const canary = "canary-7f3e1b";
    // The limit is 65536 bytes, and passing it is reported even when the tool also exits with 4. A
    // failed run drops the output it had already given, and text on standard error neither spoils
    // a success nor shows up in the error.
    std::vector<Row> const rows {
        { "the limit exactly", { { "FAKE_OP_STDOUT_BYTES", "65536" } }, std::string(65536, 'x') },
        { "one byte over", { { "FAKE_OP_STDOUT_BYTES", "65537" } },
            std::unexpected(std::string(op_output_too_large_text)) },
        { "over the limit whatever the exit code", { { "FAKE_OP_STDOUT_BYTES", "70000" }, { "FAKE_OP_EXIT", "4" } },
            std::unexpected(std::string(op_output_too_large_text)) },
        { "a trailing line feed stays", { { "FAKE_OP_STDOUT", "pass word" }, { "FAKE_OP_TRAILING_LF", "1" } },
            std::string("pass word\n") },
        { "invalid UTF-8", { { "FAKE_OP_INVALID_UTF8", "1" } }, std::unexpected(std::string(op_not_text_text)) },
        { "no output", {}, std::unexpected(std::string(op_field_empty_text)) },
        { "a failure explained on standard error",
            { { "FAKE_OP_STDOUT", "partial" }, { "FAKE_OP_STDERR", canary }, { "FAKE_OP_EXIT", "1" } },
            std::unexpected(std::string(op_request_failed_text)) },
        { "standard error beside a success", { { "FAKE_OP_STDOUT", "value" }, { "FAKE_OP_STDERR", canary } },
            std::string("value") },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, because the "no output" row depends on FAKE_OP_STDOUT from the
        // rows before it being gone.
        zarn::test::ScopedEnvironment script;
        for (auto const& [name, value] : row.script)
            script.set(name, value);
        auto const reply = read("op://Private/Mail", std::nullopt, "password");
        // On a mismatch only the size is printed, as a value can be 65536 characters long.
        EXPECT_EQ(reply, row.expected) << (reply ? "value of " + std::to_string(reply->size()) + " bytes"
                                                 : reply.error());
        if (!reply) {
            EXPECT_EQ(reply.error().find(canary), std::string::npos);
        }
    }
}

// A run that fails while the tool still runs ends it, whole group and all, and has reaped it by the
// time the error comes back.
TEST_F(OpProcess, AFailedRunLeavesNoProcess)
{
    struct Row {
        char const* name;
        std::vector<std::pair<std::string, std::string>> script;
        std::string expected;
    };
    // The second row closes its output early: the end of output is not the end of the run, so the
    // time limit must also cover the wait for the exit.
    std::vector<Row> const rows {
        { "hangs with its output open", { { "FAKE_OP_HANG", "open" } }, std::string(op_timed_out_text) },
        { "closes its output and hangs", { { "FAKE_OP_STDOUT", "v" }, { "FAKE_OP_HANG", "closed" } },
            std::string(op_timed_out_text) },
        { "too much output, then hangs", { { "FAKE_OP_STDOUT_BYTES", "65537" }, { "FAKE_OP_HANG", "open" } },
            std::string(op_output_too_large_text) },
    };
    // Long enough for a loaded machine to start the script and let it record itself.
    OpLimits limits;
    limits.run_time_limit = 2s;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        zarn::test::ScopedEnvironment script;
        for (auto const& [name, value] : row.script)
            script.set(name, value);
        // The fake's list of runs grows from row to row, so each row checks for one more than
        // before and looks at the last.
        std::size_t const runs_before = fake_op_.runs().size();
        // The over-size row must fail on the size, not on the time limit.
        OpLimits const row_limits = row.expected == op_output_too_large_text ? OpLimits {} : limits;

        EXPECT_EQ(read("op://Private/Mail", std::nullopt, "password", row_limits), std::unexpected(row.expected));

        auto const runs = fake_op_.runs();
        ASSERT_EQ(runs.size(), runs_before + 1);
        // Checked at once, without polling, so a child ended only after the error was returned
        // could be caught here.
        EXPECT_FALSE(zarn::test::process_exists(runs.back().pid)) << "pid " << runs.back().pid;
    }
}

TEST_F(OpProcess, AnAbandonedRunEndsItsChild)
{
    fake_op_.set("FAKE_OP_HANG", "open");
    auto handle = common::async::spawn(runtime_.executor(), op_read("op://Private/Mail", std::nullopt, "password"));
    // Waits up to 1000 times 10 ms for the fake to record itself, so that the abort hits a running
    // child and not a task that has yet to start one.
    for (int attempt = 0; attempt < 1000 && fake_op_.runs().empty(); ++attempt)
        std::this_thread::sleep_for(10ms);
    auto const runs = fake_op_.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(zarn::test::process_exists(runs[0].pid));

    handle.abort();
    auto const outcome = handle.blocking_join();
    EXPECT_FALSE(outcome.has_value() && outcome->has_value());
    // The join must not return before the child is gone; a kill left to finish in the background
    // could fail this check.
    EXPECT_FALSE(zarn::test::process_exists(runs[0].pid));
}

// Runs share nothing: several may wait in the tool at once, each with its own child.
TEST_F(OpProcess, RunsProceedSideBySide)
{
    fake_op_.set("FAKE_OP_STDOUT", "value");
    fake_op_.hold_at_latch();
    std::vector<common::async::JoinHandle<std::expected<platform::credentials::SecretText, std::string>>> reads;
    for (char const* field : { "one", "two", "three" })
        reads.push_back(common::async::spawn(runtime_.executor(), op_read("op://Private/Mail", std::nullopt, field)));
    // The latch keeps every run in the tool. With two threads in each pool, a run that held a
    // worker or a blocking thread for its whole life would keep the third from starting, and the
    // count below would stay at 2.
    for (int attempt = 0; attempt < 2000 && fake_op_.runs().size() < 3; ++attempt)
        std::this_thread::sleep_for(10ms);
    auto const runs = fake_op_.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NE(runs[0].pid, runs[1].pid);

    fake_op_.open_latch();
    for (auto& handle : reads) {
        auto const value = handle.blocking_join();
        ASSERT_TRUE(value && *value);
        EXPECT_EQ((*value)->view(), "value");
    }
}

TEST_F(OpProcess, ListingRunsKeepRawBytesAndTheirOwnLimit)
{
    fake_op_.set("FAKE_OP_STDOUT", "[]");
    // The output [] is 2 bytes, so a limit of 2 accepts it and the limit of 1 in the next call
    // refuses it.
    EXPECT_EQ(run({ .args = { "vault", "list", "--format", "json" }, .account = "acct", .output_limit = 2 }), "[]");
    EXPECT_EQ(run({ .args = { "vault", "list" }, .output_limit = 1 }),
        std::unexpected(std::string(op_output_too_large_text)));

    // Unlike a read, a listing accepts empty output and any bytes.
    fake_op_.set("FAKE_OP_STDOUT", std::nullopt);
    EXPECT_EQ(run({ .args = { "account", "list" }, .output_limit = 10 }), "");
    fake_op_.set("FAKE_OP_INVALID_UTF8", "1");
    // The byte c3 calls for a continuation byte, which 28 is not, so op_read would refuse this as
    // not being text.
    EXPECT_EQ(run({ .args = { "account", "list" }, .output_limit = 10 }), "\xc3\x28");

    fake_op_.set("FAKE_OP_EXIT", "2");
    EXPECT_EQ(run({ .args = { "account", "list" }, .output_limit = 10 }),
        std::unexpected(std::string(op_request_failed_text)));

    EXPECT_EQ(run({ .args = { "item", "list" }, .account = "-v", .output_limit = 10 }),
        std::unexpected(std::string(op_selector_invalid_text)));
    // Five calls above reached the tool, including the one over the limit and the one that exited
    // with 2; the refused account "-v" adds none.
    ASSERT_EQ(fake_op_.runs().size(), 5u);
    EXPECT_EQ(fake_op_.runs()[0].arguments,
        (std::vector<std::string> { "--account", "acct", "vault", "list", "--format", "json" }));
}

TEST_F(OpProcess, AToolPlantedInTheWorkingFolderIsNeverRun)
{
    zarn::test::TempFolder folder { "zarn-op-planted" };
    fs::path const marker = folder / "planted-ran";
    // Leaves a marker file when it runs, so a run is noticed even if its output were thrown away.
    std::string const planted = "#!/bin/sh\ntouch '" + marker.string() + "'\nprintf planted\n";
    fs::create_directories(folder / "bin");
    // One copy is where an empty entry or "." would lead and the other where "bin" would, which
    // covers each search path tried below.
    for (fs::path const& place : { folder / "op", folder / "bin" / "op" }) {
        zarn::test::write_file(place, planted);
        fs::permissions(place, fs::perms::owner_all);
    }
    fs::path const previous = fs::current_path();
    // The working folder belongs to the whole process, so it is put back below. The loop uses
    // EXPECT, which does not leave the test early and skip that step.
    fs::current_path(folder.path());
    zarn::test::ScopedEnvironment environment;
    for (char const* path : { "", ":", ".", "bin", ":/nonexistent:bin" }) {
        SCOPED_TRACE(std::string("PATH=") + path);
        environment.set("PATH", path);
        EXPECT_EQ(
            read("op://Private/Mail", std::nullopt, "password"), std::unexpected(std::string(op_unavailable_text)));
    }
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(marker));
    // The fake was not run either: each PATH tried replaces the whole search path, and none of
    // them holds an absolute folder with the tool.
    EXPECT_TRUE(fake_op_.runs().empty());
}

}
}
