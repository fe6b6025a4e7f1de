// The bridge's commands as the page calls them: a fake shell's page transport and the dispatcher
// with the bridge's bodies, the client routed to a loopback TLS server on the shipped names.
#include "desktop/brand/brand_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/spawn_blocking.h"
#include "common/http/http_client.h"
#include "common/process/spawn.h"
#include "common/text/base64.h"
#include "common/time/clock_manual.h"
#include "common/time/clock_system.h"
#include "desktop/app/instance_events.h"
#include "desktop/brand/brand_net.h"
#include "desktop/brand/brand_window_dialogs.h"
#include "desktop/brand/picked_paths.h"
#include "desktop/commands/keychain_commands.h"
#include "desktop/dispatcher/dispatcher.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/approval/permission_registry.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/tests/acp_session_host.h"
#include "platform/credentials/credential_store_fake.h"
#include "platform/shell/shell_fake.h"
#include "testing/acp_agent/acp_agent_launcher.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using test::HttpTestReply;

// What the page would get back: `is_resolved` tells a resolved call from a rejected one, and
// `body` holds the result in the first case and the error text in the second. A default-made one
// means that the call was never answered.
struct Outcome {
    bool is_resolved = false;
    Value body;
};

// The server, the dispatcher and the bridge's bodies do real work here, while the shell and the
// credential store are fakes. The order of the members matters because they are destroyed in
// reverse: the dispatcher goes first, then the shell, the client and the runtime, and the
// temporary folder last, after whatever used its files.
class BrandCommands : public ::testing::Test {
protected:
    // The set-up is a separate method because ASSERT macros return a void expression, which a
    // constructor may not do. GoogleTest skips the test body when a fatal failure happened in
    // here.
    BrandCommands() { start({}); }

    // May run a second time on the same fixture: it replaces the server, client, gate, shell and
    // dispatcher, and keeps the runtime, the pick registry, the credential store and the folder. A
    // caller that does so drops the old dispatcher first, since the bodies in it hold a raw
    // pointer to the shell that is replaced here.
    void start(BrandLimits limits)
    {
        auto ca = test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        ca_.emplace(std::move(*ca));
        // The certificate names the shipped host and not the loopback address, because the
        // requests go out under that host name and the peer is checked against it.
        auto certificate = ca_->issue_server_certificate({ "api.zarn.dev" });
        ASSERT_TRUE(certificate) << certificate.error();
        auto server = test::HttpTestServer::start({ .tls = *certificate, .bind_address = "127.0.0.1" });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        // Written before the client is built, as the route given to the client names this file as
        // the authority to trust.
        test::write_file(temp_ / "ca.pem", ca_->certificate_pem());
        std::filesystem::create_directories(temp_ / "Downloads");

        auto http = common::http::HttpClient::create();
        ASSERT_TRUE(http) << http.error();
        auto policy = std::make_shared<BrandNetPolicySlot>();
        // The one allowed host. The refusal tests lean on this: an https address on another host
        // fails with "host not allowed", and a plain http address on this very host fails with
        // "plaintext http refused".
        policy->install(brand_net_policy_new({ "api.zarn.dev" }, false));
        // Connections meant for port 443 of the shipped name go to the port that the test server
        // happened to get, so the addresses in the tests need neither a port nor a loopback name.
        BrandTestRoute route { .ca_file = temp_ / "ca.pem",
            .connect_to = { { "api.zarn.dev", 443, server_->port() } },
            .resolve_to_loopback = {} };
        // Transfers get an executor of their own, apart from the blocking pool that the turn
        // admission below uses. The test with many slow transfers depends on that separation.
        client_ = std::make_shared<BrandNetClient>(std::make_shared<common::http::HttpClient const>(std::move(*http)),
            runtime_.transfer_executor(), policy, route, limits);
        // The fixture keeps a share of the gate that the upload command waits at, so a test can
        // take permits away to hold an upload back, or count them once the uploads are done.
        gate_ = std::make_shared<common::async::Semaphore>(limits.upload_path_gate_permits);

        platform::shell::ShellHooks hooks;
        // The hooks capture the fixture and look up `dispatcher_` when a call comes in. They can
        // therefore be made before the dispatcher exists, as long as no command is sent until this
        // method has filled it.
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        hooks.window_events = [this](std::string_view label, platform::shell::WindowEvent& event) {
            on_main_window_event(*shell_, picked_.get(), label, event);
        };
        shell_ = std::make_unique<platform::shell::ShellFake>(std::move(hooks));
        ASSERT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));

        CommandBodies bodies;
        auto registered = register_brand_commands(bodies,
            BrandCommandServices {
                .client = client_,
                .picked = picked_,
                .upload_gate = gate_,
                .shell = shell_.get(),
                .downloads_dir = [folder = temp_ / "Downloads"]() -> std::expected<std::filesystem::path, std::string> {
                    // Downloads land inside the test's own folder, so the names chosen for them
                    // depend on what the test put there and not on the user's real files.
                    return folder;
                },
            });
        ASSERT_TRUE(registered) << registered.error();
        // The page's keychain beside the bridge: its reads must not wait on the bridge's transfers.
        auto keychain = register_keychain_commands(bodies,
            std::make_shared<KeychainServices const>(KeychainServices {
                .store = keychain_store_, .service_name = "zarn-test", .allowed_keys = keychain_keys_ }));
        ASSERT_TRUE(keychain) << keychain.error();
        // Comes last because it takes the bodies by move: a command registered after this line
        // would never reach the dispatcher.
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));
    }

    // Returns without waiting for the answer. A test needs this form when several calls must be
    // under way together, or when it has to answer a dialog before the call can end. `finish`
    // collects the answer later.
    std::shared_ptr<platform::shell::ShellFake::Call const> send(std::string command, Value arguments)
    {
        return shell_->invoke("main", std::move(command), std::move(arguments));
    }

    // Runs the UI queue until the call is answered, or `until` holds when given.
    bool pump(std::function<bool()> const& until, std::chrono::milliseconds limit = 20s)
    {
        // The test thread stands in for the UI thread, so whatever the commands post to it makes
        // no progress while a test waits in another way. `until` is asked after each run of the
        // queue and sees the effects of that run. A condition that is always false turns this into
        // a plain pause that keeps the queue moving.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            shell_->run_posted();
            if (until())
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Resolved means that the bridge answered with status 200, which is not the status of the
    // remote server: a remote 401 still arrives as a resolved call with 401 in its body. After a
    // timeout the empty outcome is returned, so an unsettled reply is never read.
    Outcome finish(std::shared_ptr<platform::shell::ShellFake::Call const> const& sent)
    {
        EXPECT_TRUE(pump([&] { return sent->is_settled(); }));
        if (!sent->is_settled())
            return {};
        return { sent->reply().status == 200, sent->body() };
    }

    // Fits commands that need nothing more from the test. One that opens a dialog would wait here
    // until the limit, because nobody is left to answer the dialog.
    Outcome call(std::string command, Value arguments)
    {
        return finish(send(std::move(command), std::move(arguments)));
    }

    // Registers a file directly, without a dialog. The result is the canonical path, which can
    // differ from the argument when the temporary folder is reached through a link, so tests send
    // and compare the returned text. It is empty when the registration failed.
    std::string pick(std::filesystem::path const& path)
    {
        auto remembered = picked_paths_remember(*picked_, path.string());
        EXPECT_TRUE(remembered) << remembered.error();
        return remembered ? remembered->path : std::string();
    }

    std::string url(std::string_view path) const { return "https://api.zarn.dev" + std::string(path); }

    test::TempFolder temp_ { "zarn-brand-commands" };
    std::optional<test::TestCa> ca_;
    std::unique_ptr<test::HttpTestServer> server_;
    common::async::Runtime runtime_;
    std::shared_ptr<BrandNetClient> client_;
    std::shared_ptr<PickedPaths> picked_ = std::make_shared<PickedPaths>();
    std::shared_ptr<common::async::Semaphore> gate_;
    std::shared_ptr<platform::credentials::CredentialStoreFake> keychain_store_
        = std::make_shared<platform::credentials::CredentialStoreFake>();
    KeychainAllowedKeys keychain_keys_;
    std::unique_ptr<platform::shell::ShellFake> shell_;
    std::optional<Dispatcher> dispatcher_;
};

// A file that is missing reads as an empty string, the same as an empty file. A test that cares
// about the difference has to ask whether the file exists.
std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One turn admission on the blocking pool, as the agent service admits a turn before its prompt
// leaves: a short job with an fsync.
boost::asio::awaitable<void> admit_one_turn(
    common::async::Executor blocking, std::shared_ptr<edge::acp::TurnJournal> journal, std::atomic<bool>& admitted)
{
    // The journal is captured by value so that it stays alive on the pool thread. An outcome
    // counts as an admission only when it holds a recorder; any other alternative, like an error,
    // gives false.
    auto admit = [journal] {
        auto outcome = edge::acp::admit_turn(journal,
            edge::acp::TurnAdmission {
                .agent = "agent", .conversation = "conv", .turn = "t1", .prompt = "hello", .generation = 1 });
        return outcome && std::holds_alternative<edge::acp::TurnRecorder>(*outcome);
    };
    // Two things can fail, the job on the pool and the admission within it, so both are checked.
    // `admitted` is a reference, which the coroutine does not copy: the caller's flag must outlive
    // this task.
    auto done = co_await common::async::spawn_blocking(std::move(blocking), std::move(admit));
    admitted = done && *done;
}

// An agent asking as many permission questions as it may at once, each waiting for a person.
constexpr char const* asking_many_scenario = R"({"session/prompt": {
    "permission": {"count": 16, "options": [
        {"optionId": "yes", "name": "Allow", "kind": "allow_once"},
        {"optionId": "no", "name": "Reject", "kind": "reject_once"}
    ]},
    "result": {"stopReason": "end_turn"}
}})";

// Everything that waits on a person or a peer at once, more of it than the blocking pool has
// threads: sixteen permission questions of an agent, sixteen slow bridge requests and four slow
// downloads. The short jobs issued then (a keychain read, a turn admission with its fsync, a
// picked file's read) each finish within a second, before any of the waits ends.
TEST_F(BrandCommands, ShortJobsFinishWhileManySlowTransfersWait)
{
    // The agent is a separate process. Writing to a pipe whose reader has gone would otherwise end
    // the whole test program with a signal instead of an error from the write.
    common::process::ignore_sigpipe_process_wide();
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules"))
        << "run scripts/setup: the ACP SDK of the scenario agent is missing";
    std::filesystem::create_directories(temp_ / "project");
    test::write_file(temp_ / "scenario.json", asking_many_scenario);
    edge::acp::AgentServices agent_services;
    test::AcpAgentLaunchOptions options;
    options.agent_id = "asking";
    options.launch = test::scenario_agent_launch(temp_ / "project", temp_ / "scenario.json", temp_ / "agent.jsonl");
    options.journals = std::make_shared<edge::acp::JournalRegistry>(
        edge::acp::JournalOptions { .clock = std::make_shared<common::SystemClock>() });
    options.data_folder = temp_ / "agent-data";
    auto launched
        = common::async::block_on(runtime_, test::launch_acp_agent(runtime_, agent_services, std::move(options)));
    ASSERT_TRUE(launched && *launched) << (launched ? launched->error() : "launch task failed");
    auto agent = **launched;
    // Long enough for any loaded machine, short enough to end a run whose questions stay unanswered.
    agent->environment.timings.permission_wait = 120s;
    edge::acp::SessionOpenParams params;
    params.cwd = temp_ / "project";
    auto opened = common::async::block_on(runtime_, edge::acp::ensure_session(agent, "conv", params, true));
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error() : "open task failed");
    edge::acp::test::RecordingSink sink;
    auto turn = edge::acp::test::start_admitted_turn(agent, "t1", "write it", sink, "conv");
    // The transfers start once all sixteen questions are open, so that both kinds of waiting
    // overlap for the whole measurement.
    ASSERT_TRUE(sink.wait_for<edge::acp::PermissionRequestEvent>(16));

    HttpTestReply slow = HttpTestReply::text(200, "late");
    // Six seconds without a response head is what keeps every transfer pending. It must stay well
    // above the one second allowed for the short jobs, or the count of finished transfers below
    // would no longer prove anything.
    slow.head_delay = 6s;
    server_->on("/slow", slow);
    std::size_t constexpr http_calls = 16;
    std::size_t constexpr downloads = 4;
    std::vector<std::shared_ptr<platform::shell::ShellFake::Call const>> transfers;
    for (std::size_t index = 0; index < http_calls; ++index)
        transfers.push_back(send("brand_http",
            Value {
                { "req", Value { { "method", "GET" }, { "url", url("/slow") }, { "headers", Value::object() } } } }));
    for (std::size_t index = 0; index < downloads; ++index)
        transfers.push_back(send("brand_download_url",
            Value { { "url", url("/slow") }, { "headers", Value::object() },
                { "suggestedName", fmt::format("slow-{}.txt", index) } }));
    // Twenty requests have to be seen by the server. Requests running in batches could also reach
    // that number within ten seconds, since a second batch would start after six; the later check
    // that no transfer has finished rules that out.
    ASSERT_TRUE(pump([&] { return server_->requests().size() >= http_calls + downloads; }, 10s))
        << "only " << server_->requests().size() << " transfers reached the server together";
    ASSERT_EQ(agent->environment.permissions->size(), 16u);

    // Everything the short jobs need is prepared before the clock starts, so that the times
    // measured cover the jobs alone.
    ASSERT_TRUE(keychain_store_->set_password("zarn-test", "zarn_api_token", "secret"));
    test::write_file(temp_ / "picked.txt", "picked");
    auto const picked = pick(temp_ / "picked.txt");
    // A registry and a folder apart from the agent's: the turn admitted here has the same
    // conversation and turn names, "conv" and "t1", as the one the agent is running, and the two
    // must not meet in one journal.
    edge::acp::JournalRegistry journals({ .clock = std::make_shared<common::ManualClock>() });
    auto journal = edge::acp::open_turn_journal(journals, temp_ / "journal");
    ASSERT_TRUE(journal) << journal.error();

    auto const issued = std::chrono::steady_clock::now();
    auto read_secret = send("keychain_get", Value { { "key", "zarn_api_token" } });
    auto read_picked = send("brand_read_picked_file", Value { { "path", picked } });
    std::atomic<bool> admitted = false;
    auto admission
        = common::async::spawn(runtime_.executor(), admit_one_turn(runtime_.blocking_executor(), *journal, admitted));
    std::optional<std::chrono::steady_clock::duration> secret_took, picked_took, admission_took;
    // Keeps the time at which a job was first seen finished and leaves it alone on later passes.
    // It is as exact as the pump's polling, about two milliseconds plus the time the queue takes.
    auto const note = [&](std::optional<std::chrono::steady_clock::duration>& took, bool done) {
        if (done && !took)
            took = std::chrono::steady_clock::now() - issued;
        return took.has_value();
    };
    ASSERT_TRUE(pump(
        [&] {
            // All three are noted on every pass before they are combined. Chained with && they
            // would stop at the first unfinished one: if the secret took 900 ms and the file 5 ms,
            // the file would be noted at 900 ms as well.
            bool const secret = note(secret_took, read_secret->is_settled());
            bool const file = note(picked_took, read_picked->is_settled());
            bool const turn_admitted = note(admission_took, admission.is_finished());
            return secret && file && turn_admitted;
        },
        10s));
    EXPECT_LT(*secret_took, 1s);
    EXPECT_LT(*picked_took, 1s);
    EXPECT_LT(*admission_took, 1s);
    // The short jobs must finish while the waits go on. If a transfer had already ended, a job
    // might have run merely because it inherited the freed thread.
    std::size_t const finished_first
        = std::ranges::count_if(transfers, [](auto const& transfer) { return transfer->is_settled(); });
    EXPECT_EQ(finished_first, 0u);
    EXPECT_EQ(agent->environment.permissions->size(), 16u);
    EXPECT_EQ(read_secret->body(), "secret");
    EXPECT_EQ(read_picked->body(), common::text::base64_encode("picked"));
    EXPECT_TRUE(admitted);

    // "yes" is one of the option ids in the scenario. The answers let the turn go on to its end;
    // without them the join below would be held up by open questions for as long as
    // `permission_wait` allows.
    for (auto const& request : sink.of_kind<edge::acp::PermissionRequestEvent>())
        EXPECT_TRUE(agent->environment.permissions->answer(request.request_id, "yes"));
    auto joined = turn.task.blocking_join();
    ASSERT_TRUE(joined) << joined.error().to_string();
    EXPECT_TRUE(std::holds_alternative<edge::acp::TurnCompleted>(joined->outcome));
    agent->connection->close("test over");
    // The slow transfers are collected too: they were held up by the server alone, so each one
    // still has to resolve.
    for (auto const& transfer : transfers) {
        auto const outcome = finish(transfer);
        EXPECT_TRUE(outcome.is_resolved) << outcome.body;
    }
}

TEST_F(BrandCommands, HttpAnswersStatusAndBodyAndRefusesBadArguments)
{
    // An error status from the server is an answer and not a failure of the command, so the page
    // receives the 401 with its body. The lower-case method is accepted as well.
    server_->on("/v1/me", HttpTestReply::text(401, R"({"error":"unauthorized"})", "application/json"));
    auto answered = call("brand_http",
        Value { { "req", Value { { "method", "get" }, { "url", url("/v1/me") }, { "headers", Value::object() } } } });
    ASSERT_TRUE(answered.is_resolved) << answered.body;
    EXPECT_EQ(answered.body, (Value { { "status", 401 }, { "body", R"({"error":"unauthorized"})" } }));

    // The byte form differs in two ways: it reports the content type, and it carries the body as
    // base64. The request also shows that `headers` may be left out.
    auto bytes = call("brand_http_bytes", Value { { "req", Value { { "method", "GET" }, { "url", url("/v1/me") } } } });
    ASSERT_TRUE(bytes.is_resolved) << bytes.body;
    EXPECT_EQ(bytes.body,
        (Value { { "status", 401 }, { "content_type", "application/json" },
            { "body_b64", common::text::base64_encode(R"({"error":"unauthorized"})") } }));

    // The error names the argument, the command and the missing field, so the page's code can tell
    // a malformed call from a refused address.
    auto missing = call("brand_http", Value { { "req", Value { { "url", url("/v1/me") } } } });
    EXPECT_FALSE(missing.is_resolved);
    EXPECT_EQ(missing.body, "invalid args `req` for command `brand_http`: missing field `method`");
    auto refused = call(
        "brand_http", Value { { "req", Value { { "method", "GET" }, { "url", "https://elsewhere.example/" } } } });
    EXPECT_EQ(refused.body, "brand_net: host not allowed: elsewhere.example");

    // The bridge adds no type of its own to a body: only the caller's, if any.
    server_->on("/v1/notes", HttpTestReply::text(200, "ok"));
    for (auto const& type : { std::optional<std::string>(), std::optional<std::string>("application/json") }) {
        Value headers = Value::object();
        if (type)
            headers["Content-Type"] = *type;
        auto posted = call("brand_http",
            Value { { "req",
                Value {
                    { "method", "POST" }, { "url", url("/v1/notes") }, { "headers", headers }, { "body", "a=1" } } } });
        ASSERT_TRUE(posted.is_resolved) << posted.body;
        auto const sent = server_->requests().back();
        EXPECT_EQ(sent.body, "a=1");
        // Both sides are optional values. In the first round `type` is empty, so the header must
        // be absent altogether; an empty header would fail the comparison.
        EXPECT_EQ(sent.header("Content-Type"), type);
    }
}

TEST_F(BrandCommands, ADropRegistersTheFilesThatExistAndAnnouncesThem)
{
    test::write_file(temp_ / "one.txt", "1");
    test::write_file(temp_ / "three.txt", "3");
    // `two.txt` was never written. It is left out without spoiling the drop, and the next drop, in
    // which no file exists, announces nothing at all, which is why a single event is expected for
    // two drops.
    shell_->drop_files("main", { temp_ / "one.txt", temp_ / "two.txt", temp_ / "three.txt" });
    shell_->drop_files("main", { temp_ / "gone.txt" });
    shell_->run_posted();
    auto const emitted = shell_->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "brand://file-drop");
    // The announced paths are canonical, so the expected ones are built from the canonical folder.
    // `contains` further down canonicalises its argument itself and takes the path as it is.
    auto const folder = std::filesystem::canonical(temp_.path());
    EXPECT_EQ(emitted[0].payload,
        Value::array({ Value { { "path", (folder / "one.txt").string() }, { "name", "one.txt" } },
            Value { { "path", (folder / "three.txt").string() }, { "name", "three.txt" } } }));
    EXPECT_TRUE(picked_->contains(temp_ / "three.txt"));
}

TEST_F(BrandCommands, AnUploadSendsFieldsInMemoryAndPickedFilesAsOneForm)
{
    // The byte 0xFF is not valid UTF-8 and cannot travel in JSON text, so the answer holds the
    // replacement character in its place, the three bytes EF BF BD. The explicit length counts
    // eight characters and that byte.
    server_->on("/upload",
        [](test::RecordedRequest const&) { return HttpTestReply::text(413, std::string("too big \xFF", 9)); });
    test::write_file(temp_ / "rec.wav", "RIFF-bytes");
    auto const path = pick(temp_ / "rec.wav");
    // The caller's content type, in whatever letter case, must give way to the form's own, because
    // the receiver cannot split the body without the boundary named there. Other headers such as
    // X-Trace pass through.
    Value req { { "url", url("/upload") }, { "method", "put" },
        { "headers", Value { { "content-TYPE", "text/plain" }, { "X-Trace", "t" } } },
        { "fields", Value { { "title", "Weekly" } } },
        { "files",
            Value::array({ Value { { "field", "file" }, { "filename", "rec.wav" }, { "path", path },
                               { "content_type", "audio/wav" } },
                Value { { "field", "notes" }, { "filename", "n.txt" },
                    { "content_base64", common::text::base64_encode("hello") } } }) } };
    auto answered = call("brand_upload", Value { { "req", req } });
    ASSERT_TRUE(answered.is_resolved) << answered.body;
    EXPECT_EQ(answered.body, (Value { { "status", 413 }, { "body", "too big \xEF\xBF\xBD" } }));

    auto const requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& sent = requests[0];
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_TRUE(sent.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="))
        << sent.header("Content-Type").value_or("");
    EXPECT_EQ(sent.header("X-Trace").value_or(""), "t");
    // Each text runs from the part's name to the line break after its content, so it also fixes
    // which headers lie between. The notes part was given no content type, and none may appear.
    for (auto text : { "name=\"title\"\r\n\r\nWeekly\r\n",
             "name=\"file\"; filename=\"rec.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF-bytes\r\n",
             "name=\"notes\"; filename=\"n.txt\"\r\n\r\nhello\r\n" })
        EXPECT_NE(sent.body.find(text), std::string::npos) << text << " in " << sent.body;
}

TEST_F(BrandCommands, UploadRefusalsComeBeforeAnythingIsSent)
{
    test::write_file(temp_ / "picked.wav", "x");
    test::write_file(temp_ / "other.wav", "x");
    std::filesystem::create_directories(temp_ / "folder");
    auto const picked = pick(temp_ / "picked.wav");
    // Registering a folder succeeds, because the registry canonicalises a path without asking what
    // it leads to. The refusal comes later, when the upload opens it.
    auto const folder = pick(temp_ / "folder");
    auto const other = (temp_ / "other.wav").string();
    // Starts from a complete entry without any source and lays the row's keys over it, so a row
    // shows just what makes it fail.
    auto file = [](Value extra) {
        Value entry { { "field", "f" }, { "filename", "a.wav" } };
        for (auto& [key, value] : extra.items())
            entry[key] = value;
        return entry;
    };
    struct Row {
        std::string_view name;
        Value files;
        std::string url;
        std::string expected;
    };
    // Each row has one fault, except "address first": its file was not picked either, and the
    // error about the address shows that the address is checked before the files. In "bad base64"
    // the text has two characters where the encoding needs a multiple of four.
    std::vector<Row> const rows {
        { "not picked", Value::array({ file(Value { { "path", other } }) }), url("/u"),
            "brand_upload: path not picked via brand_pick_files: " + other },
        { "both sources", Value::array({ file(Value { { "path", picked }, { "content_base64", "eA==" } }) }), url("/u"),
            "brand_upload: a.wav needs exactly one of content_base64/path" },
        { "no source", Value::array({ file(Value::object()) }), url("/u"),
            "brand_upload: a.wav needs exactly one of content_base64/path" },
        { "bad base64", Value::array({ file(Value { { "content_base64", "eA" } }) }), url("/u"),
            "brand_upload: bad base64 for a.wav: invalid length 2" },
        { "bad mime", Value::array({ file(Value { { "path", picked }, { "content_type", "audio" } }) }), url("/u"),
            "brand_upload: bad mime: \"audio\" has no subtype" },
        { "address first", Value::array({ file(Value { { "path", other } }) }), "http://api.zarn.dev/u",
            "brand_net: plaintext http refused for api.zarn.dev" },
        // Every picked file is opened before the request starts, the last one included.
        { "a folder last", Value::array({ file(Value { { "path", picked } }), file(Value { { "path", folder } }) }),
            url("/u"), "brand_upload: stat " + folder + ": Is a directory (os error 21)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto answered = call("brand_upload", Value { { "req", Value { { "url", row.url }, { "files", row.files } } } });
        EXPECT_FALSE(answered.is_resolved);
        EXPECT_EQ(answered.body, row.expected);
    }
    auto bad_method = call("brand_upload",
        Value { { "req", Value { { "url", url("/u") }, { "method", "bad method" }, { "files", Value::array() } } } });
    EXPECT_EQ(bad_method.body, "brand_net: bad method: invalid HTTP method");
    // Checked once after all the refusals: a request sent by any of the calls above would still be
    // in the server's list.
    EXPECT_TRUE(server_->requests().empty());
}

// The base constructor has already started everything with default limits by the time this one
// runs, so the set-up is done a second time with caps small enough to be crossed by a few bytes.
class BrandCommandsSmallCaps : public BrandCommands {
protected:
    BrandCommandsSmallCaps()
    {
        // Both go before the restart. The old dispatcher's bodies point at the old shell, which
        // the restart destroys, and the old server closes before a new one takes its place.
        server_.reset();
        dispatcher_.reset();
        BrandLimits limits;
        limits.upload_file_cap_bytes = 1'000;
        limits.upload_memory_cap_bytes = 10;
        limits.read_cap_bytes = 8;
        start(limits);
    }
};

TEST_F(BrandCommandsSmallCaps, CapsAreCheckedBySizeAndAgainByTheBytesRead)
{
    server_->on("/u", HttpTestReply::text(200, "ok"));
    test::write_file(temp_ / "a.bin", std::string(600, 'a'));
    test::write_file(temp_ / "b.bin", std::string(400, 'b'));
    test::write_file(temp_ / "c.bin", std::string(1, 'c'));
    // The sizes sit on the edge of the 1000-byte cap: 600 + 400 is exactly 1000 and passes, and
    // the single byte of the third file makes 1001. Content held in memory has a cap of its own,
    // where 11 bytes exceed 10.
    auto const a = pick(temp_ / "a.bin");
    auto const b = pick(temp_ / "b.bin");
    auto const c = pick(temp_ / "c.bin");
    auto upload = [&](Value files) {
        return call("brand_upload", Value { { "req", Value { { "url", url("/u") }, { "files", files } } } });
    };
    auto entry = [](std::string const& path) {
        return Value { { "field", "f" }, { "filename", "x" }, { "path", path } };
    };

    // A total equal to the cap passes; one byte more is refused before anything is read.
    EXPECT_TRUE(upload(Value::array({ entry(a), entry(b) })).is_resolved);
    EXPECT_EQ(upload(Value::array({ entry(a), entry(b), entry(c) })).body,
        "brand_upload: upload too large (1001 bytes exceeds the 1000-byte limit)");
    EXPECT_EQ(upload(Value::array({ Value { { "field", "m" }, { "filename", "m" },
                         { "content_base64", common::text::base64_encode("12345678901") } } }))
                  .body,
        "brand_upload: upload too large (11 bytes exceeds the 10-byte limit)");

    // A file whose size says nothing (a pipe) is held to the cap by the bytes actually read.
    ASSERT_EQ(::mkfifo((temp_ / "pipe").c_str(), 0600), 0);
    auto const pipe = pick(temp_ / "pipe");
    // Opening a FIFO for writing blocks until somebody opens it for reading, so the writer needs
    // its own thread; on the test thread it would wait for an upload that has not been sent. Its
    // 1500 bytes are more than the cap of 1000.
    std::thread writer([path = temp_ / "pipe"] {
        std::ofstream out(path, std::ios::binary);
        out << std::string(1'500, 'p');
    });
    auto streamed = upload(Value::array({ entry(pipe) }));
    writer.join();
    EXPECT_FALSE(streamed.is_resolved);
    // The number in the middle is left open, because it depends on how many bytes had been read
    // when the cap was crossed.
    EXPECT_TRUE(streamed.body.get<std::string>().starts_with("brand_upload: upload too large (")) << streamed.body;
    EXPECT_TRUE(streamed.body.get<std::string>().ends_with(" bytes exceeds the 1000-byte limit)")) << streamed.body;

    // The read cap of brand_read_picked_file.
    test::write_file(temp_ / "eight", "12345678");
    test::write_file(temp_ / "nine", "123456789");
    EXPECT_EQ(call("brand_read_picked_file", Value { { "path", pick(temp_ / "eight") } }).body,
        common::text::base64_encode("12345678"));
    EXPECT_EQ(call("brand_read_picked_file", Value { { "path", pick(temp_ / "nine") } }).body,
        "brand_read_picked_file: file exceeds the upload cap");
}

// Whether this process holds a descriptor open on `path`.
bool is_open_here(std::filesystem::path const& path)
{
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == path)
            return true;
    }
    return false;
}

TEST_F(BrandCommands, APickedFileSwappedForALinkAfterItsCheckIsNotWhatIsSent)
{
    server_->on("/u", HttpTestReply::text(200, "ok"));
    test::write_file(temp_ / "rec.wav", "the recording");
    test::write_file(temp_ / "secret.txt", "never picked");
    auto const path = pick(temp_ / "rec.wav");
    // With both permits held here, the upload checks and opens its file, then waits at the gate.
    auto held = gate_->try_acquire(2);
    ASSERT_TRUE(held);
    auto sent = send("brand_upload",
        Value { { "req",
            Value { { "url", url("/u") },
                { "files",
                    Value::array({ Value { { "field", "f" }, { "filename", "rec.wav" }, { "path", path } } }) } } } });
    // The open descriptor is the sign that the upload has passed its check and is now held at the
    // gate. Swapping the file any earlier would test the check itself and not the time after it.
    ASSERT_TRUE(pump([&] { return is_open_here(path); }));
    // From here the name leads to the other file, while the upload's descriptor still refers to
    // the first one, which lives on without a name until it is closed. Opening the path again
    // would send the wrong content.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(temp_ / "secret.txt", path);
    held->release();

    auto answered = finish(sent);
    ASSERT_TRUE(answered.is_resolved) << answered.body;
    auto const requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("\r\n\r\nthe recording\r\n"), std::string::npos) << requests[0].body;
    EXPECT_EQ(requests[0].body.find("never picked"), std::string::npos) << requests[0].body;
}

TEST_F(BrandCommands, AThirdUploadOfPickedFilesWaitsForAPermit)
{
    HttpTestReply slow = HttpTestReply::text(200, "done");
    // Must be clearly longer than the 400 ms pause below. Neither of the first two uploads can
    // then finish and hand its permit to the third while the test is looking.
    slow.head_delay = 1500ms;
    server_->on("/slow", slow);
    test::write_file(temp_ / "r.wav", "RIFF");
    auto const path = pick(temp_ / "r.wav");
    Value const req { { "url", url("/slow") },
        { "files", Value::array({ Value { { "field", "f" }, { "filename", "r.wav" }, { "path", path } } }) } };
    std::vector<std::shared_ptr<platform::shell::ShellFake::Call const>> calls;
    for (int index = 0; index < 3; ++index)
        calls.push_back(send("brand_upload", Value { { "req", req } }));
    ASSERT_TRUE(pump([&] { return server_->requests().size() >= 2; }));
    // The server holds two; the third waits at the gate.
    pump([] { return false; }, 400ms);
    EXPECT_EQ(server_->requests().size(), 2u);
    ASSERT_TRUE(pump([&] { return server_->requests().size() == 3; }));
    for (auto const& sent : calls)
        EXPECT_TRUE(finish(sent).is_resolved);
    // Every upload has to give its permit back, or later uploads in the same run of the program
    // would wait for good.
    EXPECT_EQ(gate_->available_permits(), 2u);
}

TEST_F(BrandCommands, DownloadsTakeAFreshNameAndFetchesAnswerBase64)
{
    server_->on("/report", HttpTestReply::text(200, "%PDF-new", "application/pdf"));
    server_->on("/gone", HttpTestReply::text(404, "nope"));
    test::write_file(temp_ / "Downloads" / "report.pdf", "%PDF-old");
    // The folders in the suggested name are dropped and `report.pdf` remains. That name is taken,
    // so the download becomes `report (1).pdf` and the older file keeps its content.
    auto downloaded = call("brand_download_url",
        Value { { "url", url("/report") }, { "headers", Value::object() }, { "suggestedName", "../x/report.pdf" } });
    ASSERT_TRUE(downloaded.is_resolved) << downloaded.body;
    EXPECT_EQ(downloaded.body, (temp_ / "Downloads" / "report (1).pdf").string());
    EXPECT_EQ(read_file(temp_ / "Downloads" / "report.pdf"), "%PDF-old");
    EXPECT_EQ(read_file(temp_ / "Downloads" / "report (1).pdf"), "%PDF-new");

    // Unlike `brand_http`, a download treats an error status as a failure: the body of a 404 is
    // not the file that was asked for, so nothing may be left under its name.
    auto failed = call("brand_download_url",
        Value { { "url", url("/gone") }, { "headers", Value::object() }, { "suggestedName", "gone.pdf" } });
    EXPECT_EQ(failed.body, "brand_net: HTTP 404");
    EXPECT_FALSE(std::filesystem::exists(temp_ / "Downloads" / "gone.pdf"));

    EXPECT_EQ(call("brand_fetch_bytes", Value { { "url", url("/report") }, { "headers", Value::object() } }).body,
        common::text::base64_encode("%PDF-new"));
    // A header value that is not a string is refused as a bad argument and not turned into text.
    EXPECT_EQ(call("brand_fetch_bytes", Value { { "url", url("/report") }, { "headers", Value { { "X", 1 } } } }).body,
        "invalid args `headers` for command `brand_fetch_bytes`: invalid type: integer `1`, expected a string");
}

TEST_F(BrandCommands, SaveAsAsksOverTheCallingWindowAndReplacesTheChosenFile)
{
    server_->on("/doc", HttpTestReply::text(200, "new content"));
    server_->on("/gone", HttpTestReply::text(500, "x"));
    test::write_file(temp_ / "chosen.pdf", "old content");
    // The suggestion holds a backslash path and a question mark. The dialog is offered `a_.pdf`:
    // the part up to the backslash is dropped and the question mark is replaced.
    Value const args { { "url", url("/doc") }, { "headers", Value::object() }, { "suggestedName", "..\\a?.pdf" } };

    // The address is checked before the dialog opens, so nobody is asked to choose a place for
    // something that cannot be fetched.
    auto refused = call("brand_save_url",
        Value { { "url", "https://elsewhere.example/" }, { "headers", Value::object() }, { "suggestedName", "a" } });
    EXPECT_EQ(refused.body, "brand_net: host not allowed: elsewhere.example");
    EXPECT_TRUE(shell_->dialogs().save_dialogs().empty());

    // Sent without waiting, because this same thread has to answer the dialog. Cancelling is no
    // error: the call resolves to false, and as no request has been made by then, the transfer
    // begins after the choice.
    auto cancelled = send("brand_save_url", args);
    ASSERT_TRUE(pump([&] { return !shell_->dialogs().save_dialogs().empty(); }));
    EXPECT_EQ(shell_->dialogs().save_dialogs().back().default_path, std::filesystem::path("a_.pdf"));
    EXPECT_EQ(shell_->dialogs().save_dialogs().back().parent_label, "main");
    ASSERT_TRUE(shell_->dialogs().answer_save_dialog(std::nullopt));
    EXPECT_EQ(finish(cancelled).body, false);
    EXPECT_TRUE(server_->requests().empty());

    // The chosen file must survive a failed transfer, so its old content may be replaced only
    // after the server has answered with success.
    auto failing = send(
        "brand_save_url", Value { { "url", url("/gone") }, { "headers", Value::object() }, { "suggestedName", "a" } });
    // The fake keeps the dialogs already answered in its list, so each new one is awaited by the
    // total count.
    ASSERT_TRUE(pump([&] { return shell_->dialogs().save_dialogs().size() == 2; }));
    ASSERT_TRUE(shell_->dialogs().answer_save_dialog(temp_ / "chosen.pdf"));
    EXPECT_EQ(finish(failing).body, "brand_net: HTTP 500");
    EXPECT_EQ(read_file(temp_ / "chosen.pdf"), "old content");

    auto saved = send("brand_save_url", args);
    ASSERT_TRUE(pump([&] { return shell_->dialogs().save_dialogs().size() == 3; }));
    ASSERT_TRUE(shell_->dialogs().answer_save_dialog(temp_ / "chosen.pdf"));
    EXPECT_EQ(finish(saved).body, true);
    EXPECT_EQ(read_file(temp_ / "chosen.pdf"), "new content");
}

TEST_F(BrandCommands, PickedFilesCanBeReadAndOthersCannot)
{
    test::write_file(temp_ / "a.txt", "alpha");
    // An empty file is a valid pick: it is registered like the others, and reading it resolves to
    // an empty string.
    test::write_file(temp_ / "b.txt", "");
    test::write_file(temp_ / "never.txt", "secret");
    auto picking = send("brand_pick_files",
        Value {
            { "filters", Value::array({ Value { { "name", "Text" }, { "extensions", Value::array({ "txt" }) } } }) } });
    ASSERT_TRUE(pump([&] { return !shell_->dialogs().open_dialogs().empty(); }));
    auto const& options = shell_->dialogs().open_dialogs().back();
    EXPECT_TRUE(options.allows_multiple);
    EXPECT_EQ(options.parent_label, "main");
    ASSERT_EQ(options.filters.size(), 1u);
    EXPECT_EQ(options.filters[0].extensions, std::vector<std::string> { "txt" });
    ASSERT_TRUE(shell_->dialogs().answer_open_dialog({ temp_ / "a.txt", temp_ / "b.txt" }));
    auto picked = finish(picking);
    ASSERT_TRUE(picked.is_resolved) << picked.body;
    ASSERT_EQ(picked.body.size(), 2u);
    EXPECT_EQ(picked.body[0]["name"], "a.txt");

    EXPECT_EQ(call("brand_read_picked_file", Value { { "path", picked.body[0]["path"] } }).body,
        common::text::base64_encode("alpha"));
    EXPECT_EQ(call("brand_read_picked_file", Value { { "path", picked.body[1]["path"] } }).body, "");
    // This file exists and is readable, so being unregistered is the one reason for the refusal.
    // The message starts with `brand_upload` although another command was called, because that
    // text comes from the registry's shared check.
    auto const never = (temp_ / "never.txt").string();
    EXPECT_EQ(call("brand_read_picked_file", Value { { "path", never } }).body,
        "brand_upload: path not picked via brand_pick_files: " + never);

    // Closing the dialog without a choice resolves to an empty list, so the page needs no separate
    // case for it.
    auto cancelled = send("brand_pick_files", Value { { "filters", Value::array() } });
    ASSERT_TRUE(pump([&] { return shell_->dialogs().open_dialogs().size() == 2; }));
    EXPECT_TRUE(shell_->dialogs().open_dialogs().back().filters.empty());
    ASSERT_TRUE(shell_->dialogs().answer_open_dialog({}));
    EXPECT_EQ(finish(cancelled).body, Value::array());
}

TEST_F(BrandCommands, ADialogForAWindowThatIsGoneIsRefused)
{
    // The check is spawned and then pumped instead of joined at once: a join would block the test
    // thread, which also has to run the queue the check may be waiting on. The result has two
    // layers, the task's own and the check's inside it.
    auto pending = common::async::spawn(runtime_.executor(), check_calling_window(*shell_, "gone"));
    ASSERT_TRUE(pump([&] { return pending.is_finished(); }));
    auto checked = pending.blocking_join();
    ASSERT_TRUE(checked);
    ASSERT_FALSE(*checked);
    EXPECT_EQ(checked->error(), "current webview is not a WebviewWindow");

    auto present = common::async::spawn(runtime_.executor(), check_calling_window(*shell_, "main"));
    ASSERT_TRUE(pump([&] { return present.is_finished(); }));
    auto main_checked = present.blocking_join();
    ASSERT_TRUE(main_checked);
    EXPECT_TRUE(*main_checked);
}

}
}
