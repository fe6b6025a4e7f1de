/*
 * Checks how one recognized chunk becomes segments with words and times. Tokens with timestamps
 * are joined into words, words into sentences, and the chunk's start is added to the times.
 * Without usable timestamps the plain text becomes a single segment over the chunk. Rounding to
 * the millisecond is checked on its own at the end.
 */
#include "edge-stt/pipeline/transcript_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zarn::stt;

// s0 and s1 are the chunk's start and end in seconds; token times count from s0.
struct Case {
    char const* name;
    RecognitionResult result;
    float s0;
    float s1;
    std::vector<Segment> expected;
};

TEST(PipelineTranscriptSegments, TokensBecomeWordsAndSentences)
{
    // In "words and sentences" the word "you?" starts at 2.0 + 0.9 = 2.9 and ends with its "?" at
    // 2.0 + 1.1 + 0.1 = 3.2. In "derived durations" the gap after "<" is 0.8 s and is cut to 0.5,
    // so it ends at 0.6. The word "b" takes its start 0.9 from the lone ▁ and its end 0.5 + 0.3 =
    // 0.8 from the b itself.
    Case const cases[] = {
        // No timestamp above 0: one segment over the chunk, or none for blank text.
        { "no timestamps", { " Hello there ", { "a" }, {}, {} }, 10.0004f, 20.0006f,
            { Segment { .id = 0, .start = 10.0f, .end = 20.001f, .text = "Hello there" } } },
        { "all zero", { "x", { "x" }, { 0.0f, 0.0f }, {} }, 0.0f, 1.0f,
            { Segment { .id = 0, .start = 0.0f, .end = 1.0f, .text = "x" } } },
        { "blank", { "  ", {}, {}, {} }, 0.0f, 1.0f, {} },
        // Words start at a leading space or ▁; control tokens are dropped but keep their times.
        { "words and sentences",
            { "", { "<|en|>", "\u2581Hi", ".", " how", "\u2581are", "<blk>", " you", "?", "\u2581ok" },
                { 0.0f, 0.1f, 0.3f, 0.5f, 0.7f, 0.8f, 0.9f, 1.1f, 1.3f },
                { 0.1f, 0.2f, 0.1f, 0.2f, 0.1f, 0.1f, 0.2f, 0.1f, 0.2f } },
            2.0f, 4.0f,
            {
                Segment { .id = 0, .start = 2.1f, .end = 2.4f, .text = "Hi.", .words = { Word { "Hi.", 2.1f, 2.4f } } },
                Segment { .id = 1,
                    .start = 2.5f,
                    .end = 3.2f,
                    .text = "how are you?",
                    .words = { Word { "how", 2.5f, 2.7f }, Word { "are", 2.7f, 2.8f }, Word { "you?", 2.9f, 3.2f } } },
                Segment { .id = 2, .start = 3.3f, .end = 3.5f, .text = "ok", .words = { Word { "ok", 3.3f, 3.5f } } },
            } },
        // Without durations: the gap to the next token, at most 0.5 s, never negative; the last
        // token runs to the chunk's end. A lone "<" stays; a lone ▁ starts an empty word.
        { "derived durations", { "", { "<", "\u2581", "b", "\u2581c" }, { 0.1f, 0.9f, 0.5f, 0.8f }, {} }, 0.0f, 1.0f,
            {
                Segment { .id = 0,
                    .start = 0.1f,
                    .end = 1.0f,
                    .text = "< b c",
                    .words = { Word { "<", 0.1f, 0.6f }, Word { "b", 0.9f, 0.8f }, Word { "c", 0.8f, 1.0f } } },
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const segments = chunk_segments(c.result, c.s0, c.s1);
        // Sizes are asserted before indexing, here and for the words below.
        ASSERT_EQ(segments.size(), c.expected.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(segments[i].id, c.expected[i].id);
            EXPECT_EQ(segments[i].text, c.expected[i].text);
            EXPECT_FLOAT_EQ(segments[i].start, c.expected[i].start);
            EXPECT_FLOAT_EQ(segments[i].end, c.expected[i].end);
            ASSERT_EQ(segments[i].words.size(), c.expected[i].words.size());
            for (std::size_t w = 0; w < segments[i].words.size(); ++w) {
                EXPECT_EQ(segments[i].words[w].text, c.expected[i].words[w].text);
                // Word times are sums of floats, such as 2.0 + 0.9, so they get a fixed tolerance
                // far below a millisecond.
                EXPECT_NEAR(segments[i].words[w].start, c.expected[i].words[w].start, 1e-5);
                EXPECT_NEAR(segments[i].words[w].end, c.expected[i].words[w].end, 1e-5);
            }
        }
    }
}

TEST(PipelineTranscriptSegments, RoundsToTheMillisecondHalfAwayFromZero)
{
    EXPECT_FLOAT_EQ(round_to_ms(12.345625f), 12.346f);
    // The exact half: 0.5 ms goes up to 1 ms, where rounding half to even would give 0.
    EXPECT_FLOAT_EQ(round_to_ms(0.0005f), 0.001f);
    // 1234.4 ms goes down to 1234 ms.
    EXPECT_FLOAT_EQ(round_to_ms(1.2344f), 1.234f);
}

}
