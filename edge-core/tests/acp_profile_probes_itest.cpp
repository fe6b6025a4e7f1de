/*
 * Runs the Claude, Codex and Kimi probes end to end against fake command-line programs and checks
 * both sides of the exchange. A test describes the fake's behaviour as a JSON scenario; the
 * fixture writes it to a file, passes its path in the environment and starts the probe. The fake
 * records what it was given in a transcript, which the test compares along with the probe's
 * result. Within one test the probes share a runtime, a folder and a context, so time limits are
 * set in the context before a probe starts. The transcript grows across runs, so a test that
 * inspects a later run alone removes it first.
 */
#include "edge-core/acp/profile/claude_usage_probe.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/profile/codex_status_probe.h"
#include "edge-core/acp/profile/kimi_status_probe.h"
#include "edge-core/acp/profile/profile_descriptors.h"
#include "testing/acp_agent/process_probe.h"
#include "testing/eventually.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace zarn::edge::acp::test {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

// Two workers let the two Kimi probes that are spawned together make progress in parallel, so
// their overlap check does not pass merely because one thread ran them.
common::async::RuntimeOptions runtime_options()
{
    common::async::RuntimeOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    return options;
}

// Runs the fake CLIs of testing/profile_clis by their bare names, as the probes run the real ones.
class ProfileProbeTest : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test sees a half-filled
    // context. The context only borrows the runtime through a raw pointer.
    void SetUp() override
    {
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        context_.runtime = &runtime_;
        context_.clock = std::make_shared<common::SystemClock>();
        context_.http = std::make_shared<common::http::HttpClient>(std::move(*client));
        // Generous for a loaded machine; the tests that need the limit set a short one.
        context_.limits.overall_limit = 20s;
    }

    std::filesystem::path transcript() const { return folder_.path() / "transcript.jsonl"; }

    // Each call overwrites the same scenario.json, so commands prepared for probes that run
    // together must carry the same scenario. The temporary stream closes at the end of its
    // statement, which puts the whole file on disk before a probe can start the program.
    common::process::SpawnOptions command(std::string_view program, Value const& scenario) const
    {
        auto const scenario_path = folder_.path() / "scenario.json";
        std::ofstream(scenario_path) << common::json::write(scenario);
        common::process::SpawnOptions options;
        options.program = std::string(program);
        // Relies on the table order claude, codex, kimi. Any other name falls through to entry 2,
        // and reordering the table would give a fake the wrong arguments.
        auto const& descriptor = program == "claude" ? PROFILE_DESCRIPTORS[0]
            : program == "codex"                     ? PROFILE_DESCRIPTORS[1]
                                                     : PROFILE_DESCRIPTORS[2];
        // Claude's arguments come from its usage probe, the others' from their status probe.
        // std::get throws if that descriptor holds a different kind of status probe.
        auto const args = program == "claude" ? descriptor.usage_probe->args
                                              : std::get<CustomStatusProbe>(descriptor.status_probe).args;
        options.arguments.assign(args.begin(), args.end());
        char const* path = std::getenv("PATH");
        // The fakes' folder goes first in PATH so that a bare name finds the fake even where the
        // real tool is installed. FORCE_COLOR is set on purpose: the Kimi test checks that the
        // probe takes it away again.
        options.environment_additions = {
            { "PATH", std::string(ZARN_TESTING_SOURCE_DIR) + "/profile_clis:" + (path ? path : "/usr/bin:/bin") },
            { "ZARN_FAKE_CLI_SCENARIO", scenario_path.string() },
            { "ZARN_FAKE_CLI_TRANSCRIPT", transcript().string() },
            { "FORCE_COLOR", "1" },
        };
        return options;
    }

    // A transcript that does not exist gives an empty list, and lines that do not parse are
    // dropped silently, so tests that need every record also check the count.
    std::vector<Value> transcript_events() const
    {
        std::vector<Value> events;
        std::ifstream input(transcript());
        for (std::string line; std::getline(input, line);) {
            if (auto parsed = common::json::parse(line))
                events.push_back(std::move(*parsed));
        }
        return events;
    }

    // Lists the messages the fake received, in order. Records without a message, such as the one
    // written at start, are skipped, and a reply, which has no method, appears as "(answer)".
    std::vector<std::string> sent_methods() const
    {
        std::vector<std::string> methods;
        for (auto const& event : transcript_events()) {
            if (event.contains("message"))
                methods.push_back(event["message"].value("method", "(answer)"));
        }
        return methods;
    }

    // Blocks the test thread until the probe ends. A probe that fails as a whole records a test
    // failure and yields a default T, so a test expecting "no limits" or "unknown" cannot pass on
    // an error by accident.
    template <typename T>
    T run(boost::asio::awaitable<T> probe)
    {
        auto result = common::async::block_on(runtime_, std::move(probe));
        EXPECT_TRUE(result) << result.error().to_string();
        return result ? std::move(*result) : T {};
    }

    std::optional<ProfileLimits> claude(Value const& scenario)
    {
        return run(start_claude_usage_probe(context_, command("claude", scenario)));
    }
    ProfileStatus codex(Value const& scenario)
    {
        return run(start_codex_status_probe(context_, command("codex", scenario)));
    }
    ProfileStatus kimi(Value const& scenario)
    {
        return run(start_kimi_status_probe(context_, command("kimi", scenario)));
    }

    // Declared first and therefore destroyed last, because context_ keeps a pointer to it.
    common::async::Runtime runtime_ { runtime_options() };
    zarn::test::TempFolder folder_;
    ProbeContext context_;
};

Value json(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

TEST_F(ProfileProbeTest, ClaudeUsageFromTheToolsAnswer)
{
    // The two lines in "before" reach the probe ahead of the real answers: one is not JSON, the
    // other answers a request id the probe never used. Both have to be skipped without ending the
    // probe.
    auto const limits = claude(
        json(R"({"before":["not json","{\"type\":\"control_response\",\"response\":{\"request_id\":\"other\"}}"],
        "usage":{"rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":40},"seven_day":{"utilization":100}}}})"));
    ASSERT_TRUE(limits);
    ASSERT_EQ(limits->limits.size(), 2u);
    EXPECT_EQ(limits->limits[0].id, "five_hour");
    EXPECT_EQ(limits->limits[1].state, LimitState::Blocked);

    auto const events = transcript_events();
    // One start record, then the two requests in the order they were sent. Comparing the written
    // text also pins the order of the keys.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["autoupdater"], "1");
    EXPECT_EQ(events[0]["argv"].back(), R"({"disableAllHooks":true})");
    EXPECT_EQ(common::json::write(events[1]["request"]),
        R"({"type":"control_request","request_id":"zarn-initialize","request":{"subtype":"initialize"}})");
    EXPECT_EQ(common::json::write(events[2]["request"]),
        R"({"type":"control_request","request_id":"zarn-usage","request":{"subtype":"get_usage","skip_behaviors":true}})");
}

TEST_F(ProfileProbeTest, ClaudeRefusedOrMissingAnswersGiveNoLimits)
{
    // In turn: an error answer that still carries usable numbers, numbers marked as unavailable,
    // no usage in the scenario, and a non-ASCII line with no usage. The first two show that the
    // numbers alone are not enough.
    Value const scenarios[] = {
        json(
            R"({"usage":{"rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":4}}},"subtype":"error"})"),
        json(R"({"usage":{"rate_limits_available":false,"rate_limits":{"five_hour":{"utilization":4}}}})"),
        json(R"({})"),
        json(R"({"before":["\u00ff"]})"),
    };
    for (auto const& scenario : scenarios) {
        SCOPED_TRACE(common::json::write(scenario));
        EXPECT_FALSE(claude(scenario));
    }
}

TEST_F(ProfileProbeTest, AClaudeToolThatLingersIsStopped)
{
    // The answer arrives but the tool does not exit. The 15 s bound below is under the fixture's
    // 20 s overall limit, so passing means the short exit wait ended the tool, and the limits
    // already received were kept.
    context_.limits.claude_exit_wait = 200ms;
    auto const started = std::chrono::steady_clock::now();
    auto const limits
        = claude(json(R"({"usage":{"rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":1}}},
        "linger":600})"));
    EXPECT_TRUE(limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(ProfileProbeTest, ASilentToolEndsAtTheOverallLimit)
{
    // The probes run one after another, so three limits of 800 ms add up to 2.4 s, which leaves
    // ample slack below the 15 s bound.
    context_.limits.overall_limit = 800ms;
    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(claude(json(R"({"silent":true})")));
    EXPECT_EQ(codex(json(R"({"silent":true})")), ProfileStatus::unknown());
    EXPECT_EQ(kimi(json(R"({"silent":true})")), ProfileStatus::unknown());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(ProfileProbeTest, AGrandchildThatLeftTheGroupIsStoppedWithTheProbe)
{
    // Orphans come to this process, where /proc shows whether they are gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Long enough for the fake to start its grandchild and write the pid file, which is read only
    // after the probe has ended.
    context_.limits.overall_limit = 3s;
    context_.limits.claude_exit_wait = 100ms;
    auto const pid_file = folder_.path() / "grandchild.pid";
    Value scenario = Value::object();
    scenario["grandchild_pid_file"] = pid_file.string();
    for (auto const* program : { "claude", "codex", "kimi" }) {
        SCOPED_TRACE(program);
        // Without this, a fake that wrote no pid would leave the previous program's number to be
        // read and checked again.
        std::filesystem::remove(pid_file);
        if (std::string_view(program) == "claude")
            EXPECT_FALSE(claude(scenario));
        else if (std::string_view(program) == "codex")
            EXPECT_EQ(codex(scenario), ProfileStatus::unknown());
        else
            EXPECT_EQ(kimi(scenario), ProfileStatus::unknown());
        std::ifstream input(pid_file);
        // Stays 0 when the file is missing or empty, and the assertion stops there. A pid of 0
        // must not reach waitpid, where it means any child in the caller's process group.
        int grandchild = 0;
        input >> grandchild;
        ASSERT_GT(grandchild, 0);
        // The kill is sent before the probe returns; its delivery can take a moment on a loaded machine
        // (the grandchild sleeps for ten minutes otherwise).
        EXPECT_TRUE(zarn::test::eventually([&] { return zarn::test::is_process_gone(grandchild); }));
        (void)::waitpid(grandchild, nullptr, WNOHANG);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProfileProbeTest, CodexAccountsAndRateLimits)
{
    // The budget counts from the probe's start, a python3 start included: generous for a loaded
    // machine, as the budget itself is another test's subject.
    context_.limits.codex_rate_limit_budget = 20s;
    EXPECT_EQ(codex(json(R"({"account":{"requiresOpenaiAuth":true,"account":null}})")),
        ProfileStatus { .state = "login_required" });
    // With nobody logged in the probe stops after the account, so no rate limit request follows.
    EXPECT_EQ(sent_methods(), (std::vector<std::string> { "initialize", "initialized", "account/read" }));
    // Event 0 is the start record, so event 1 is the first message, "initialize".
    auto const events = transcript_events();
    EXPECT_EQ(common::json::write(events[1]["message"]["params"]),
        R"({"clientInfo":{"name":"zarn_edge","title":"Zarn Edge","version":"0.26.0"}})");

    // Starts a fresh transcript so that the searches below see the second run alone.
    std::filesystem::remove(transcript());
    // With "ask_first" the fake sends a request of its own, which the probe must answer while
    // still getting its own replies. The window of 300 minutes is what turns "primary" into
    // "five_hour".
    auto const status = codex(json(R"({"ask_first":true,
        "account":{"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"a@b","planType":"plus"}},
        "rate_limits":{"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300}}}})"));
    EXPECT_EQ(status.state, "authenticated");
    EXPECT_EQ(status.email, "a@b");
    ASSERT_TRUE(status.limits);
    EXPECT_EQ(status.limits->limits.at(0).id, "five_hour");
    auto const methods = sent_methods();
    EXPECT_NE(std::ranges::find(methods, "account/rateLimits/read"), methods.end());
    // The tool's own request was refused on the wire.
    bool is_refused = false;
    // The probe's reply to the fake carries the fake's id, "fake-1". The code -32601 is JSON-RPC's
    // "method not found". Records without a message yield a null value here and are passed over.
    for (auto const& event : transcript_events()) {
        auto const& message = event.value("message", Value());
        if (message.is_object() && message.value("id", Value()) == "fake-1")
            is_refused = message["error"]["code"] == -32601;
    }
    EXPECT_TRUE(is_refused);
}

TEST_F(ProfileProbeTest, CodexRateLimitsShareTheBudget)
{
    // The account answer is held back for 0.6 s, twice the budget, so nothing is left for the rate
    // limits. The request is then not sent at all, yet the login state already learned is still
    // reported.
    context_.limits.codex_rate_limit_budget = 300ms;
    auto const status = codex(json(R"({"account_delay":0.6,
        "account":{"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":null,"planType":null}},
        "rate_limits":{"rateLimits":{"primary":{"usedPercent":12}}}})"));
    EXPECT_EQ(status, ProfileStatus { .state = "authenticated" });
    auto const methods = sent_methods();
    EXPECT_EQ(std::ranges::find(methods, "account/rateLimits/read"), methods.end());

    // A program that cannot be started gives an unknown status and not an error, since run() would
    // report an error as a failure.
    common::process::SpawnOptions missing;
    missing.program = "/nonexistent/codex";
    EXPECT_EQ(run(start_codex_status_probe(context_, missing)), ProfileStatus::unknown());
}

TEST_F(ProfileProbeTest, KimiLoginStates)
{
    // The spaces around the address check that the probe trims it.
    auto const status = kimi(json(R"({"oauth_userinfo":{"code":0,"data":{"kind":"ok",
        "userInfo":{"userId":"u1","email":" k@m ","userLevelName":"Pro"}}}})"));
    EXPECT_EQ(status, (ProfileStatus { .state = "authenticated", .email = "k@m", .plan = "Pro" }));
    auto events = transcript_events();
    // One start record and one HTTP request: a complete user answer makes the second endpoint
    // unnecessary.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["no_color"], "1");
    EXPECT_TRUE(events[0]["force_color"].is_null());
    EXPECT_EQ(events[1]["authorization"], "Bearer tok_123");

    // The paths are the endpoints the fake server was asked for, in order, so a row also fails on
    // a needless or missing request.
    struct Case {
        char const* scenario;
        char const* state;
        std::vector<std::string> paths;
    };
    // A 401 or 403 from the first endpoint settles "login_required", and a 500 settles "unknown".
    // Only an error without a status leads on to "auth", where a null or revoked provider means
    // "login_required" and an active one stays "unknown". A non-zero outer code outweighs the 401
    // inside it, and the 302 brings no second request. The last row's first three addresses have a
    // bad port or token and must be passed over.
    Case const cases[] = {
        { R"({"oauth_userinfo":{"code":0,"data":{"kind":"error","status":401}}})", "login_required",
            { "oauth/userinfo" } },
        { R"({"oauth_userinfo":{"code":0,"data":{"kind":"error","status":500}}})", "unknown", { "oauth/userinfo" } },
        { R"({"oauth_userinfo":{"code":0,"data":{"kind":"error"}},"auth":{"code":0,"data":{"managed_provider":null}}})",
            "login_required", { "oauth/userinfo", "auth" } },
        { R"({"oauth_userinfo":{"code":0,"data":{"kind":"error"}},
            "auth":{"code":0,"data":{"managed_provider":{"name":"managed:kimi-code","status":"revoked"}}}})",
            "login_required", { "oauth/userinfo", "auth" } },
        { R"({"oauth_userinfo":{"code":0,"data":{"kind":"error"}},
            "auth":{"code":0,"data":{"managed_provider":{"name":"managed:kimi-code","status":"active"}}}})",
            "unknown", { "oauth/userinfo", "auth" } },
        { R"({"oauth_userinfo":{"code":0,"data":{"kind":"ok"}}})", "unknown", { "oauth/userinfo" } },
        { R"({"oauth_userinfo":{"code":0,"data":{"kind":"ok","userInfo":{"userId":"  "}}}})", "unknown",
            { "oauth/userinfo" } },
        { R"({"oauth_userinfo":{"code":1,"data":{"kind":"error","status":401}}})", "unknown", { "oauth/userinfo" } },
        { R"({"oauth_userinfo":{"status":302}})", "unknown", { "oauth/userinfo" } },
        { R"({"exit_before_announcing":true})", "unknown", {} },
        { R"({"before":"http://127.0.0.1:0/#token=x\nhttp://127.0.0.1:70000/#token=x\nhttp://127.0.0.1:9/#token=a.b\n",
            "oauth_userinfo":{"code":0,"data":{"kind":"error","status":403}}})",
            "login_required", { "oauth/userinfo" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.scenario);
        std::filesystem::remove(transcript());
        EXPECT_EQ(kimi(json(row.scenario)).state, row.state);
        std::vector<std::string> paths;
        for (auto const& event : transcript_events()) {
            // Start records have no path, so the row that exits before announcing expects an empty
            // list.
            if (event.contains("path"))
                paths.push_back(event["path"]);
        }
        EXPECT_EQ(paths, row.paths);
    }

    Value noisy = Value::object();
    // With the newline this puts 65,537 bytes ahead of the announcement. The same 401 answer gave
    // "login_required" above, so "unknown" here shows that the probe gives up on output this long.
    noisy["before"] = std::string(65'536, 'x') + "\n";
    noisy["oauth_userinfo"] = json(R"({"code":0,"data":{"kind":"error","status":401}})");
    EXPECT_EQ(kimi(noisy), ProfileStatus::unknown());
}

TEST_F(ProfileProbeTest, KimiProbesRunOneAfterTheOther)
{
    auto const scenario = json(R"({"oauth_userinfo":{"code":0,"data":{"kind":"error","status":401}}})");
    // Both probes are spawned before either is joined, so only the probes themselves can keep the
    // two runs apart. They share one scenario file and one transcript, which is why the scenario
    // is the same.
    auto first
        = common::async::spawn(runtime_.executor(), start_kimi_status_probe(context_, command("kimi", scenario)));
    auto second
        = common::async::spawn(runtime_.executor(), start_kimi_status_probe(context_, command("kimi", scenario)));
    auto const first_status = first.blocking_join();
    auto const second_status = second.blocking_join();
    ASSERT_TRUE(first_status);
    ASSERT_TRUE(second_status);
    EXPECT_EQ(first_status->state, "login_required");
    EXPECT_EQ(second_status->state, "login_required");
    std::size_t starts = 0;
    for (auto const& event : transcript_events()) {
        if (event.contains("started")) {
            ++starts;
            EXPECT_EQ(event["overlap"], false);
        }
    }
    // Without this count the overlap check could pass with one start record, or with none.
    EXPECT_EQ(starts, 2u);
}

}
}
