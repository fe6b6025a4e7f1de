// The admission steps of a turn request with a running agent that never gets a prompt: every
// refusal between the look-up and the start of the turn, and a re-sent request answered from the
// journal.
#include "edge-core/ws/acp/acp_turn_request.h"

#include "common/json/json_writer.h"
#include "edge-core/acp/agent/turn_records.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/tests/acp_service_harness.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// Puts a hand-built agent into the running table as "a1", so routed messages find it by look-up
// while the tests inspect and alter its state through the same pointer.
class TurnAdmissionSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent->id = "a1";
        agent->name = "a1";
        agent->generation = 4;
        // The agent shares the harness's journal, so an entry the test writes directly is seen by
        // routed requests.
        agent->journal = harness.journal();
        ASSERT_TRUE(agent->journal);
        agent->environment.permissions = harness.agents->permissions;
        harness.agents->running_agents.agents["a1"] = agent;
    }

    // The extra text is spliced in unquoted after the agent member, so it must be empty or begin
    // with a comma. Use this only for messages that get a reply, as it reads the next one.
    Value request(std::string const& request_id, std::string const& extra)
    {
        harness.route(R"({"type":"acp_request","request_id":")" + request_id + R"(","agent":"a1")" + extra + "}");
        return Value::parse(harness.next_written());
    }

    // Compares the turn alone, not the agent or conversation, so an entry under a wrong
    // conversation would be found too.
    bool journal_holds(std::string const& turn)
    {
        for (auto const& entry : agent->journal->snapshot().entries) {
            if (entry->turn == turn)
                return true;
        }
        return false;
    }

    AcpServiceHarness harness;
    std::shared_ptr<AcpAgent> agent = std::make_shared<AcpAgent>();
};

// Each request is built to fail at a different step, and later ones satisfy the earlier checks.
// For instance, r4 gets past the turn capacity and then fails on preparation.
TEST_F(TurnAdmissionSteps, EachRefusalAnswersWithoutAnAdmission)
{
    std::string const image = R"([{"type":"text","text":"see"},{"type":"image","data":"AA==","mimeType":"image/png"}])";
    EXPECT_EQ(common::json::write(request("r1", R"(,"conversation_id":"c","prompt":)" + image)),
        R"({"action":"acp_result","request_id":"r1","error":"acp_images_unsupported: the ACP agent does not accept images","error_code":"acp_images_unsupported"})");

    // 4,194,304 is 4 × 1,048,576 bytes. A text of exactly this length is already refused.
    std::string const big(4'194'304, 'a');
    EXPECT_EQ(request("r2", R"(,"conversation_id":"c","prompt":")" + big + R"(")")["error"],
        "ACP prompt size limit exceeded");

    {
        // The registrations last only for this block. Leaving it takes them out of the agent's
        // turns, which the emptiness check after the block relies on.
        std::vector<TurnRegistration> registered;
        for (int i = 0; i < 64; ++i)
            registered.emplace_back(i % 2 ? "c" : "d", std::make_shared<TurnHandle>(), agent->turns, nullptr);
        EXPECT_EQ(
            request("r3", R"(,"conversation_id":"c","prompt":"x")")["error"], "ACP turn admission capacity exceeded");
        // Removes the registration made for i = 63, one of "c". That leaves 63 in all and 31 in
        // that conversation, enough room for r4 to reach the next step.
        registered.pop_back();
        // A semaphore with no permits stands for a full preparation stage without any turn having
        // to occupy it.
        agent->preparation_limit = std::make_shared<common::async::Semaphore>(0);
        EXPECT_EQ(
            request("r4", R"(,"conversation_id":"c","prompt":"x")")["error"], "ACP preparation capacity exceeded");
    }
    // The refused request left no turn registered.
    EXPECT_TRUE(agent->turns->turns.empty());
    // An entry left by a refusal would make a re-send of the same request id look like a replay or
    // a conflict.
    for (auto const* turn : { "r1", "r2", "r3", "r4" })
        EXPECT_FALSE(journal_holds(turn)) << turn;

    // Each reached the look-up, so each has its "acp" line.
    EXPECT_TRUE(zarn::test::eventually(
        [&] { return tail_edge_log(harness.data_dir.path(), std::string("acp"), 10).size() == 4; }));
}

TEST_F(TurnAdmissionSteps, AResentRequestIsAnsweredFromTheJournalAndOtherContentConflicts)
{
    // A request already admitted (as by an earlier delivery) whose turn has not ended.
    auto admitted = admit_turn(agent->journal,
        TurnAdmission { .agent = "a1", .conversation = "c", .turn = "r1", .prompt = "hello", .generation = 4 });
    // The std::get further down needs this check, since it throws if the variant holds another
    // alternative.
    ASSERT_TRUE(admitted && std::holds_alternative<TurnRecorder>(*admitted));

    // Agent, conversation, request id and prompt all equal the admission above, so the reply
    // reports that turn's state instead of starting a second one.
    auto in_flight = request("r1", R"(,"conversation_id":"c","prompt":"hello")");
    EXPECT_EQ(in_flight["state"], "queued") << in_flight;
    EXPECT_EQ(in_flight["replayed"], true);
    EXPECT_EQ(in_flight["action"], "acp_result");
    EXPECT_FALSE(in_flight.contains("error"));

    // The first variant changes the prompt. The second keeps it and adds a timestamp, showing that
    // an equal prompt is not enough for a replay.
    for (auto const& extra : { std::string(R"(,"conversation_id":"c","prompt":"other")"),
             std::string(R"(,"conversation_id":"c","prompt":"hello","admission_protocol":1,"issued_at_ms":5)") }) {
        SCOPED_TRACE(extra);
        EXPECT_EQ(
            request("r1", extra)["error"], "acp_turn_conflict: retained admission has different content or timestamp");
    }

    // Once it has ended, the re-sent request gets the retained result.
    ASSERT_TRUE(record_turn_outcome(std::get<TurnRecorder>(*admitted),
        TurnCompleted { .session_id = "s1", .stop_reason = "end_turn", .usage = Value { { "total", 3 } } }));
    auto finished = request("r1", R"(,"conversation_id":"c","prompt":"hello")");
    EXPECT_EQ(finished["stop_reason"], "end_turn") << finished;
    EXPECT_EQ(finished["done"], true);
    EXPECT_EQ(finished["replayed"], true);
    // The generation given in the admission.
    EXPECT_EQ(finished["generation"], 4);
    // The missing state member tells a finished reply from the in-flight one above.
    EXPECT_FALSE(finished.contains("state"));
    EXPECT_TRUE(agent->turns->turns.empty());
}

}
}
