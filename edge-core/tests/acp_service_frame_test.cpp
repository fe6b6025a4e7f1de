/*
 * Checks the service's replies at three levels: the helpers that build an error reply and read
 * message fields, the routed handlers that refuse incomplete requests, and the sender that carries
 * a turn's frames to whichever socket is open. The routed test goes through AcpServiceHarness and
 * reads answers from its outbox in the order they were queued. The last test swaps the outbox
 * inside a shared LinkState and compares the log records this produces.
 */
#include "edge-core/ws/acp/acp_frame.h"

#include "common/json/json_writer.h"
#include "edge-core/tests/acp_service_harness.h"
#include "testing/process_log.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

TEST(AcpErrorReply, TheCodeComesFromTheCallerOrTheTextsLeadingWord)
{
    struct Case {
        std::string error;
        std::optional<std::string> code;
        std::optional<std::string> expected;
    };
    // A derived code is everything before the first colon, provided it starts with one of the two
    // prefixes. Nothing has to follow the prefix, so "acp_" is a code by itself, and blanks are
    // kept, so "acp_edit task failed" is one too.
    std::vector<Case> const cases {
        // The caller's word wins, whatever the text says.
        { "the prompt is empty", "acp_prompt_empty", "acp_prompt_empty" },
        { "acp_turn_conflict: x", "other", "other" },
        // Derived: "acp_" or "auth_profile_" before the first colon.
        { "acp_turn_conflict: retained admission has different content or timestamp", std::nullopt,
            "acp_turn_conflict" },
        { "acp_: something", std::nullopt, "acp_" },
        { "auth_profile_conflict: taken", std::nullopt, "auth_profile_conflict" },
        { "auth_profile_: x", std::nullopt, "auth_profile_" },
        { "acp_a:b:c", std::nullopt, "acp_a" },
        // None: no colon, the colon too early, the prefix not at the start.
        { "acp_prompt_empty", std::nullopt, std::nullopt },
        { "auth_profile: x", std::nullopt, std::nullopt },
        { "acp:", std::nullopt, std::nullopt },
        { "x: acp_turn_conflict: y", std::nullopt, std::nullopt },
        { "no such ACP agent running: acp_x", std::nullopt, std::nullopt },
        { "ACP prompt size limit exceeded", std::nullopt, std::nullopt },
        { "acp_edit task failed: panicked", std::nullopt, "acp_edit task failed" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.error);
        Value reply = error_reply_json(
            "acp_result", "r1", row.error, row.code ? std::optional<std::string_view>(*row.code) : std::nullopt);
        // Both sides are written out as text, so error_code has to come last, and it has to be
        // absent, not null, when no code was found.
        Value expected = Value { { "action", "acp_result" }, { "request_id", "r1" }, { "error", row.error } };
        if (row.expected)
            expected["error_code"] = *row.expected;
        EXPECT_EQ(common::json::write(reply), common::json::write(expected));
    }
}

TEST(AcpFields, StringsAndUnsignedIntegersAreReadByTheirJsonKind)
{
    // The number is judged by how it is written: 1.0 is a float and gives nothing, although it
    // equals 1. The value of big is the largest unsigned 64-bit integer, which a signed reading
    // would lose. An empty string is a present value, unlike null.
    Value const message = Value::parse(
        R"({"s":"x","e":"","n":7,"z":null,"o":{},"a":[],"b":true,"one":1,"float":1.0,"neg":-1,"big":18446744073709551615})");
    EXPECT_EQ(json_string_field(message, "s"), "x");
    EXPECT_EQ(json_string_field(message, "e"), "");
    for (auto const* key : { "n", "z", "o", "a", "b", "missing" })
        EXPECT_EQ(json_string_field(message, key), std::nullopt) << key;
    // A message that is not an object gives no value instead of throwing.
    EXPECT_EQ(json_string_field(Value::array(), "s"), std::nullopt);
    EXPECT_EQ(json_unsigned_field(message, "one"), 1u);
    EXPECT_EQ(json_unsigned_field(message, "big"), 18446744073709551615ull);
    for (auto const* key : { "float", "neg", "s", "z", "missing" })
        EXPECT_EQ(json_unsigned_field(message, key), std::nullopt) << key;
}

TEST(AcpRequestIds, MissingIdsAreAnsweredInOrderAndAMissingRequestIdNotAtAll)
{
    AcpServiceHarness harness;
    // No request id, or one that is not text: nothing is written (the next answer is the marker's).
    harness.route(R"({"type":"acp_turn_state"})");
    harness.route(R"({"type":"acp_turn_state","request_id":7,"conversation_id":"c"})");
    harness.route(R"({"type":"acp_session_close","request_id":null})");
    // Both the agent and the conversation are missing here; the answer names the agent, so that
    // check comes first.
    harness.route(R"({"type":"acp_turn_state","request_id":"r1"})");
    EXPECT_EQ(harness.next_written(),
        R"({"action":"acp_turn_state","request_id":"r1","error":"no agent id in the request","error_code":"acp_agent_missing"})");
    // A conversation id that is a number is treated like a missing one.
    harness.route(R"({"type":"acp_turn_ack","request_id":"r2","agent":"a","conversation_id":5})");
    EXPECT_EQ(harness.next_written(),
        R"({"action":"acp_turn_ack","request_id":"r2","error":"no conversation id in the request","error_code":"acp_conversation_missing"})");
    // The answer's action is "acp_config", not the request's type.
    harness.route(R"({"type":"acp_config_get","request_id":"r3","conversation_id":"c"})");
    EXPECT_EQ(harness.next_written(),
        R"({"action":"acp_config","request_id":"r3","error":"no agent id in the request","error_code":"acp_agent_missing"})");
    EXPECT_TRUE(harness.host->events().empty());
}

TEST(TurnFrameRoad, LossAndRecoveryAreLoggedOnceEach)
{
    auto& log = zarn::test::ProcessLog::capture();
    ASSERT_TRUE(log.is_installed());
    // The captured log belongs to the whole process, so the mark keeps earlier records out of the
    // comparison.
    auto const mark = log.mark();
    auto link = std::make_shared<LinkState>();
    TurnFrameRoad road(link, "turn-1");
    EXPECT_FALSE(road.send_value(Value { { "n", 1 } }));
    EXPECT_FALSE(road.send_text(R"({"n":2})"));
    auto pair = make_outbox();
    // The road was built before this outbox existed and finds it through the shared link when it
    // next sends.
    link->lock()->outbox = pair.outbox;
    EXPECT_TRUE(road.send_text(R"({"n":3})"));
    EXPECT_TRUE(road.send_value(Value { { "n", 4 } }));
    // The earlier recovery makes this loss a new one with its own warning. The five sends go lost,
    // lost, heard, heard, lost, and only the first of each run is logged, which gives three
    // records.
    link->lock()->outbox.reset();
    EXPECT_FALSE(road.send_value(Value { { "n", 5 } }));
    EXPECT_EQ(log.records_since(mark, "zarn_edge_core::ws::acp::turn"),
        (std::vector<std::string> {
            "WARN acp: frames of turn 'turn-1' are being dropped \u2014 no socket is open",
            "INFO acp: turn 'turn-1' is being heard again",
            "WARN acp: frames of turn 'turn-1' are being dropped \u2014 no socket is open",
        }));
}

}
}
