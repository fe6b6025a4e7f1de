/*
 * Checks a parser that turns the streamed "data: " lines of a chat completion into events, and the
 * function that writes one such event as JSON. Most of the behaviour sits in one table of bodies
 * with their expected events and error. Every row is replayed through a fresh parser whole, byte
 * by byte and in sevens, because the way the input is cut must not change the result. Two smaller
 * tests cover what the table can't show: the parser's own record of the outcome, and the exact
 * JSON text of each event kind.
 */
#include "edge-core/llama/llama_stream_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::edge {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Everything observable from one parse. Events received before a failure stay in the list, so a
// failing row can still expect some.
struct Run {
    std::vector<LlamaStreamEvent> events;
    std::optional<InferenceTaskError> error;
};

// Feeds `body` in pieces of `piece` bytes (the whole at once for 0), then ends it.
Run run(std::string const& body, std::size_t piece = 0)
{
    Run result;
    // The callback writes into result by reference. Declaring result first keeps it alive for as
    // long as the parser can call back.
    LlamaStreamParser parser([&result](LlamaStreamEvent const& event) { result.events.push_back(event); });
    std::string_view rest = body;
    while (!rest.empty()) {
        // The last piece may be shorter: a body of 10 bytes in sevens is fed as 7 and then 3. An
        // empty body is never fed and goes straight to finish.
        auto const take = piece == 0 ? rest.size() : std::min(piece, rest.size());
        // A failed feed ends the run without finish, so failing rows expect neither a done event
        // nor the tool calls gathered so far.
        if (auto fed = parser.feed(rest.substr(0, take)); !fed) {
            result.error = fed.error();
            return result;
        }
        rest.remove_prefix(take);
    }
    // Several bodies have no [DONE], and one lacks even its last newline. Only this call tells the
    // parser that the input is over, so their remaining events depend on it.
    if (auto finished = parser.finish(); !finished)
        result.error = finished.error();
    return result;
}

// This helper and the three below return the common event type, so one braced list in the table
// can mix kinds.
LlamaStreamEvent answer(std::string text)
{
    return LlamaAnswerText { std::move(text) };
}
LlamaStreamEvent reasoning(std::string text)
{
    return LlamaReasoningText { std::move(text) };
}
// All three parameters are strings, so swapped arguments would still compile. The arguments text
// is unparsed JSON, as in "[]", and fragments that never gave a name are expected as an empty
// string.
LlamaStreamEvent call(std::string id, std::string name, std::string arguments)
{
    return LlamaToolCall { std::move(id), std::move(name), std::move(arguments) };
}
// No value means that no usage was seen, which differs from zero: a usage with only prompt_tokens
// 7 is expected as done(7, 0), not as done(7).
LlamaStreamEvent done(
    std::optional<std::uint32_t> prompt = std::nullopt, std::optional<std::uint32_t> completion = std::nullopt)
{
    return LlamaDone { prompt, completion };
}

struct StreamCase {
    char const* name;
    std::string body;
    std::vector<LlamaStreamEvent> events;
    // Defaults to no error, so only failing rows spell it out.
    std::optional<InferenceTaskError> error = std::nullopt;
};

// In the row on joining by index, call 1 opens with "{", call 0 arrives complete, then call 1 gets
// "}" with an empty id. The empty id must not erase "b", and call 0 comes out first although it
// arrived second. In the clamping row, 4294967296 is one above the u32 maximum and would wrap to
// 0, so 4294967295 is expected; -3 becomes 0.
std::vector<StreamCase> const cases = {
    // What is forwarded, and in which order.
    { "content before reasoning within a chunk",
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\",\"content\":\"say\"}}]}\n\ndata: [DONE]\n",
        { answer("say"), reasoning("think"), done() } },
    { "empty strings give no event",
        "data: {\"choices\":[{\"delta\":{\"content\":\"\",\"reasoning_content\":\"\"}}]}\n", { done() } },
    { "only the first choice counts",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}\n",
        { answer("a"), done() } },
    { "CRLF lines", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\ndata: [DONE]\r\n",
        { answer("x"), done() } },
    // Tool calls joined by index and sent whole, in index order.
    { "fragments joined by index",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"{\"}}]}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"\",\"function\":{\"arguments\":\"}\"}}]}}]}\n"
        "data: [DONE]\n",
        { call("a", "f", "{}"), call("b", "g", "{}"), done() } },
    { "a fragment without index joins index 0",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"[\"}}]}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"]\"}}]}}]}\n",
        { call("a", "f", "[]"), done() } },
    { "a negative index sorts first",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":\"z\"},{\"index\":-1,\"id\":\"m\"}]}}]}\n",
        { call("m", "", ""), call("z", "", ""), done() } },
    // Usage.
    { "usage counts", "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3}}\n",
        { done(12, 3) } },
    { "a usage without completion_tokens gives 0", "data: {\"usage\":{\"prompt_tokens\":7}}\n", { done(7, 0) } },
    { "a later usage replaces an earlier one",
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\ndata: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n",
        { done(5, 6) } },
    { "counts above u32 clamp instead of wrapping",
        "data: {\"usage\":{\"prompt_tokens\":4294967296,\"completion_tokens\":-3}}\n", { done(4294967295u, 0) } },
    // Lines that are skipped, and the end marker.
    { "lines that are not data lines",
        ": comment\nevent: message\ndata:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\ndata: \ndata: 17\n",
        { done() } },
    { "an unparseable chunk is skipped", "data: {not json\ndata: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n",
        { answer("ok"), done() } },
    { "[DONE] with more after it is not the end",
        "data: [DONE] soon\ndata: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n", { answer("ok"), done() } },
    { "nothing after [DONE] counts", "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n",
        { done() } },
    { "a last line without newline", "data: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}",
        { answer("end"), done() } },
    // A chunk counts whole or not at all, and of a member named twice the last one counts.
    { "a chunk that breaks after its content gives nothing",
        "data: {\"choices\":[{\"delta\":{\"content\":\"early\"}}],\"id\":}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"kept\"}}]} x\n",
        { done() } },
    { "the last of a repeated member counts",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"choices\":[]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"b\",\"content\":7}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"c\"},\"delta\":{\"reasoning_content\":\"d\"}}]}\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"e\"}}],\"choices\":[{\"delta\":{\"content\":\"f\"}}]}\n",
        { reasoning("d"), answer("f"), done() } },
    { "members of other kinds are passed over",
        "data: {\"id\":\"x\",\"created\":1,\"timings\":{\"n\":[1,{\"a\":null}]},\"choices\":[7,{\"delta\":{\"content\":\"no\"}}]}\n"
        "data: {\"choices\":[{\"delta\":[\"content\"]}]}\n"
        "data: {\"choices\":{\"delta\":{\"content\":\"no\"}},\"usage\":{\"prompt_tokens\":2}}\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\\u00e9t\\u00e9\"}}]}\n",
        { answer("\u00e9t\u00e9"), done(2, 0) } },
    { "a null error is no error", "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n",
        { answer("a"), done() } },
    // Failures: no tool calls and no done afterwards.
    { "an error chunk ends the stream",
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"tool_calls\":[{\"id\":\"x\"}]}}]}\n"
        "data: {\"error\":{\"code\":500,\"message\":\"boom\"}}\n",
        { answer("a") },
        InferenceTaskError { "llama-server error: {\"code\":500,\"message\":\"boom\"}", std::nullopt } },
    { "invalid UTF-8 ends the stream", "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n", {},
        InferenceTaskError { "read stream: stream did not contain valid UTF-8", std::nullopt } },
};

TEST(LlamaStreamParser, EventsInAnySplitOfTheBody)
{
    for (auto const& row : cases) {
        for (std::size_t piece : { 0u, 1u, 7u }) {
            SCOPED_TRACE(testing::Message() << row.name << ", pieces of " << piece);
            auto const result = run(row.body, piece);
            // Both checks are non-fatal, so a wrong event list doesn't hide a wrong error or stop
            // the remaining rows.
            EXPECT_EQ(result.events, row.events);
            EXPECT_EQ(result.error, row.error);
        }
    }
}

TEST(LlamaStreamParser, OutcomeCountsToolCallsAndRepeatsTheUsage)
{
    LlamaStreamParser parser([](LlamaStreamEvent const&) {});
    // The indexes leave a gap on purpose: 0 and 3 are two calls, so a count taken from the highest
    // index would give 4 instead of 2.
    ASSERT_TRUE(parser.feed("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0},{\"index\":3}]}}],"
                            "\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":9}}\n"));
    // Without [DONE] in the input, the calls can't be known to be complete before this, so the
    // count is read afterwards.
    ASSERT_TRUE(parser.finish());
    EXPECT_EQ(parser.tool_calls_sent(), 2u);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(parser.done(), (LlamaDone { 2, 9 }));
}

TEST(LlamaStreamEventJson, OneMessagePerKind)
{
    struct Row {
        LlamaStreamEvent event;
        char const* json;
    };
    // The comparison is on exact text, so member order and spacing count too. Tool arguments stay
    // an escaped string rather than a nested object, and absent counts are written as null rather
    // than left out.
    Row const rows[] = {
        { answer("hi"), R"({"type":"token","text":"hi"})" },
        { reasoning("hm"), R"({"type":"reasoning","text":"hm"})" },
        { call("c1", "lookup", "{\"q\":1}"),
            R"({"type":"tool_call","id":"c1","name":"lookup","arguments":"{\"q\":1}"})" },
        { done(3, 4), R"({"type":"done","prompt_tokens":3,"completion_tokens":4})" },
        { done(), R"({"type":"done","prompt_tokens":null,"completion_tokens":null})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(llama_stream_event_json(row.event), row.json);
    }
}

}
}
