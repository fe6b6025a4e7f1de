/*
 * Drives the cookbook request handler end to end, with a local HTTP server for the archives, real
 * child processes and a temporary data folder. A start downloads, checks and unpacks the archive
 * and then hands over to a supervisor process; the reply carries a receipt, and later status
 * requests read how far the run has come. Tests send messages through the fixture's helpers, poll
 * until a receipt is final and then look at the files left in the execution's folder. Settings
 * changed in a fixture take effect at the next services() call, because that call copies them.
 * Runs outlive the request that started them, so TearDown waits for them.
 */
#include "edge-core/ws/cookbook/cookbook_handler.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/crypto/sha256.h"
#include "common/files/whole_file.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/time/clock_manual.h"
#include "common/time/clock_system.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <fstream>
#include <thread>

#include "testing/cookbook/kit_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_llama.h"
#include "testing/http_test_server.h"
#include "testing/mcp/mcp_test_servers.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace zarn::edge::cookbook::test {
namespace {

namespace fs = std::filesystem;
using common::json::Value;
using namespace std::chrono_literals;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;

fs::path const kit_testing = zarn::test::kit_testing_folder();
// Sixty-four characters, the length of a SHA-256 digest in hex. The kit is expected to report this
// same value back when an install completes.
std::string const install_digest(64, 'e');

Value json(std::string_view text)
{
    return common::json::parse(text).value();
}

std::string read_text(fs::path const& path)
{
    return zarn::test::read_kit_file(path);
}

class CookbookHandler : public ::testing::Test {
protected:
    // The order of the members matters: data_dir and archive are built from the folder's path, so
    // the folder comes first. Destruction runs the other way, so the server and the runtime end
    // before the folder is removed.
    zarn::test::TempFolder folder;
    fs::path data_dir = folder.path() / "data";
    common::async::Runtime runtime;
    std::unique_ptr<HttpTestServer> server = HttpTestServer::start().value();
    std::shared_ptr<common::Clock const> clock = std::make_shared<common::SystemClock>();
    CookbookLimits limits;
    std::string archive = zarn::test::fake_kit_archive(folder.path());

    void SetUp() override { server->on("/edge/docs/cookbooks/demo-1.0.0.zip", HttpTestReply::text(200, archive)); }

    void TearDown() override
    {
        // Every supervisor started here ends before the folder goes, and is reaped while this
        // runtime still waits for it: a supervisor still exiting when the runtime went would stay
        // a zombie of this process and fail the child checks of tests that run after it.
        EXPECT_TRUE(zarn::test::eventually([&] { return !zarn::test::has_running_receipt(folder.path()); }, 60s));
        EXPECT_TRUE(zarn::test::eventually([] { return zarn::test::child_processes().empty(); }, 30s));
    }

    std::string connection_url() const
    {
        // Names the same host, port and device that message() puts under "expected". A test that
        // moves to another origin has to change both, as the HTTPS test does.
        return "ws://127.0.0.1:" + std::to_string(server->port()) + "/edge/ws?device_id=dev-1&acp_manageable=true";
    }

    std::shared_ptr<CookbookServices const> services() const
    {
        // Builds a new object on each call with the limits and the clock as they are at that
        // moment. Change limits or clock first and call this afterwards; an object made earlier
        // keeps its old values.
        return std::make_shared<CookbookServices const>(CookbookServices {
            .blocking_executor = runtime.blocking_executor(),
            .transfer_executor = runtime.transfer_executor(),
            .http_client = std::make_shared<common::http::HttpClient const>(common::http::HttpClient::create().value()),
            .clock = clock,
            .trust = common::http::TlsTrustSystem {},
            .connect_to = {},
            .limits = limits,
        });
    }

    Value message(std::string operation, std::string execution = "exec-1") const
    {
        // The four values under "expected" are the identity from which execution_folder() works
        // out the path. If they differ between the two, the tests look for files in a folder that
        // the handler never used.
        Value m = json(R"({"type":"cookbook_request","request_id":"req-1","protocol":1,"expected":{}})");
        m["operation"] = std::move(operation);
        m["execution_id"] = std::move(execution);
        m["expected"]["api_url"] = "http://127.0.0.1:" + std::to_string(server->port()) + "/edge/api";
        m["expected"]["user_id"] = "user-1";
        m["expected"]["tenant_id"] = "tenant-1";
        m["expected"]["device_id"] = "dev-1";
        return m;
    }

    Value start_message(
        std::string action = "preview", Value answers = Value::object(), std::string execution = "exec-1") const
    {
        Value m = message("start", std::move(execution));
        m["start"]["name"] = "demo";
        m["start"]["version"] = "1.0.0";
        // The checksum is taken from the archive the server really hands out, so a plain start
        // passes the check; tests that want a mismatch overwrite it afterwards.
        m["start"]["archive_sha256"] = common::crypto::sha256_hex(archive);
        // The action is copied and not moved because it is compared just below. Only an install
        // carries a digest.
        m["start"]["action"] = action;
        m["start"]["answers"] = std::move(answers);
        if (action == "install")
            m["start"]["digest"] = install_digest;
        return m;
    }

    // The reply of one request, or none when the handler sent nothing.
    std::optional<Value> send(Value request, std::shared_ptr<CookbookServices const> with = nullptr)
    {
        // The lambda captures nothing and takes its arguments by value, so they live in the
        // coroutine's frame. Captures would belong to the lambda object and could be gone when the
        // coroutine resumes.
        auto run = [](std::shared_ptr<CookbookServices const> services, fs::path data_dir, std::string url,
                       Value request) -> boost::asio::awaitable<std::optional<std::string>> {
            auto [outbox, receiver] = make_outbox();
            // The outbox is moved into the handler, so this coroutine keeps no sending end of its
            // own that could leave outbox_next() waiting after a handler that sent nothing.
            co_await handle_cookbook_request(services, data_dir, std::move(outbox), url, std::move(request));
            co_return co_await outbox_next(receiver);
        };
        auto reply = common::async::block_on(
            runtime, run(with ? with : services(), data_dir, connection_url(), std::move(request)));
        EXPECT_TRUE(reply);
        // Two levels: the outer one fails when the coroutine itself failed, which the line above
        // records, and the inner one is empty when there was no reply, which is a valid outcome
        // here.
        if (!reply || !*reply)
            return std::nullopt;
        return json(**reply);
    }

    // The "receipt" of the reply; fails the test on an error reply.
    Value receipt_of(Value const& request, std::shared_ptr<CookbookServices const> with = nullptr)
    {
        auto reply = send(request, std::move(with));
        EXPECT_TRUE(reply && reply->contains("receipt")) << (reply ? common::json::write(*reply) : "no reply");
        return reply && reply->contains("receipt") ? (*reply)["receipt"] : Value();
    }

    // Returns the error code, or a text in brackets when a receipt or nothing came, so a failed
    // comparison shows what arrived instead. It also checks that "error" and "error_code" agree.
    std::string error_of(Value const& request, std::shared_ptr<CookbookServices const> with = nullptr)
    {
        auto reply = send(request, std::move(with));
        if (!reply || !reply->contains("error"))
            return reply ? "(receipt) " + common::json::write(*reply) : "(no reply)";
        EXPECT_EQ((*reply)["error"], (*reply)["error_code"]);
        return (*reply)["error"].get<std::string>();
    }

    // Asks the handler again and again, up to 60 seconds, and keeps the last receipt for the
    // failure text and the result. An error reply in any round fails the test, so the execution
    // must already exist.
    Value status_until(std::function<bool(Value const&)> const& done, std::string execution = "exec-1")
    {
        Value receipt;
        EXPECT_TRUE(zarn::test::eventually(
            [&] {
                receipt = receipt_of(message("status", execution));
                return done(receipt);
            },
            60s))
            << common::json::write(receipt);
        return receipt;
    }

    fs::path execution_folder(std::string const& execution = "exec-1") const
    {
        // Built from the same four values as message(). The store keeps one folder per identity
        // hash and below it one per execution.
        KitIdentity const identity { "http://127.0.0.1:" + std::to_string(server->port()) + "/edge/api", "user-1",
            "tenant-1", "dev-1" };
        return data_dir / "cookbooks" / cookbook_identity_hash(identity) / execution;
    }
};

// True for any state other than the two active ones, so failed, cancelled and uncertain count as
// final too; callers still have to check which one they got. A null value, as receipt_of() returns
// after an error, is not final.
bool is_terminal(Value const& receipt)
{
    return receipt.is_object() && receipt.contains("state") && receipt["state"] != "preparing"
        && receipt["state"] != "running";
}

TEST_F(CookbookHandler, PreviewRunsToCompletedWithThePlan)
{
    EXPECT_EQ(error_of(message("status")), "unknown_execution") << "before any start";
    Value const answers = json(R"({"port":8080,"names":["a","b"]})");
    // The first receipt comes back while the run is still ahead: the state is "preparing" and no
    // step is listed. The fingerprint is recomputed here from the same start values, with no
    // digest because this is a preview.
    Value const first = receipt_of(start_message("preview", answers));
    EXPECT_EQ(first["state"], "preparing");
    EXPECT_EQ(first["steps"], Value::array());
    EXPECT_EQ(first["fingerprint"],
        cookbook_fingerprint(start_value(
            KitStart { "demo", "1.0.0", common::crypto::sha256_hex(archive), "preview", answers, std::nullopt })));

    Value const done = status_until(is_terminal);
    EXPECT_EQ(done["state"], "completed") << common::json::write(done);
    EXPECT_EQ(done["result"]["plan"]["answers"], answers);
    EXPECT_EQ(done["steps"], json(R"([{"step":"fetch","state":"completed"}])"));
    // The staging files are gone; the receipt and the script stay.
    EXPECT_FALSE(fs::exists(execution_folder() / "archive.zip"));
    EXPECT_FALSE(fs::exists(execution_folder() / "package"));
    // The supervisor script is copied into the execution's folder; the comparison goes against the
    // source file, found two levels above the kit's testing folder.
    EXPECT_EQ(read_text(execution_folder() / "runner.py"),
        read_text(kit_testing.parent_path().parent_path() / "edge-core/ws/cookbook/installer_supervisor.py"));

    // The same start, members in another order, answers the current receipt and starts nothing.
    Value again = start_message("preview", json(R"({"names":["a","b"],"port":8080})"));
    // Swapping "port" and "names" leaves the fingerprint the same, so this counts as a repeat.
    // Changing 8080 to 8081 under the same execution id does not, and is a conflict. The single
    // recorded download shows that the repeat did not start over.
    EXPECT_EQ(receipt_of(again)["state"], "completed");
    EXPECT_EQ(server->requests().size(), 1u);
    Value other = start_message("preview", json(R"({"port":8081,"names":["a","b"]})"));
    EXPECT_EQ(error_of(other), "execution_conflict");
    // A cancel of a finished run changes nothing.
    EXPECT_EQ(receipt_of(message("cancel"))["state"], "completed");
    EXPECT_FALSE(fs::exists(execution_folder() / "cancel"));
    EXPECT_EQ(receipt_of(json(common::json::write(message("capabilities"))))["state"], "ready");
}

TEST_F(CookbookHandler, InstallCompletesWithTheRequestedDigest)
{
    // The receipt is not kept, but receipt_of() still fails the test if the start is answered with
    // an error.
    receipt_of(start_message("install"));
    Value const done = status_until(is_terminal);
    EXPECT_EQ(done["state"], "completed") << common::json::write(done);
    EXPECT_EQ(done["result"],
        json(R"({"event":"completed","installation_id":"installation-1","digest":")" + install_digest + "\"}"));
}

TEST_F(CookbookHandler, CancelStopsTheKitAndEverythingItStarted)
{
    fs::path const pid_file = folder.path() / "kit.pids";
    // The fake kit gets two orders through its answers: write its process ids to a file, and wait
    // for a file that this test never creates. Without the cancel it would not finish by itself.
    Value answers = Value::object();
    answers["pid_file"] = pid_file.string();
    answers["wait_for"] = (folder.path() / "never").string();
    receipt_of(start_message("install", answers));
    // The cancel may only follow once the ids are written, otherwise it could hit the preparation
    // and not a running kit. Seeing the processes alive first gives meaning to the later check
    // that they are gone.
    ASSERT_TRUE(zarn::test::eventually([&] { return fs::exists(pid_file); }, 60s));
    Value const pids = json(read_text(pid_file));
    for (auto const& pid : pids)
        EXPECT_TRUE(zarn::test::process_is_running(pid.get<int>()));

    Value const cancelled = receipt_of(message("cancel"));
    EXPECT_EQ(cancelled["state"], "running") << "the reply shows the receipt as it was";
    // A cancel is a file in the execution's folder that the supervisor acts on later, so the reply
    // can still say "running". The end has to be awaited through status requests.
    EXPECT_EQ(read_text(execution_folder() / "cancel"), "cancel");
    Value const done = status_until(is_terminal);
    EXPECT_EQ(done["state"], "cancelled");
    for (auto const& pid : pids)
        EXPECT_FALSE(zarn::test::process_is_running(pid.get<int>())) << pid;
    EXPECT_FALSE(fs::exists(execution_folder() / "package"));
    EXPECT_FALSE(fs::exists(execution_folder() / "archive.zip"));
    EXPECT_FALSE(fs::exists(execution_folder() / "kit-request.json"));
}

TEST_F(CookbookHandler, PreparationFailuresEndInAFailedReceiptWithoutStagingFiles)
{
    struct Case {
        std::string label;
        // Changes the limits, the message or both just before the request is sent, so each case
        // differs from a working preview only in what it changes.
        std::function<void(CookbookLimits&, Value&)> change;
        std::string error;
    };
    // 20 * 1024 * 1024 is 20,971,520 bytes, the largest size accepted; the "bigger" archive has
    // 20,971,521.
    std::string const big(20 * 1024 * 1024, 'z');
    // The redirect leads to the good archive, whose checksum the request carries. Following it
    // would let the run succeed, so the failure shows that it was not followed.
    server->on(
        "/edge/docs/cookbooks/moved-1.0.0.zip", HttpTestReply::redirect(302, "/edge/docs/cookbooks/demo-1.0.0.zip"));
    server->on("/edge/docs/cookbooks/gone-1.0.0.zip", HttpTestReply::text(404, "no"));
    server->on("/edge/docs/cookbooks/big-1.0.0.zip", HttpTestReply::text(200, big));
    server->on("/edge/docs/cookbooks/bigger-1.0.0.zip", HttpTestReply::text(200, big + "z"));
    std::vector<Case> const cases {
        { "a redirect", [](CookbookLimits&, Value& m) { m["start"]["name"] = "moved"; }, "archive_unavailable" },
        { "not found", [](CookbookLimits&, Value& m) { m["start"]["name"] = "gone"; }, "archive_unavailable" },
        // exactly 20 MiB is taken (and then refused by the extractor: it is no archive)
        { "20 MiB",
            [&](CookbookLimits&, Value& m) {
                m["start"]["name"] = "big";
                // The checksum fits the big body, so the case gets past that check and fails in
                // the extractor, not with "checksum_mismatch".
                m["start"]["archive_sha256"] = common::crypto::sha256_hex(big);
            },
            "unsafe_archive" },
        { "20 MiB and a byte",
            [&](CookbookLimits&, Value& m) {
                m["start"]["name"] = "bigger";
                m["start"]["archive_sha256"] = common::crypto::sha256_hex(big + "z");
            },
            "archive_too_large" },
        { "a checksum one digit off",
            [&](CookbookLimits&, Value& m) {
                std::string hash = common::crypto::sha256_hex(archive);
                // Makes sure the digit really changes: a '0' becomes '1' and anything else becomes
                // '0', so a '7' turns into '0'. The hash keeps its length and remains valid hex.
                hash[10] = hash[10] == '0' ? '1' : '0';
                m["start"]["archive_sha256"] = hash;
            },
            "checksum_mismatch" },
        { "no Python", [](CookbookLimits& l, Value&) { l.python_program = "zarn-no-such-python3"; },
            "python_unavailable" },
        { "an old Python",
            [](CookbookLimits& l, Value&) { l.python_program = (kit_testing / "fake_python_old").string(); },
            "python_version_required" },
        { "a refusing extractor",
            [](CookbookLimits& l, Value&) { l.python_program = (kit_testing / "fake_python_refusing").string(); },
            "unsafe_archive" },
        { "a hanging extractor",
            [](CookbookLimits& l, Value&) {
                l.python_program = (kit_testing / "fake_python_hanging").string();
                // The extractor in this case never ends by itself, so a deadline of one second
                // keeps the test short.
                l.extraction_deadline = 1s;
            },
            "extraction_timeout" },
    };
    int index = 0;
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        // Each case has its own execution id, from "fail-0" upwards; under a shared id the second
        // start would meet the first one's receipt.
        std::string const execution = "fail-" + std::to_string(index++);
        CookbookLimits saved = limits;
        Value request = start_message("preview", Value::object(), execution);
        // The order counts: the change comes after the request is built and before services()
        // copies the limits. They are put back at once, so the repeated start further down runs
        // with normal limits and would have a usable Python if it tried again.
        test_case.change(limits, request);
        std::size_t const requests_before = server->requests().size();
        Value const receipt = receipt_of(request, services());
        limits = saved;
        EXPECT_EQ(receipt["state"], "failed");
        EXPECT_EQ(receipt["error"], test_case.error);
        // These failures are already in the reply to the start, and the stored receipt equals it,
        // so no polling is needed here.
        EXPECT_EQ(json(read_text(execution_folder(execution) / "receipt.json")), receipt);
        EXPECT_FALSE(fs::exists(execution_folder(execution) / "archive.zip"));
        EXPECT_FALSE(fs::exists(execution_folder(execution) / "package"));
        EXPECT_EQ(server->requests().size(), requests_before + 1) << "one request, no redirect followed";
        // A failed execution is answered as it is; nothing is retried.
        EXPECT_EQ(receipt_of(request), receipt);
    }
}

TEST_F(CookbookHandler, ArchivesOverHttpsAreCheckedAgainstTheGivenAuthority)
{
    auto ca = zarn::test::TestCa::create().value();
    auto tls_server = HttpTestServer::start({ .tls = ca.issue_server_certificate().value() }).value();
    tls_server->on("/edge/docs/cookbooks/demo-1.0.0.zip", HttpTestReply::text(200, archive));
    // The shared services are const, so this copies them, changes only the trust and hands the
    // copy back as const.
    auto const with_trust = [&](common::http::TlsTrust trust) {
        auto base = services();
        auto changed = std::make_shared<CookbookServices>(*base);
        changed->trust = std::move(trust);
        return std::shared_ptr<CookbookServices const>(changed);
    };
    std::string const origin = "127.0.0.1:" + std::to_string(tls_server->port());
    // send() does not fit here because it passes the address of the plain server. This version
    // sets the https address in the message and the matching wss address for the connection.
    auto run = [&](std::string execution, std::shared_ptr<CookbookServices const> with) {
        Value request = start_message("preview", Value::object(), std::move(execution));
        request["expected"]["api_url"] = "https://" + origin + "/edge/api";
        auto go = [](std::shared_ptr<CookbookServices const> services, fs::path data_dir, std::string url,
                      Value request) -> boost::asio::awaitable<std::optional<std::string>> {
            auto [outbox, receiver] = make_outbox();
            co_await handle_cookbook_request(services, data_dir, std::move(outbox), url, std::move(request));
            co_return co_await outbox_next(receiver);
        };
        auto reply = common::async::block_on(runtime,
            go(std::move(with), data_dir, "wss://" + origin + "/edge/ws?device_id=dev-1&acp_manageable=true",
                std::move(request)));
        return json(reply.value().value())["receipt"];
    };
    // The system's trust store does not know the test authority, so the download fails; the same
    // request with that authority given goes on.
    EXPECT_EQ(run("untrusted", services())["error"], "download_failed");
    Value const trusted = run("trusted", with_trust(common::http::TlsTrustPem { ca.certificate_pem() }));
    EXPECT_EQ(trusted["state"], "preparing") << common::json::write(trusted);
    // status_until() and execution_folder() use the http identity, while this run is stored under
    // the hash of the https one. So the receipt is found by searching for its folder name, and any
    // final state ends the wait.
    EXPECT_TRUE(zarn::test::eventually(
        [&] {
            for (auto const& entry : fs::recursive_directory_iterator(data_dir)) {
                if (entry.path().filename() == "receipt.json" && entry.path().parent_path().filename() == "trusted")
                    return is_terminal(json(read_text(entry.path())));
            }
            return false;
        },
        60s));
}

TEST_F(CookbookHandler, ConcurrentStartsAdmitOneExecution)
{
    Value answers = Value::object();
    // The kit waits for this file, so an execution started with these answers is still active
    // while all replies are collected.
    answers["wait_for"] = (folder.path() / "go").string();
    Value const same = start_message("preview", answers);
    Value other = start_message("preview", json(R"({"other":1})"));
    // The four coroutines may run on different threads and overlap, so each owns copies of its
    // arguments; only the services are shared.
    auto go = [](std::shared_ptr<CookbookServices const> services, fs::path data_dir, std::string url,
                  Value request) -> boost::asio::awaitable<std::optional<std::string>> {
        auto [outbox, receiver] = make_outbox();
        co_await handle_cookbook_request(services, data_dir, std::move(outbox), url, std::move(request));
        co_return co_await outbox_next(receiver);
    };
    std::vector<common::async::JoinHandle<std::optional<std::string>>> handles;
    auto const shared = services();
    for (int i = 0; i < 3; ++i)
        handles.push_back(common::async::spawn(runtime.executor(), go(shared, data_dir, connection_url(), same)));
    handles.push_back(common::async::spawn(runtime.executor(), go(shared, data_dir, connection_url(), other)));
    std::vector<std::string> outcomes;
    // Joined in the order they were started, so index 3 is the start with the other payload,
    // whichever ran first.
    for (auto& handle : handles) {
        Value reply = json(handle.blocking_join().value().value());
        outcomes.push_back(reply.contains("receipt") ? reply["receipt"]["state"].get<std::string>()
                                                     : reply["error"].get<std::string>());
    }
    // The payload admitted first is answered with the execution's receipt wherever it is sent again,
    // the other one is refused. Which of the four starts the runtime runs first is not fixed.
    auto const is_receipt = [](std::string const& outcome) { return outcome == "preparing" || outcome == "running"; };
    auto const is_refused
        = [](std::string const& outcome) { return outcome == "execution_conflict" || outcome == "admission_busy"; };
    // Two outcomes are valid. If the common payload wins, "preparing", "running",
    // "admission_busy", "execution_conflict" passes: the first three may be receipts or busy and
    // the fourth is refused. If the other one wins, the fourth is a receipt and the first three
    // must all be refused. "admission_busy" counts as a refusal in both, so the common payload
    // must also show at least one receipt.
    bool const is_other_admitted = is_receipt(outcomes[3]);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            is_other_admitted ? is_refused(outcomes[i]) : is_receipt(outcomes[i]) || outcomes[i] == "admission_busy")
            << outcomes[i];
    EXPECT_TRUE(is_other_admitted || is_refused(outcomes[3])) << outcomes[3];
    if (!is_other_admitted) {
        EXPECT_TRUE(std::ranges::any_of(outcomes, is_receipt)) << "one of the starts is admitted";
    }
    EXPECT_EQ(server->requests().size(), 1u) << "one download, one supervisor";
    // Creating the file releases the waiting kit. All four starts used "exec-1", so the status
    // request finds whichever one was admitted.
    std::ofstream(folder.path() / "go").put('1');
    EXPECT_EQ(status_until(is_terminal)["state"], "completed");
}

TEST_F(CookbookHandler, StaleReceiptsReadAsInterruptedAndCanBeCancelled)
{
    // The clock counts milliseconds and the receipt seconds: 1,800,000,000,000 ms is the receipt's
    // updated_at of 1,800,000,000, so its age begins at zero.
    auto manual = std::make_shared<common::ManualClock>(1'800'000'000'000);
    clock = manual;
    // The receipt is written by hand because no start took place; the handler must judge it by the
    // file and the clock alone.
    fs::create_directories(execution_folder());
    std::ofstream(execution_folder() / "receipt.json")
        << R"({"protocol":1,"execution_id":"exec-1","state":"running","fingerprint":"x","updated_at":1800000000,"steps":[]})";
    // After 90 seconds the receipt still reads as running; one second more, at 91, it is stale.
    // The two steps pin down the limit.
    manual->advance(90s);
    EXPECT_EQ(receipt_of(message("status"))["state"], "running");
    manual->advance(1s);
    Value const stale = receipt_of(message("cancel"));
    EXPECT_EQ(stale["state"], "uncertain");
    EXPECT_EQ(stale["error"], "process_interrupted");
    // A stale run can still be asked to stop, so the cancel file is written. The stored receipt
    // keeps "running": "uncertain" is worked out for the reply and not saved.
    EXPECT_EQ(read_text(execution_folder() / "cancel"), "cancel");
    EXPECT_NE(read_text(execution_folder() / "receipt.json").find("\"running\""), std::string::npos);
    // No supervisor stands behind this receipt; the fixture waits for running ones to end.
    fs::remove(execution_folder() / "receipt.json");
}

TEST_F(CookbookHandler, RequestsThatCannotBeAnsweredGetNoReply)
{
    // Without a request id that can be used, a reply could not be matched to its request, so the
    // handler stays silent. A missing id and one with a dot are treated alike.
    Value without_id = message("status");
    without_id.erase("request_id");
    EXPECT_EQ(send(without_id), std::nullopt);
    Value dotted = message("status");
    dotted["request_id"] = "a.b";
    EXPECT_EQ(send(dotted), std::nullopt);
    // Everything after the id is answered, also a refusal.
    Value unmanaged = message("capabilities");
    auto reply = send(unmanaged);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["request_id"], "req-1");
    EXPECT_FALSE(fs::exists(data_dir / "cookbooks")) << "only a start creates the store";
}

}
}
