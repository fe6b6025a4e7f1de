// Kits end to end through the running backend (zarn-test-shell, the program's own pieces behind the
// loopback shell), linked with its ws_connect command to the loopback fake cloud over wss with a test
// CA. The cloud sends "cookbook_request" messages on the link and reads the "cookbook_result"
// replies; the kit archive comes from the cloud's own host and port. The kits are fake_kit.py under
// the real python3 and the embedded scripts.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/crypto/sha256.h"
#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "desktop/tests/test_shell_output.h"
#include "testing/cookbook/kit_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_cloud.h"
#include "testing/fake_llama.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using zarn::test::eventually;
namespace fs = std::filesystem;
namespace process = common::process;

// An install start sends this value and its receipt has to carry it back unchanged; it is not
// computed from the archive.
std::string const install_digest(64, 'e');

Value json(std::string_view text)
{
    // The result is unwrapped without a check, so pass only text that is expected to parse.
    return common::json::parse(text).value();
}

// Each test gets its own folder, certificate authority, cloud and HTTP client. Starting the shell
// is left to the test, because one of them starts it twice over the same folders.
class AppKit : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto folder : { "home", "data", "state", "runtime" })
            fs::create_directories(temp.path() / folder);
        auto ca = zarn::test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the shell is given its path.
        std::ofstream(temp.path() / "ca.pem") << ca->certificate_pem();
        auto certificate = ca->issue_server_certificate();
        ASSERT_TRUE(certificate) << certificate.error();
        auto cloud = zarn::test::FakeCloud::start({ .tls = *certificate });
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);

        // Kept as a member because start() hashes the same bytes that the cloud serves.
        archive_ = zarn::test::fake_kit_archive(temp.path());
        cloud_->on_http(
            "/docs/cookbooks/demo-1.0.0.zip", zarn::test::HttpTestReply::text(200, archive_, "application/zip"));

        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
    }

    void TearDown() override
    {
        // Empty when the test never got as far as spawning a shell. The kill comes before the
        // wait, so that the shell cannot start another run meanwhile.
        if (shell_)
            ::kill(shell_->pid(), SIGKILL);
        // Supervisors outlive the shell by design; the tests let each run end before the folder goes.
        EXPECT_TRUE(eventually([&] { return !zarn::test::has_running_receipt(temp.path() / "data"); }, 60s));
    }

    // A failed ASSERT here only leaves this method, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    void start_shell()
    {
        process::SpawnOptions options { .program = ZARN_TEST_SHELL_EXECUTABLE,
            .arguments = { "--test-ca", (temp.path() / "ca.pem").string() } };
        // Without the display and session bus variables, and with its folders under temp, the
        // shell is kept apart from the desktop of whoever runs the test. A second shell gets the
        // same folders and so can find the receipts of the first.
        options.environment_removals = { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" };
        options.environment_additions = {
            { "HOME", (temp.path() / "home").string() },
            { "XDG_DATA_HOME", (temp.path() / "data").string() },
            { "XDG_STATE_HOME", (temp.path() / "state").string() },
            { "XDG_RUNTIME_DIR", (temp.path() / "runtime").string() },
            { "ZARN_LOG", "warn" },
        };
        options.stdin_mode = process::Stdio::Pipe;
        options.stdout_mode = process::Stdio::Pipe;
        auto shell = process::spawn(options);
        ASSERT_TRUE(shell) << shell.error().message();
        shell_.emplace(std::move(*shell));
        // The pipe ends move into members so that they stay open after this method returns.
        stdin_ = shell_->take_stdin();
        stdout_ = shell_->take_stdout();
        // The ready line has to be read before any request, since the origin and the key come from
        // it.
        auto ready = common::json::parse(test::read_line(stdout_.get(), 30s));
        ASSERT_TRUE(ready) << "no ready line: " << ready.error().to_string();
        origin_ = (*ready)["origin"].get<std::string>();
        std::string const page = (*ready)["windows"]["main"].get<std::string>();
        // The key is everything after the marker up to the end of the address: one that ends in
        // "zarnTestKey=ab" gives "ab".
        key_ = page.substr(page.find("zarnTestKey=") + std::string_view("zarnTestKey=").size());

        // Counted before the command goes out, so that a link which comes up before the answer
        // arrives still counts as new.
        std::size_t const upgraded_before = upgraded_count();
        auto const answered = client_->perform(common::http::HttpRequest {
            .method = "POST",
            .url = origin_ + "/ipc/ws_connect",
            .headers = { { "Origin", origin_ }, { "Zarn-Test-Key", key_ }, { "Content-Type", "application/json" } },
            .body = common::json::write(Value { { "url", connection_url() }, { "token", "t" } }),
        });
        ASSERT_TRUE(answered && answered->status == 200) << (answered ? answered->body : answered.error().text);
        // The answer to the command is not enough, because the requests that follow travel on the
        // link itself.
        ASSERT_TRUE(eventually([&] { return upgraded_count() > upgraded_before; }, 30s));
    }

    // Counts links that are open now. Plain HTTP fetches, such as those of the archive, are in the
    // same list and are left out because they are not upgraded.
    std::size_t upgraded_count() const
    {
        std::size_t count = 0;
        for (auto const& connection : cloud_->connections())
            count += connection.is_upgraded && !connection.has_ended;
        return count;
    }

    // The device_id has to agree with the one that message() puts under "expected".
    std::string connection_url() const { return cloud_->url("/ws?device_id=dev-1&acp_manageable=true"); }

    Value message(std::string operation, std::string execution = "exec-1")
    {
        Value m = json(R"({"type":"cookbook_request","protocol":1,"expected":{}})");
        // Numbers run on for the whole test, "req-1", "req-2" and so on, even across a restart of
        // the shell, so an old reply cannot be taken for a new one.
        m["request_id"] = "req-" + std::to_string(++request_count_);
        m["operation"] = std::move(operation);
        m["execution_id"] = std::move(execution);
        m["expected"]["api_url"] = "https://127.0.0.1:" + std::to_string(cloud_->port()) + "/api";
        m["expected"]["user_id"] = "user-1";
        m["expected"]["tenant_id"] = "tenant-1";
        m["expected"]["device_id"] = "dev-1";
        return m;
    }

    Value start(std::string action, Value answers, std::string execution = "exec-1")
    {
        Value m = message("start", std::move(execution));
        m["start"] = Value { { "name", "demo" }, { "version", "1.0.0" },
            { "archive_sha256", common::crypto::sha256_hex(archive_) }, { "action", action },
            { "answers", std::move(answers) } };
        // A preview goes out without a digest.
        if (action == "install")
            m["start"]["digest"] = install_digest;
        return m;
    }

    // Sends the request on the link and waits for its reply.
    Value request(Value const& m)
    {
        std::string const id = m["request_id"].get<std::string>();
        EXPECT_TRUE(cloud_->send_text(common::json::write(m)));
        Value reply;
        EXPECT_TRUE(eventually(
            [&] {
                // The whole list is searched at each poll, so replies may arrive in any order and
                // among other messages; the id picks the right one.
                for (auto const& text : cloud_->received_without_pings()) {
                    auto value = common::json::parse(text);
                    if (value && value->is_object() && value->value("action", "") == "cookbook_result"
                        && value->value("request_id", "") == id) {
                        reply = std::move(*value);
                        return true;
                    }
                }
                return false;
            },
            90s))
            << "no reply to " << id;
        // After a timeout this is still the default value. The failure is recorded but not fatal,
        // so the caller carries on with it.
        return reply;
    }

    Value status_until_ended(std::string execution = "exec-1")
    {
        Value receipt;
        EXPECT_TRUE(eventually(
            [&] {
                // Each poll is a new request with its own id and waits for its own reply.
                receipt = request(message("status", execution))["receipt"];
                // Any state but these two ends the wait, a failure included, so callers must check
                // which one they got. A receipt that is not an object counts as not there yet.
                return receipt.is_object() && receipt["state"] != "preparing" && receipt["state"] != "running";
            },
            90s))
            << common::json::write(receipt);
        return receipt;
    }

    // Declared first and therefore destroyed last, after the members that work with its folders.
    zarn::test::TempFolder temp { "zarn-app-kit" };
    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    std::string archive_;
    std::optional<common::http::HttpClient> client_;
    std::optional<process::Child> shell_;
    process::OwnedFd stdin_;
    process::OwnedFd stdout_;
    std::string origin_;
    std::string key_;
    int request_count_ = 0;
};

TEST_F(AppKit, CapabilitiesPreviewAndInstallOverTheLink)
{
    ASSERT_NO_FATAL_FAILURE(start_shell());
    EXPECT_EQ(request(message("capabilities"))["receipt"]["state"], "ready");

    // The reply to a start only says that the run is being prepared; its outcome has to be asked
    // for with status requests.
    Value const preparing = request(start("preview", Value { { "region", "eu" } }));
    EXPECT_EQ(preparing["receipt"]["state"], "preparing") << common::json::write(preparing);
    Value const previewed = status_until_ended();
    EXPECT_EQ(previewed["state"], "completed") << common::json::write(previewed);
    EXPECT_EQ(previewed["result"]["plan"], json(R"({"answers":{"region":"eu"}})"));

    // A new execution id keeps this receipt apart from that of the preview, which ended under
    // "exec-1".
    request(start("install", Value::object(), "exec-2"));
    Value const installed = status_until_ended("exec-2");
    EXPECT_EQ(installed["state"], "completed") << common::json::write(installed);
    EXPECT_EQ(installed["result"]["digest"], install_digest);

    // The archive came from the link's own host and port, once per start.
    std::size_t archive_requests = 0;
    for (auto const& connection : cloud_->connections())
        archive_requests += connection.request.target == "/docs/cookbooks/demo-1.0.0.zip";
    EXPECT_EQ(archive_requests, 2u);
}

TEST_F(AppKit, CancelEndsTheKitWithEveryProcessItStarted)
{
    ASSERT_NO_FATAL_FAILURE(start_shell());
    fs::path const pid_file = temp.path() / "kit.pids";
    // Nothing creates the file named by "wait_for", so the kit is still waiting when the cancel
    // arrives.
    Value answers { { "pid_file", pid_file.string() }, { "wait_for", (temp.path() / "never").string() } };
    EXPECT_EQ(request(start("install", answers))["receipt"]["state"], "preparing");
    // The cancel must not be sent before the kit has written its process ids, or there would be
    // nothing to check afterwards.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }, 60s));
    Value const pids = json(zarn::test::read_kit_file(pid_file));
    // Also keeps the loop below from passing on an empty list.
    ASSERT_EQ(pids.size(), 3u);

    request(message("cancel"));
    Value const cancelled = status_until_ended();
    EXPECT_EQ(cancelled["state"], "cancelled") << common::json::write(cancelled);
    for (auto const& pid : pids)
        EXPECT_FALSE(zarn::test::process_is_running(pid.get<int>())) << "pid " << pid << " survived the cancel";
    fs::path execution;
    // The folder is searched for by its name, the execution id, so the test does not depend on
    // where under "data" it lies.
    for (auto const& entry : fs::recursive_directory_iterator(temp.path() / "data"))
        if (entry.path().filename() == "exec-1")
            execution = entry.path();
    // With an empty path the two checks below would look at relative names and pass without having
    // tested anything.
    ASSERT_FALSE(execution.empty());
    EXPECT_FALSE(fs::exists(execution / "package"));
    EXPECT_FALSE(fs::exists(execution / "archive.zip"));
}

TEST_F(AppKit, AKitOutlivesTheProgramThatStartedIt)
{
    ASSERT_NO_FATAL_FAILURE(start_shell());
    fs::path const release = temp.path() / "release";
    // The release file does not exist yet, which holds the kit in its run while the shell is
    // killed.
    EXPECT_EQ(request(start("install", Value { { "wait_for", release.string() } }))["receipt"]["state"], "preparing");

    // The program dies at once; the supervisor and its kit go on.
    ASSERT_EQ(::kill(shell_->pid(), SIGKILL), 0);
    auto ended = shell_->wait_for(30s);
    ASSERT_TRUE(ended && *ended);
    // The process has ended, so its pid may be given to another one; clearing the handle keeps
    // TearDown from killing that pid if the restart fails.
    shell_.reset();
    // Created while no shell is running, so the kit is let go without the program that started it.
    std::ofstream(release).put('1');

    ASSERT_NO_FATAL_FAILURE(start_shell());
    // The new shell is asked about "exec-1", a run it did not start itself.
    Value const done = status_until_ended();
    EXPECT_EQ(done["state"], "completed") << common::json::write(done);
}

}
}
