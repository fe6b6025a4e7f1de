/*
 * Checks how ACP turn requests are read and refused, at two levels. The input tests hand small
 * JSON messages or ready-made blocks straight to the helpers for the prompt, the admission stamp,
 * the size limit, the text checkpoint, the digest, capabilities and reserved keys. The later tests
 * route whole acp_request messages through a service harness in which agent a1 is not running,
 * then compare the replies and the edge log. Together they fix the error texts and codes a caller
 * receives, and which refusals leave no log entry.
 */
#include "edge-core/ws/acp/acp_turn_request.h"

#include "common/crypto/sha256.h"
#include "common/json/json_writer.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/tests/acp_service_harness.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// Whole CodedError values are compared, so both text and code are fixed. Blank input and input of
// the wrong kind stay apart: three spaces give acp_prompt_empty, while the number 5 gives
// acp_prompt_invalid.
TEST(TurnRequestInput, PromptsAreReadAsTextOrBlocksAndBlankOnesRefused)
{
    // With an error set, the row expects a refusal and its block count is not looked at. Without
    // one, the count is compared: a plain string is read as a single block, hence 1 for "hello".
    struct Case {
        std::string message;
        std::optional<CodedError> error;
        std::size_t blocks = 0;
    };
    CodedError const empty { "the prompt is empty", "acp_prompt_empty" };
    CodedError const not_blocks { "the prompt must be text or ACP blocks", "acp_prompt_invalid" };
    std::vector<Case> const cases {
        { R"({"prompt":"hello"})", std::nullopt, 1 },
        { R"({"prompt":[{"type":"text","text":"a"},{"type":"image","data":"AA==","mimeType":"image/png"}]})",
            std::nullopt, 2 },
        // An image alone is not empty.
        { R"({"prompt":[{"type":"image","data":"AA==","mimeType":"image/png"}]})", std::nullopt, 1 },
        // Blank: absent, null, white space only (Unicode white space too), no blocks.
        { R"({})", empty },
        { R"({"prompt":null})", empty },
        { R"({"prompt":"   "})", empty },
        { "{\"prompt\":\"\\u00a0\\u2003\\n\"}", empty },
        { R"({"prompt":[]})", empty },
        { R"({"prompt":[{"type":"text","text":" "},{"type":"text","text":""}]})", empty },
        // Other kinds.
        { R"({"prompt":5})", not_blocks },
        { R"({"prompt":{"type":"text","text":"a"}})", not_blocks },
        { R"({"prompt":true})", not_blocks },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        auto read = read_turn_prompt(Value::parse(row.message));
        if (row.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *row.error);
        } else {
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(read->size(), row.blocks);
        }
    }
    // One bad block refuses the whole list, even when a good one precedes it. The case stands
    // outside the table because its text names the missing field, although the code is still
    // acp_prompt_invalid.
    auto bad = read_turn_prompt(Value::parse(R"({"prompt":[{"type":"text","text":"a"},{"type":"text"}]})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (CodedError { "invalid ACP prompt blocks: missing field `text`", "acp_prompt_invalid" }));
}

// A stamp needs both members or neither: a message with neither passes unstamped, and either one
// alone is refused. The protocol must be the integer 1, so 1.0 fails like 2 and null do, and zero,
// negative, fractional or text times fail too.
TEST(TurnRequestInput, AdmissionStampsNeedProtocolOneAndAnIssuedTime)
{
    struct Case {
        std::string message;
        // The two layers mean different things. An empty outer optional expects a refusal; a
        // filled outer one with an empty inner one expects success without a stamp, which is what
        // the first row builds by passing an empty std::optional<std::uint64_t> instead of
        // std::nullopt.
        std::optional<std::optional<std::uint64_t>> stamp;
    };
    std::vector<Case> const cases {
        { R"({})", std::optional<std::uint64_t>() },
        { R"({"admission_protocol":1,"issued_at_ms":1700000000000})", std::optional<std::uint64_t>(1700000000000) },
        { R"({"admission_protocol":1,"issued_at_ms":0})", std::nullopt },
        { R"({"admission_protocol":1,"issued_at_ms":-5})", std::nullopt },
        { R"({"admission_protocol":1,"issued_at_ms":1.5})", std::nullopt },
        { R"({"admission_protocol":1,"issued_at_ms":"1"})", std::nullopt },
        { R"({"admission_protocol":1})", std::nullopt },
        { R"({"issued_at_ms":17})", std::nullopt },
        { R"({"admission_protocol":2,"issued_at_ms":17})", std::nullopt },
        { R"({"admission_protocol":1.0,"issued_at_ms":17})", std::nullopt },
        { R"({"admission_protocol":null,"issued_at_ms":17})", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        auto read = read_admission_stamp(Value::parse(row.message));
        if (row.stamp) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, *row.stamp);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(),
                (CodedError {
                    "admission protocol 1 requires the original issued_at_ms timestamp", "acp_admission_invalid" }));
        }
    }
}

TEST(TurnRequestInput, ThePromptSizeLimitCountsTheWrittenBlockList)
{
    // [{"type":"text","text":"…"}] is 27 bytes around the text.
    std::size_t const limit = 4'194'304;
    // The letter 'a' needs no JSON escape, so each byte of text adds exactly one byte to the
    // written list.
    auto blocks_of = [](std::size_t text_bytes) {
        return std::vector<ContentBlock> { TextContent { .text = std::string(text_bytes, 'a') } };
    };
    // The limit is inclusive. Text of limit - 27 bytes is written as exactly 4,194,304 bytes and
    // passes; one byte more makes 4,194,305 and is refused.
    EXPECT_EQ(prompt_size_refusal(blocks_of(limit - 27), limit), std::nullopt);
    EXPECT_EQ(prompt_size_refusal(blocks_of(limit - 26), limit), "ACP prompt size limit exceeded");
}

TEST(TurnRequestInput, CheckpointsDigestsAndCapabilities)
{
    auto blocks = read_turn_prompt(Value::parse(
        R"({"prompt":[{"type":"text","text":"look"},{"type":"image","data":"AA==","mimeType":"image/png"},{"type":"resource_link","name":"n","uri":"file:///x"}]})"));
    ASSERT_TRUE(blocks);
    // The hash covers the block's compact JSON with its members in the order shown, so a change in
    // how blocks are written changes the checkpoint text as well.
    auto placeholder = [](std::string_view block) {
        return "[Attached content sha256:" + common::crypto::sha256_hex(block)
            + "; available in the native ACP session, not in this text checkpoint]";
    };
    // Text blocks appear as they are and the others as placeholders, joined by newlines in prompt
    // order.
    EXPECT_EQ(prompt_text_checkpoint(*blocks),
        "look\n" + placeholder(R"({"type":"image","data":"AA==","mimeType":"image/png"})") + "\n"
            + placeholder(R"({"type":"resource_link","name":"n","uri":"file:///x"})"));
    // Unlike the placeholders, which hash one block each, this digest covers the whole written
    // list, text block included. A prompt made only of text has no digest at all.
    EXPECT_EQ(prompt_attachment_digest(*blocks),
        common::crypto::sha256_hex(
            R"([{"type":"text","text":"look"},{"type":"image","data":"AA==","mimeType":"image/png"},{"type":"resource_link","name":"n","uri":"file:///x"}])"));
    EXPECT_EQ(prompt_attachment_digest({ TextContent { .text = "a" } }), std::nullopt);
    EXPECT_EQ(prompt_text_checkpoint({ TextContent { .text = "a" }, TextContent { .text = "b" } }), "a\nb");

    struct Case {
        PromptCapabilities capabilities;
        std::optional<std::string> refusal;
    };
    // The prompt holds an image and a resource link. Allowing images is enough to clear it, so a
    // resource link needs no capability of its own.
    std::vector<Case> const cases {
        { {}, "acp_images_unsupported: the ACP agent does not accept images" },
        { { .image = true }, std::nullopt },
    };
    for (auto const& row : cases)
        EXPECT_EQ(unsupported_prompt_block(*blocks, row.capabilities), row.refusal);
    std::vector<ContentBlock> const audio_then_image { AudioContent { .data = "AA==", .mime_type = "audio/wav" },
        ImageContent { .data = "AA==", .mime_type = "image/png" } };
    // Neither kind is allowed here, and the one refusal returned names the audio block, which
    // comes first in the list.
    EXPECT_EQ(
        unsupported_prompt_block(audio_then_image, {}), "acp_audio_unsupported: the ACP agent does not accept audio");
    std::vector<ContentBlock> const embedded { EmbeddedResource {
        .resource = TextResourceContents { .text = "t", .uri = "file:///t" } } };
    // Embedded resources have their own capability; allowing images and audio does not cover them.
    EXPECT_EQ(unsupported_prompt_block(embedded, { .image = true, .audio = true }),
        "acp_embedded_context_unsupported: the ACP agent does not accept embedded resources");
}

TEST(TurnRequestInput, OnlyTheServicesOwnConversationKeysAreReserved)
{
    // The probe key is matched in full, whereas "request:" is a prefix that is reserved even with
    // nothing after it. Matching is case-sensitive and starts at the first character, as the
    // refused variants below show.
    EXPECT_TRUE(is_reserved_conversation("zarn-edge:config-probe"));
    EXPECT_TRUE(is_reserved_conversation("request:r1"));
    EXPECT_TRUE(is_reserved_conversation("request:"));
    EXPECT_FALSE(is_reserved_conversation("zarn-edge:config-probe2"));
    EXPECT_FALSE(is_reserved_conversation("Request:r1"));
    EXPECT_FALSE(is_reserved_conversation("my request:r1"));
    EXPECT_FALSE(is_reserved_conversation(""));
}

TEST(TurnRequestWithoutAgents, RefusalsBeforeTheLookupAreNotLoggedAndTheLookupsFailureIs)
{
    AcpServiceHarness harness;
    struct Case {
        std::string message;
        std::string reply;
    };
    // Rows r2 to r5 name a1, which is not running. Getting the row's own error instead of the
    // lookup's shows that these checks are answered first.
    std::vector<Case> const cases {
        { R"({"type":"acp_request","request_id":"r1","prompt":"x"})",
            R"({"action":"acp_result","request_id":"r1","error":"no agent id in the request","error_code":"acp_agent_missing"})" },
        { R"({"type":"acp_request","request_id":"r2","agent":"a1","conversation_id":"zarn-edge:config-probe","prompt":"x"})",
            R"({"action":"acp_result","request_id":"r2","error":"acp_conversation_invalid: reserved conversation id","error_code":"acp_conversation_invalid"})" },
        { R"({"type":"acp_request","request_id":"r3","agent":"a1","conversation_id":"request:r9","prompt":"x"})",
            R"({"action":"acp_result","request_id":"r3","error":"acp_conversation_invalid: reserved conversation id","error_code":"acp_conversation_invalid"})" },
        { R"({"type":"acp_request","request_id":"r4","agent":"a1","prompt":" "})",
            R"({"action":"acp_result","request_id":"r4","error":"the prompt is empty","error_code":"acp_prompt_empty"})" },
        { R"({"type":"acp_request","request_id":"r5","agent":"a1","prompt":"x","admission_protocol":1})",
            R"({"action":"acp_result","request_id":"r5","error":"admission protocol 1 requires the original issued_at_ms timestamp","error_code":"acp_admission_invalid"})" },
    };
    // Nothing at all for a request without a text request id.
    harness.route(R"({"type":"acp_request","request_id":7,"agent":"a1","prompt":"x"})");
    // Neither message is followed by a read. The first read in the loop expects the reply to r1,
    // so an answer to either of these would turn up there and fail that row.
    harness.route(R"({"type":"acp_request","agent":"a1"})");
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        harness.route(row.message);
        EXPECT_EQ(harness.next_written(), row.reply);
    }

    // This request is valid, so it reaches the agent lookup. The lookup's failure carries no
    // error_code member, unlike the refusals above.
    harness.route(R"({"type":"acp_request","request_id":"r6","agent":"a1","prompt":"hello"})");
    EXPECT_EQ(
        harness.next_written(), R"({"action":"acp_result","request_id":"r6","error":"no such ACP agent running: a1"})");
    Value entry;
    // The log is polled, since the entry need not be there when the reply is. Asking for up to 10
    // lines and accepting only one also proves that the five earlier refusals logged nothing.
    ASSERT_TRUE(zarn::test::eventually([&] {
        auto lines = tail_edge_log(harness.data_dir.path(), std::string("acp"), 10);
        if (lines.size() != 1)
            return false;
        entry = lines[0]["entry"];
        return true;
    }));
    // The duration differs from run to run, so it is set to 0 to let the whole entry be compared
    // as text. The conversation id request:r6 was made from the request id, as the message named
    // no conversation.
    entry["durationMs"] = 0;
    EXPECT_EQ(common::json::write(entry),
        R"({"agent":"a1","conversationId":"request:r6","durationMs":0,"toolCalls":0,"status":"error","error":"no such ACP agent running: a1"})");
}

TEST(TurnRequestWithoutAgents, AJournalThatCannotOpenIsTheAnswer)
{
    AcpServiceHarness harness;
    // A plain file takes the place of the journal's folder, so opening the journal fails. The
    // temporary stream is closed at the end of the statement, before the request is routed.
    std::ofstream(harness.data_dir / "acp-turns") << "not a folder";
    harness.route(R"({"type":"acp_request","request_id":"r1","agent":"a1","conversation_id":"c","prompt":"x"})");
    auto reply = Value::parse(harness.next_written());
    // Agent a1 is not running here either, yet the journal's error is the reply, and it leaves no
    // log entry. Only the prefix of the text is compared.
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("acp_journal_open: ")) << reply;
    EXPECT_EQ(reply["error_code"], "acp_journal_open");
    EXPECT_TRUE(tail_edge_log(harness.data_dir.path(), std::string("acp"), 10).empty());
}

}
}
