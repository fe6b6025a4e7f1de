// The cloud agent service of the program through the real link: the program's services and
// command bodies behind a fake shell, a loopback fake cloud that sends the agent messages, the
// desktop host (which runs and manages no agents), and real agents on the ACP SDK put into the
// program's own AgentServices by the agent test host.
#include "desktop/app/command_registry.h"

#include "common/async/block_on.h"
#include "common/async/timeout.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "common/time/clock_manual.h"
#include "desktop/tests/program_commands_harness.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/logs/edge_log.h"
#include "testing/acp_agent/acp_agent_launcher.h"
#include "testing/eventually.h"
#include "testing/fake_cloud.h"
#include "testing/process_log.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zarn::desktop {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Tests write messages as the cloud would and compare the replies, mostly as exact text, which
// also fixes the order of their keys. The turn journal runs on clock_, which moves only when a
// test advances it, so expiry can be tested without waiting. The harness, the journal and the log
// share the roaming folder, which lets a test look at the same records the program works with.
class CloudAgentService : public ::testing::Test {
protected:
    void SetUp() override
    {
        common::process::ignore_sigpipe_process_wide();
        auto cloud = zarn::test::FakeCloud::start();
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);
        ASSERT_NO_FATAL_FAILURE(harness_.start([this](ProgramServices& program) {
            // The clock is shared with the journal and not handed over, so advancing it in a test
            // is seen by the program. The registry is replaced inside the start hook, before the
            // test opens a journal from it.
            edge::acp::JournalOptions options { .clock = clock_ };
            program.acp_journals = std::make_shared<edge::acp::JournalRegistry>(std::move(options));
        }));
        program_ = harness_.program();
    }

    void TearDown() override
    {
        // A start that failed leaves no program to take the command, yet TearDown still runs.
        if (harness_.is_started())
            (void)call("ws_disconnect", Value::object());
        for (auto const& agent : agents_)
            agent->connection->close("test over");
    }

    Value call(std::string command, Value arguments) { return harness_.call(std::move(command), std::move(arguments)); }

    // Returns once the fake cloud has seen the upgrade, because the command's null reply alone
    // does not mean that messages can be sent. It returns void so that it may use a fatal
    // assertion; callers wrap it to stop as well.
    void connect()
    {
        EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t" } }), Value(nullptr));
        ASSERT_TRUE(cloud_->wait_until(
            [](auto const& connections) { return !connections.empty() && connections.back().is_upgraded; }, 20s));
    }

    // A failed send ends only this helper. The test goes on and then fails at the reply it waits
    // for.
    void send(std::string const& text) { ASSERT_TRUE(cloud_->send_text(text)); }

    // The received messages that satisfy `pick`, once there are `count` of them.
    std::vector<Value> wait_for(std::function<bool(Value const&)> const& pick, std::size_t count = 1)
    {
        std::vector<Value> found;
        // The condition runs under the fake cloud's lock: it reads the attempts it is given.
        cloud_->wait_until(
            [&](std::vector<zarn::test::FakeCloudConnection> const& connections) {
                // The condition is evaluated repeatedly over the full history, so the matches of
                // the previous pass are dropped; otherwise one message would be counted again on
                // each pass.
                found.clear();
                for (auto const& connection : connections) {
                    for (auto const& text : connection.received) {
                        auto value = Value::parse(text, nullptr, false);
                        // Pings arrive at times of their own, so they are filtered out before
                        // `pick` is asked.
                        if (value.is_object() && value.value("action", "") != "ping" && pick(value))
                            found.push_back(std::move(value));
                    }
                }
                // More than `count` messages may already be there, and all matches are kept. When
                // the time runs out there may be fewer, so callers check the size.
                return found.size() >= count;
            },
            30s);
        return found;
    }

    // The one reply carrying `request_id` (and, when given, `action`).
    Value reply_to(std::string const& request_id, std::string const& action = {})
    {
        // An empty `action` matches whatever the reply's action is. If several replies share the
        // id, the first one received is returned.
        auto found = wait_for([&](Value const& value) {
            return value.value("request_id", "") == request_id
                && (action.empty() || value.value("action", "") == action);
        });
        return found.empty() ? Value("<no reply>") : found.front();
    }

    // Counts what has arrived so far without waiting. A zero means something only after a later
    // message has been answered.
    std::size_t replies_to(std::string const& request_id)
    {
        std::size_t count = 0;
        for (auto const& text : cloud_->received_without_pings()) {
            auto value = Value::parse(text, nullptr, false);
            if (value.is_object() && value.value("request_id", "") == request_id)
                ++count;
        }
        return count;
    }

    std::shared_ptr<edge::acp::TurnJournal> journal()
    {
        // The journal is opened through the program's own registry and folder, so a turn recorded
        // by a test is one that the link can report, replay and acknowledge.
        auto opened = program_->acp_journals->open(harness_.roaming() / "acp-turns");
        EXPECT_TRUE(opened) << opened.error();
        return opened ? *opened : nullptr;
    }

    // Reads the "acp" lines back from the log on disk. At most the last 100 are returned, far more
    // than a test here writes.
    std::vector<Value> acp_log_entries()
    {
        std::vector<Value> entries;
        for (auto const& line : edge::tail_edge_log(harness_.roaming(), std::string("acp"), 100))
            entries.push_back(line["entry"]);
        return entries;
    }

    std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    test_support::ProgramCommandsHarness harness_ { "zarn-cloud-agent-service" };
    std::shared_ptr<ProgramServices> program_;
    std::vector<std::shared_ptr<edge::acp::AcpAgent>> agents_;
};

// No agent is running, so the replies show what the host can answer by itself: the turn state from
// the journal, and for the rest an error that still carries the request id.
TEST_F(CloudAgentService, TheDesktopHostAnswersFromTheJournalAndRefusesTheRest)
{
    ASSERT_NO_FATAL_FAILURE(connect());

    // This request has no id, so there is nothing to address a reply to. It goes first, and the
    // totals at the end show that it left neither a reply nor a log line.
    send(R"({"type":"acp_request","agent":"a1","conversation_id":"c","prompt":"hi"})");
    send(R"({"type":"acp_request","request_id":"r1","agent":"a1","conversation_id":"c","prompt":"hi"})");
    EXPECT_EQ(common::json::write(reply_to("r1")),
        R"({"action":"acp_result","request_id":"r1","error":"no such ACP agent running: a1"})");
    // The log line may be written after the reply was sent, so the test polls for it.
    ASSERT_TRUE(zarn::test::eventually([&] { return acp_log_entries().size() == 1; }));
    auto entry = acp_log_entries()[0];
    EXPECT_EQ(entry["status"], "error");
    EXPECT_EQ(entry["toolCalls"], 0);
    EXPECT_EQ(entry["conversationId"], "c");

    struct Case {
        std::string message;
        std::string reply;
    };
    // Message and exact reply, row by row. The agent "a1" does not exist, yet row "o2" reports the
    // reserved conversation id and not the missing agent: the conversation id is checked first.
    // The 86400 seconds of retention in the first reply are the 24 hours that the expiry test
    // below lets pass.
    std::vector<Case> const cases {
        { R"({"type":"acp_turn_state","request_id":"s1","agent":"a1","conversation_id":"c"})",
            R"({"state":"idle","result_protocol":1,"retention_secs":86400,"action":"acp_turn_state","request_id":"s1","agent":"a1","conversation_id":"c"})" },
        { R"({"type":"acp_uninstall","request_id":"m1","agent":"a1"})",
            R"({"action":"acp_uninstall","request_id":"m1","error":"this host cannot manage ACP agents"})" },
        { R"({"type":"acp_enable","request_id":"m2","agent":"a1","enabled":true})",
            R"({"action":"acp_enable","request_id":"m2","error":"this host cannot manage ACP agents"})" },
        { R"({"type":"acp_edit","request_id":"m3","agent":"a1","permission":"ask"})",
            R"({"action":"acp_edit","request_id":"m3","error":"this host cannot manage ACP agents"})" },
        { R"({"type":"acp_update","request_id":"m4","agent":"a1"})",
            R"({"action":"acp_update","request_id":"m4","error":"this host cannot update ACP agents"})" },
        { R"({"type":"acp_profile","request_id":"p1","request":{"operation":"list"}})",
            R"({"action":"acp_profile","request_id":"p1","error":"this host cannot manage ACP profiles"})" },
        { R"({"type":"acp_session_open","request_id":"o1","agent":"a1","conversation_id":"c"})",
            R"({"action":"acp_session","request_id":"o1","error":"no such ACP agent running: a1"})" },
        { R"({"type":"acp_session_open","request_id":"o2","agent":"a1","conversation_id":"request:x"})",
            R"({"action":"acp_session","request_id":"o2","error":"acp_conversation_invalid: reserved conversation id","error_code":"acp_conversation_invalid"})" },
        { R"({"type":"acp_session_close","request_id":"o3","agent":"a1","conversation_id":"c"})",
            R"({"action":"acp_session_closed","request_id":"o3","error":"no such ACP agent running: a1"})" },
        { R"({"type":"acp_config_get","request_id":"o4","agent":"a1","conversation_id":"c"})",
            R"({"action":"acp_config","request_id":"o4","error":"no such ACP agent running: a1"})" },
        { R"({"type":"acp_config_set","request_id":"o5","agent":"a1","conversation_id":"c","mode_id":"m"})",
            R"({"action":"acp_config","request_id":"o5","error":"no such ACP agent running: a1"})" },
        { R"({"type":"acp_config_options","request_id":"o6","agent":"a1"})",
            R"({"action":"acp_config_options","request_id":"o6","error":"no such ACP agent running: a1"})" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        send(row.message);
        // The id to wait for is read from the message itself, so a new row needs no separate
        // field. Each row is answered before the next one is sent.
        EXPECT_EQ(common::json::write(reply_to(Value::parse(row.message)["request_id"].get<std::string>())), row.reply);
    }
    // Neither is answered.
    send(R"({"type":"acp_cancel","agent":"a1","conversation_id":"c"})");
    send(R"({"type":"acp_permission_response","request_id":"perm","option_id":"yes"})");

    // A later message that does get a reply serves as a marker: once it is answered, the two
    // before it have had their chance.
    send(R"({"type":"acp_turn_state","request_id":"last","agent":"a1","conversation_id":"c"})");
    (void)reply_to("last");
    // The total that follows is 14: one reply to "r1", one for each of the 12 rows, and one to
    // "last".
    EXPECT_EQ(replies_to("perm"), 0u);
    // The request without an id got nothing: one reply per request id, one "acp" line in all.
    EXPECT_EQ(cloud_->received_without_pings().size(), 1 + cases.size() + 1);
    // Only the refused prompt "r1" was logged; queries and session commands add no "acp" line.
    EXPECT_EQ(acp_log_entries().size(), 1u);
    // Posted work is run before the check, so an event still in the queue would be found.
    harness_.shell().run_posted();
    EXPECT_TRUE(harness_.emitted("zarn://ws-event").empty());
}

// The turns are written straight into the journal, so the queries are answered without an agent
// ever having run.
TEST_F(CloudAgentService, RetainedTurnsAreQueriedReplayedAcknowledgedAndExpire)
{
    auto turns = journal();
    ASSERT_TRUE(turns);
    auto admitted = edge::acp::admit_turn(turns,
        edge::acp::TurnAdmission { .agent = "a1", .conversation = "c", .turn = "t1", .prompt = "p", .generation = 2 });
    // Admission can have other results than a new turn. Only a recorder allows the outcome to be
    // written below, so the test stops if it got something else.
    ASSERT_TRUE(admitted && std::holds_alternative<edge::acp::TurnRecorder>(*admitted));
    auto& recorder = std::get<edge::acp::TurnRecorder>(*admitted);
    // Copied because the id is needed again when the result is compared and acknowledged.
    std::string const result_id = recorder.result_id();
    // Sequence numbers start at 1, so i = 0 becomes 1 and i = 39 becomes 40. Forty frames are more
    // than one replay page of 32, which forces a second page.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(
            edge::acp::record_turn_frame(*turns, "a1", "c", "t1", Value { { "action", "acp_result" }, { "i", i } }));
    // The outcome takes no sequence number of its own: last_sequence is 40 afterwards, the number
    // of the last frame.
    ASSERT_TRUE(edge::acp::record_turn_outcome(
        recorder, edge::acp::TurnCompleted { .session_id = "s1", .stop_reason = "end_turn" }));
    // The link opens only now, so the cloud learns of the finished turn by asking and not by
    // having listened.
    ASSERT_NO_FATAL_FAILURE(connect());

    // No turn id is given; agent and conversation are enough to find the retained turn.
    send(R"({"type":"acp_turn_state","request_id":"q1","agent":"a1","conversation_id":"c"})");
    auto status = reply_to("q1");
    EXPECT_EQ(status["state"], "finished");
    EXPECT_EQ(status["result_id"], result_id);
    EXPECT_EQ(status["last_sequence"], 40);

    send(
        R"({"type":"acp_turn_state","request_id":"q2","agent":"a1","conversation_id":"c","turn_id":"t1","replay_protocol":1,"after_sequence":0})");
    // Starting after 0 gives frames 1 to 32. "through_sequence" is the value to pass as
    // "after_sequence" for the next page, and "more" says that there is one.
    auto page = reply_to("q2")["replay"];
    EXPECT_EQ(page["events"].size(), 32u);
    EXPECT_EQ(page["more"], true);
    EXPECT_EQ(page["through_sequence"], 32);
    send(
        R"({"type":"acp_turn_state","request_id":"q3","agent":"a1","conversation_id":"c","turn_id":"t1","replay_protocol":1,"after_sequence":32})");
    // After 32 the frames 33 to 40 remain, which makes 8. The last is at index 7, and "more" turns
    // false.
    page = reply_to("q3")["replay"];
    EXPECT_EQ(page["events"].size(), 8u);
    EXPECT_EQ(page["events"][7]["sequence"], 40);
    EXPECT_EQ(page["more"], false);

    // An acknowledgement names the turn, its result id and the generation, here the same values
    // the turn was admitted with.
    send(R"({"type":"acp_turn_ack","request_id":"k1","agent":"a1","conversation_id":"c","turn_id":"t1","result_id":")"
        + result_id + R"(","generation":2})");
    auto acknowledged = reply_to("k1");
    EXPECT_EQ(acknowledged["state"], "acknowledged");
    EXPECT_EQ(acknowledged["action"], "acp_turn_ack");
    send(R"({"type":"acp_turn_state","request_id":"q4","agent":"a1","conversation_id":"c"})");
    // Once acknowledged, the result is no longer offered and the conversation reads as idle.
    EXPECT_EQ(reply_to("q4")["state"], "idle");

    // A second result expires a day after it ended.
    auto second = edge::acp::admit_turn(turns,
        edge::acp::TurnAdmission { .agent = "a1", .conversation = "c", .turn = "t2", .prompt = "p", .generation = 2 });
    // The conversation takes a new turn after the first result was acknowledged.
    ASSERT_TRUE(second && std::holds_alternative<edge::acp::TurnRecorder>(*second));
    auto& later = std::get<edge::acp::TurnRecorder>(*second);
    // A failure is retained like a completed turn: it has a result id and is subject to the same
    // expiry.
    ASSERT_TRUE(edge::acp::record_turn_outcome(later, edge::acp::TurnFailure { "boom" }));
    // The manual clock stands still otherwise, so exactly 24 hours lie between the outcome and the
    // acknowledgement. The limit itself already counts as expired.
    clock_->advance(24h);
    send(R"({"type":"acp_turn_ack","request_id":"k2","agent":"a1","conversation_id":"c","turn_id":"t2","result_id":")"
        + later.result_id() + R"(","generation":2})");
    // The reply names the expiry, so the cloud can tell a result it asked for too late from one
    // that was accepted.
    EXPECT_EQ(common::json::write(reply_to("k2")),
        R"({"action":"acp_turn_ack","request_id":"k2","error":"acp_result_expired: cannot acknowledge an expired result","error_code":"acp_result_expired"})");
}

// Adds real agent processes that play a scripted scenario. A test can then follow a turn from both
// ends: cloud_ holds what the program sent, and the agent's transcript holds what the agent read.
// Agents go into the inherited agents_, which the base class closes after the link is down.
class CloudAgentTurns : public CloudAgentService {
protected:
    void SetUp() override
    {
        // An override replaces the base version, so the cloud, the journal and the harness have to
        // be set up by this explicit call before the project folder can be made.
        CloudAgentService::SetUp();
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules"))
            << "run scripts/setup: the ACP SDK of the scenario agent is missing";
        std::filesystem::create_directories(project());
    }

    std::filesystem::path project() const { return harness_.temp() / "project"; }
    std::filesystem::path transcript(std::string const& id) const { return harness_.temp() / (id + ".jsonl"); }

    // Blocks the test thread until the coroutine is done or 60 seconds are over. It throws on
    // failure, since a function with a return value cannot use the fatal assertions.
    template <typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto bounded = common::async::with_timeout(std::chrono::seconds(60), std::move(work));
        auto outcome = common::async::block_on(harness_.runtime(), std::move(bounded));
        if (!outcome || !*outcome)
            throw std::runtime_error("task failed or did not end within 60 s");
        return std::move(**outcome);
    }

    // A scenario agent in the program's agent services, its journal the roaming folder's.
    std::shared_ptr<edge::acp::AcpAgent> launch(std::string const& id, std::string const& scenario)
    {
        // The file name contains the agent id, so agents with different scenarios do not overwrite
        // each other's script. The temporary stream closes with its statement, before the process
        // starts.
        auto const file = harness_.temp() / (id + "-scenario.json");
        std::ofstream(file) << scenario;
        zarn::test::AcpAgentLaunchOptions options;
        options.agent_id = id;
        // Differs from the generation 2 used in the journal test; final results of these agents
        // must report 3.
        options.generation = 3;
        options.launch = zarn::test::scenario_agent_launch(project(), file, transcript(id));
        // The agent records its turns in the same journals that the link reads, which is what
        // makes replay over the link possible.
        options.journals = program_->acp_journals;
        options.data_folder = harness_.roaming();
        auto launched
            = run(zarn::test::launch_acp_agent(harness_.runtime(), *program_->acp_agents, std::move(options)));
        EXPECT_TRUE(launched) << launched.error();
        if (!launched)
            return nullptr;
        (*launched)->environment.timings.permission_wait = std::chrono::seconds(30);
        agents_.push_back(*launched);
        return *launched;
    }

    // The lines the agent read whose "method" is `method`.
    std::vector<Value> agent_read(std::string const& id, std::string const& method) const
    {
        // The transcript is read from the start on each call, so the function can be polled while
        // the agent runs. A last line that is only half written does not parse, is skipped, and is
        // found on the next call.
        std::vector<Value> lines;
        std::ifstream input(transcript(id));
        std::string line;
        while (std::getline(input, line)) {
            auto value = Value::parse(line, nullptr, false);
            if (value.is_object() && value.value("method", "") == method)
                lines.push_back(std::move(value));
        }
        return lines;
    }

    std::vector<std::string> permission_answers(std::string const& id) const
    {
        std::vector<std::string> answers;
        std::ifstream input(transcript(id));
        std::string line;
        while (std::getline(input, line)) {
            auto value = Value::parse(line, nullptr, false);
            if (value.is_object() && value.contains("result") && value["result"].is_object()
                && value["result"].contains("outcome"))
                answers.push_back(value["result"]["outcome"].value("optionId", "<none>"));
        }
        return answers;
    }

    // The final "acp_result" of a turn request: the one with "done" or "error" or a "state".
    // An explicit conversation is opened before it is prompted.
    void open_conversation(std::string const& agent, std::string const& conversation)
    {
        // The request id is built from the conversation, "open-c1" for "c1". The message is
        // assembled as a value so that the project path is escaped properly.
        send(Value { { "type", "acp_session_open" }, { "request_id", "open-" + conversation }, { "agent", agent },
            { "conversation_id", conversation }, { "cwd", project().string() } }
                 .dump());
        auto opened = reply_to("open-" + conversation);
        // An error reply has no session id, and neither has the text returned after a timeout, so
        // this one check covers both.
        ASSERT_TRUE(opened.contains("session_id")) << opened;
    }

    Value final_result(std::string const& request_id, std::size_t count = 1)
    {
        // Frames and final results share action and request id; only frames carry a "sequence".
        // Repeating a request adds further finals under the same id, so `count` selects the one
        // wanted, starting at 1.
        auto found = wait_for(
            [&](Value const& value) {
                return value.value("action", "") == "acp_result" && value.value("request_id", "") == request_id
                    && !value.contains("sequence");
            },
            count);
        // Indexed by `count` and not taken from the end, because a later result may have arrived
        // in the meantime.
        return found.size() >= count ? found[count - 1] : Value("<no final result>");
    }

    // Does not wait, so it is called after the final result of the turn is in.
    std::vector<Value> frames_of(std::string const& request_id)
    {
        std::vector<Value> frames;
        for (auto const& text : cloud_->received_without_pings()) {
            auto value = Value::parse(text, nullptr, false);
            if (value.is_object() && value.value("action", "") == "acp_result"
                && value.value("request_id", "") == request_id && value.contains("sequence"))
                frames.push_back(std::move(value));
        }
        return frames;
    }
};

// The list is used up one prompt at a time. The first prompt sends two updates, asks for
// permission and ends normally; the second hangs, so that turn can end only by being cancelled.
std::string const asking_scenario = R"({"session/prompt": [
    {"updates": [
        {"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "Write", "status": "pending"},
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "working"}}
     ],
     "permission": {"options": [
        {"optionId": "yes", "name": "Allow", "kind": "allow_once"},
        {"optionId": "no", "name": "Reject", "kind": "reject_once"}]},
     "result": {"stopReason": "end_turn"}},
    {"hang": true}
]})";

// Follows one agent through a normal turn, a repeat of the same request, a conflicting request and
// a cancelled turn. Its steps build on each other: the counts of prompts and results include those
// of the steps before.
TEST_F(CloudAgentTurns, ATurnRunsEndToEndAndIsAnsweredOnceFromTheJournal)
{
    auto agent = launch("scenario", asking_scenario);
    ASSERT_TRUE(agent);
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(open_conversation("scenario", "c1"));
    std::string const request
        = R"({"type":"acp_request","request_id":"r1","agent":"scenario","conversation_id":"c1","prompt":"do it"})";
    send(request);

    auto asked = wait_for([](Value const& value) { return value.value("action", "") == "acp_permission_request"; });
    // The permission request has an id of its own and names the turn separately in
    // "turn_request_id".
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["turn_request_id"], "r1");
    EXPECT_EQ(asked[0]["agent"], "scenario");
    EXPECT_EQ(asked[0]["conversation_id"], "c1");
    // The answer must carry the permission request's id; "r1" would name the turn instead.
    send(Value {
        { "type", "acp_permission_response" }, { "request_id", asked[0]["request_id"] }, { "option_id", "yes" } }
             .dump());

    auto final = final_result("r1");
    EXPECT_EQ(final["stop_reason"], "end_turn") << final;
    EXPECT_EQ(final["done"], true);
    // The final text is the content of the message chunk alone; the tool call adds nothing to it.
    EXPECT_EQ(final["text"], "working");
    EXPECT_EQ(final["generation"], 3);
    // The key is absent on first delivery and appears only when the result is sent again.
    EXPECT_FALSE(final.contains("replayed"));
    auto const frames = frames_of("r1");
    // The three frames are the tool call, the message chunk and the decided permission request,
    // numbered 1 to 3. The final result refers to the last of them in "last_sequence" and has no
    // number itself.
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]["sequence"], i + 1);
        EXPECT_EQ(frames[i]["result_id"], final["result_id"]);
    }
    EXPECT_EQ(frames[0]["session_update"]["sessionUpdate"], "tool_call");
    EXPECT_EQ(frames[2]["permission_request"]["decision"], "yes");
    EXPECT_EQ(final["last_sequence"], 3);
    // The same decision is checked on the agent's side, where it arrives as the answer to its own
    // request.
    EXPECT_EQ(permission_answers("scenario"), (std::vector<std::string> { "yes" }));
    ASSERT_TRUE(zarn::test::eventually([&] { return acp_log_entries().size() == 1; }));
    auto entry = acp_log_entries()[0];
    EXPECT_EQ(entry["status"], "ok");
    EXPECT_EQ(entry["toolCalls"], 1);
    EXPECT_EQ(entry["stopReason"], "end_turn");

    // The same request again is answered from the journal, without a second prompt.
    send(request);
    // The first final result is still in the history, so the second one has to be asked for.
    auto replayed = final_result("r1", 2);
    EXPECT_EQ(replayed["replayed"], true) << replayed;
    EXPECT_EQ(replayed["stop_reason"], "end_turn");
    // The agent has still read a single prompt, which proves that the repeat did not reach it.
    EXPECT_EQ(agent_read("scenario", "session/prompt").size(), 1u);
    // Other content under the same id is a conflict.
    send(R"({"type":"acp_request","request_id":"r1","agent":"scenario","conversation_id":"c1","prompt":"other"})");
    auto conflict = final_result("r1", 3);
    // The retained turn is compared with the new request, and a different prompt under a known id
    // is refused instead of run.
    EXPECT_EQ(conflict["error"], "acp_turn_conflict: retained admission has different content or timestamp");

    // A cancelled turn ends "cancelled".
    send(R"({"type":"acp_request","request_id":"r2","agent":"scenario","conversation_id":"c1","prompt":"wait"})");
    // The count of 2 is "do it" plus "wait", as the repeat and the conflict did not get to the
    // agent. Waiting for it ensures that the cancellation meets a running turn.
    ASSERT_TRUE(zarn::test::eventually([&] { return agent_read("scenario", "session/prompt").size() == 2; }));
    send(R"({"type":"acp_cancel","agent":"scenario","conversation_id":"c1"})");
    auto cancelled = final_result("r2");
    // Cancelling gives an ordinary final result with its own stop reason, under the id of the
    // turn's request; the cancel message has no id.
    EXPECT_EQ(cancelled["stop_reason"], "cancelled") << cancelled;
    EXPECT_EQ(agent_read("scenario", "session/cancel").size(), 1u);
}

// The agent goes on working while the link is down. Frames sent in that time are lost to the cloud
// but remain in the journal, from which a replay fills the gap.
TEST_F(CloudAgentTurns, FramesLostWhileNoConnectionIsOpenAreReplayedAfterReconnecting)
{
    // The delay of 1.5 seconds between updates stretches the turn over several seconds, enough for
    // the link to drop and return while it is still running.
    auto agent = launch("scenario", R"({"session/prompt": {"update_delay_ms": 1500, "updates": [
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "1"}},
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "2"}},
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "3"}},
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "4"}},
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "5"}},
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "6"}}],
        "result": {"stopReason": "end_turn"}}})");
    ASSERT_TRUE(agent);
    ASSERT_NO_FATAL_FAILURE(connect());
    auto& log = zarn::test::ProcessLog::capture();
    ASSERT_TRUE(log.is_installed());
    ASSERT_NO_FATAL_FAILURE(open_conversation("scenario", "c1"));
    // Marked after the conversation was opened, so the comparison starts with the turn itself.
    auto const mark = log.mark();
    send(R"({"type":"acp_request","request_id":"r1","agent":"scenario","conversation_id":"c1","prompt":"stream"})");
    // The first frame must have been heard before the link is cut; the later replay starts after
    // sequence 1 for that reason.
    ASSERT_EQ(wait_for([](Value const& value) { return value.contains("sequence"); }).size(), 1u);
    // The first attempt to reconnect is refused, so the link stays down for a while.
    cloud_->script(zarn::test::FakeCloudScript { .refuse_status = 500 });
    // The refusal was scripted before this close, so it is in place when the program tries to
    // reconnect.
    ASSERT_TRUE(cloud_->close_newest(1000));

    auto final = final_result("r1");
    EXPECT_EQ(final["stop_reason"], "end_turn") << final;
    // The final text holds all six chunks, although the cloud did not hear all the frames: the
    // program collects it independently of what was delivered.
    EXPECT_EQ(final["text"], "123456");
    EXPECT_EQ(final["last_sequence"], 6);
    auto const heard = frames_of("r1");
    // How many frames get lost depends on timing, so the test only demands that at least one did.
    ASSERT_LT(heard.size(), 6u);
    // The loss is logged once when it begins and once when it ends, not for each dropped frame.
    EXPECT_EQ(log.records_since(mark, "zarn_edge_core::ws::acp::turn"),
        (std::vector<std::string> { "WARN acp: frames of turn 'r1' are being dropped \u2014 no socket is open",
            "INFO acp: turn 'r1' is being heard again" }));

    send(Value { { "type", "acp_turn_state" }, { "request_id", "q1" }, { "agent", "scenario" },
        { "conversation_id", "c1" }, { "turn_id", "r1" }, { "replay_protocol", 1 }, { "after_sequence", 1 } }
             .dump());
    auto replay = reply_to("q1")["replay"];
    // Six frames were recorded and the query starts after 1, so 2 to 6 remain: index 0 holds
    // sequence 2 and index 4 holds 6.
    ASSERT_EQ(replay["events"].size(), 5u) << replay;
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(replay["events"][i]["sequence"], i + 2);
    EXPECT_EQ(replay["more"], false);
}

// Walks through the life of a session over the link: probe, open, configure, refuse and close. The
// number of "session/close" lines in the transcript shows which steps really closed a session at
// the agent.
TEST_F(CloudAgentTurns, SessionsAndConfiguration)
{
    // The scripted reply fixes the session id and offers two modes, so the replies below can be
    // compared as exact text.
    auto agent = launch("scenario", R"({"session/new": {"result": {"sessionId": "native-1",
        "modes": {"currentModeId": "ask", "availableModes": [{"id": "ask", "name": "Ask"}, {"id": "code", "name": "Code"}]}}}})");
    ASSERT_TRUE(agent);
    ASSERT_NO_FATAL_FAILURE(connect());

    // The probe opens a session of its own and closes it; then the agent's configuration is known.
    send(R"({"type":"acp_config_options","request_id":"p1","agent":"scenario"})");
    EXPECT_EQ(common::json::write(reply_to("p1")),
        R"({"action":"acp_config_options","request_id":"p1","agent":"scenario","modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]},"probed":true})");
    // The probe's own session must not stay open, so the agent has been told to close one session
    // by now.
    EXPECT_EQ(agent_read("scenario", "session/close").size(), 1u);
    send(R"({"type":"acp_config_options","request_id":"p2","agent":"scenario"})");
    // The second query uses what the probe found out and opens no further session.
    EXPECT_EQ(reply_to("p2")["probed"], false);

    // A purpose made only of spaces is accepted, and the reply does not mention it.
    send(Value { { "type", "acp_session_open" }, { "request_id", "o1" }, { "agent", "scenario" },
        { "conversation_id", "c1" }, { "cwd", project().string() }, { "purpose", "   " } }
             .dump());
    auto opened = reply_to("o1");
    EXPECT_EQ(common::json::write(opened),
        R"({"action":"acp_session","request_id":"o1","agent":"scenario","conversation_id":"c1","result_protocol":1,"usage_protocol":1,"admission_protocol":1,"attachment_protocol":1,"replay_protocol":1,"session_id":"native-1","modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"},{"id":"code","name":"Code"}]}})");

    send(
        R"({"type":"acp_config_set","request_id":"s1","agent":"scenario","conversation_id":"c1","config_id":"model","value":"fast"})");
    auto set = reply_to("s1");
    EXPECT_EQ(set["action"], "acp_config");
    // The configuration belongs to the session that was opened for "c1", so its id comes back with
    // the new options.
    EXPECT_EQ(set["session_id"], "native-1");
    EXPECT_EQ(set["config_options"][0]["currentValue"], "fast") << set;
    send(R"({"type":"acp_config_get","request_id":"g1","agent":"scenario","conversation_id":"c1"})");
    // Compared as text, so the order of options and keys has to match too. The new value was kept
    // and not merely echoed.
    EXPECT_EQ(common::json::write(reply_to("g1")["config_options"]), common::json::write(set["config_options"]));
    send(R"({"type":"acp_config_get","request_id":"g2","agent":"scenario","conversation_id":"other"})");
    // Asking for the configuration does not open a session; an unknown conversation is an error
    // with its own code.
    EXPECT_EQ(common::json::write(reply_to("g2")),
        R"({"action":"acp_config","request_id":"g2","error":"no session is open for this conversation","error_code":"acp_session_missing"})");
    send(
        R"({"type":"acp_config_set","request_id":"s2","agent":"scenario","conversation_id":"c1","config_id":"model","value":3})");
    // The number 3 is not a value this option can take, and the refusal names the option.
    EXPECT_EQ(common::json::write(reply_to("s2")),
        R"({"action":"acp_config","request_id":"s2","error":"no usable value for config option 'model'","error_code":"acp_config_invalid"})");

    // The reserved keys cannot be opened or prompted by name.
    send(
        R"({"type":"acp_session_open","request_id":"o2","agent":"scenario","conversation_id":"zarn-edge:config-probe"})");
    EXPECT_EQ(reply_to("o2")["error"], "acp_conversation_invalid: reserved conversation id");
    send(R"({"type":"acp_request","request_id":"r9","agent":"scenario","conversation_id":"request:r1","prompt":"x"})");
    // The agent is running in this test, so the refusal can come only from the conversation id.
    EXPECT_EQ(reply_to("r9")["error"], "acp_conversation_invalid: reserved conversation id");

    send(R"({"type":"acp_session_close","request_id":"x1","agent":"scenario","conversation_id":"c1"})");
    EXPECT_EQ(common::json::write(reply_to("x1")),
        R"({"action":"acp_session_closed","request_id":"x1","agent":"scenario","conversation_id":"c1","closed":true})");
    // One close came from the probe and one from "x1", which makes 2.
    EXPECT_EQ(agent_read("scenario", "session/close").size(), 2u);
}

}
}
