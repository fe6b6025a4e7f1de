/*
 * Checks how speech segments get their speakers, from per-frame probabilities up to the assembled
 * result. Probabilities become turns of numbered slots, labelled turns are matched with words by
 * their overlap in time, and the labelled segments end in a result with its list of speakers.
 * speaker_at is also checked alone, to show how it weighs overlaps. The remaining cases cover the
 * choice between two diarization backends and jobs that end up with no turns.
 */
#include "edge-stt/pipeline/speaker_attribution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zarn::stt;

Word word(char const* text, float start, float end)
{
    return Word { text, start, end };
}

// The id and the words are left out because the loop below checks them by one rule for every row.
struct Expected {
    std::string text;
    std::string speaker;
    float start;
    float end;
};

TEST(PipelineSpeakerAttribution, SplitsAndMergesSegmentsBySpeakerRuns)
{
    std::vector<DiarizationTurn> const turns {
        { 0.0f, 2.0f, "SPEAKER_00" },
        { 2.0f, 2.3f, "SPEAKER_01" },
        { 2.3f, 5.0f, "SPEAKER_00" },
        { 5.0f, 6.0f, "SPEAKER_01" },
        { 6.0f, 6.2f, "SPEAKER_00" },
        { 6.2f, 9.0f, "SPEAKER_02" },
    };
    struct Case {
        char const* name;
        Segment segment;
        std::vector<Expected> expected;
    };
    // In "only short runs" the span 5.9 to 6.3 overlaps SPEAKER_01 by 0.1 s, SPEAKER_00 by 0.2 s
    // and SPEAKER_02 by 0.1 s, so SPEAKER_00 wins. In "short opening run" the result starts at
    // 6.0, the start of its first word, not at the segment's 5.8. In "no overlap at all" the last
    // turn ends at 9.0, yet a speaker is still expected rather than an empty value.
    Case const cases[] = {
        // A 0.3 s answer of B inside A is absorbed: long A, short B, long A gives one A segment.
        { "short answer absorbed",
            { .start = 0.0f,
                .end = 4.0f,
                .text = "a b c",
                .words = { word("a", 0.0f, 1.9f), word("b", 2.0f, 2.3f), word("c", 2.4f, 4.0f) } },
            { { "a b c", "SPEAKER_00", 0.0f, 4.0f } } },
        // A short opening run of B followed by a long run of A: one segment for A.
        { "short opening run",
            { .start = 5.8f, .end = 9.0f, .text = "x y", .words = { word("x", 6.0f, 6.15f), word("y", 6.3f, 9.0f) } },
            { { "x y", "SPEAKER_02", 6.0f, 9.0f } } },
        // Long A then long B: split.
        { "split",
            { .start = 3.0f, .end = 6.0f, .text = "p q", .words = { word("p", 3.0f, 4.9f), word("q", 5.0f, 6.0f) } },
            { { "p", "SPEAKER_00", 3.0f, 4.9f }, { "q", "SPEAKER_01", 5.0f, 6.0f } } },
        // Only short runs: one segment labelled by the whole span's overlap.
        { "only short runs",
            { .start = 5.9f, .end = 6.3f, .text = "m n", .words = { word("m", 5.9f, 6.1f), word("n", 6.1f, 6.3f) } },
            { { "m n", "SPEAKER_00", 5.9f, 6.3f } } },
        // Without words, or with no word overlapping a turn: the segment's span decides.
        { "no words", { .start = 0.5f, .end = 1.0f, .text = "w" }, { { "w", "SPEAKER_00", 0.5f, 1.0f } } },
        { "no overlap at all",
            { .start = 20.0f, .end = 21.0f, .text = "late", .words = { word("late", 20.0f, 21.0f) } },
            { { "late", "SPEAKER_00", 20.0f, 21.0f } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const out = attribute_speakers({ c.segment }, turns);
        // Must stop here on a mismatch, since the loop indexes the expected rows by the output's
        // size.
        ASSERT_EQ(out.size(), c.expected.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Ids are numbered anew from 0 in the output, so "split" yields 0 and 1 from one input
            // segment.
            EXPECT_EQ(out[i].id, i);
            EXPECT_EQ(out[i].text, c.expected[i].text);
            EXPECT_EQ(out[i].speaker, c.expected[i].speaker);
            EXPECT_FLOAT_EQ(out[i].start, c.expected[i].start);
            EXPECT_FLOAT_EQ(out[i].end, c.expected[i].end);
            // The words serve to find the runs and are dropped from the output.
            EXPECT_TRUE(out[i].words.empty());
        }
    }
}

TEST(PipelineSpeakerAttribution, SpeakerAtTakesTheLargestOverlapAndTheFirstAmongEquals)
{
    std::vector<DiarizationTurn> const turns { { 0.0f, 1.0f, "SPEAKER_01" }, { 1.0f, 2.0f, "SPEAKER_00" },
        { 2.0f, 2.5f, "SPEAKER_01" } };
    // A tie: 0.5 s in each of the first two turns, so the earlier turn's speaker wins.
    EXPECT_EQ(speaker_at(0.5f, 1.5f, turns), "SPEAKER_01");
    // SPEAKER_01 has 0.2 + 0.5 = 0.7 s in two turns, less than the 1.0 s of SPEAKER_00.
    EXPECT_EQ(speaker_at(0.8f, 2.5f, turns), "SPEAKER_00");
    // Overlap is summed per speaker: 0.5 + 0.5 = 1.0 s for SPEAKER_01 ties with 1.0 s for
    // SPEAKER_00, and the first one wins. Comparing single turns would give SPEAKER_00 instead.
    EXPECT_EQ(speaker_at(0.5f, 2.5f, turns), "SPEAKER_01");
    EXPECT_EQ(speaker_at(3.0f, 4.0f, turns), std::nullopt);
    // An empty span overlaps nothing, even on the border of two turns.
    EXPECT_EQ(speaker_at(1.0f, 1.0f, turns), std::nullopt);
}

TEST(PipelineSpeakerAttribution, TurnsFromProbabilities)
{
    // Three slots over four frames: exactly 0.5 is inactive; equal starts keep the lower slot first.
    std::vector<float> const probabilities {
        0.6f,
        0.5f,
        0.9f,
        0.6f,
        0.9f,
        0.1f,
        0.1f,
        0.9f,
        0.9f,
        0.7f,
        0.0f,
        0.9f,
    };
    // The values are stored frame by frame, three slots to a frame, and a frame lasts 0.01 s. Slot
    // 0 reads 0.6, 0.6, 0.1, 0.7, which gives one turn over frames 0 and 1 and another over frame
    // 3.
    auto const turns = turns_from_probabilities(probabilities, 3);
    // Sorted by start, then by slot. Turns still active in the last frame are closed at its end,
    // 0.04.
    std::vector<SpeakerTurn> const expected { { 0.0f, 0.02f, 0 }, { 0.0f, 0.01f, 2 }, { 0.01f, 0.03f, 1 },
        { 0.02f, 0.04f, 2 }, { 0.03f, 0.04f, 0 } };
    ASSERT_EQ(turns.size(), expected.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(turns[i].start, expected[i].start);
        EXPECT_FLOAT_EQ(turns[i].end, expected[i].end);
        EXPECT_EQ(turns[i].slot, expected[i].slot);
    }
}

TEST(PipelineSpeakerAttribution, ChoosesTheDiarizer)
{
    struct Case {
        bool nemotron;
        bool pyannote;
        std::optional<std::int32_t> speakers;
        DiarizerChoice expected;
    };
    // Pyannote is preferred only above eight speakers, and only if it is there: with 9 speakers
    // and no pyannote, Nemotron is still chosen. An unknown count goes to Nemotron.
    Case const cases[] = {
        { true, true, 9, DiarizerChoice::Pyannote },
        { true, true, 8, DiarizerChoice::Nemotron },
        { true, false, 9, DiarizerChoice::Nemotron },
        { true, true, std::nullopt, DiarizerChoice::Nemotron },
        { false, true, 2, DiarizerChoice::Pyannote },
    };
    for (auto const& c : cases) {
        // The -99 marks a missing count in the failure trace and is not passed to the function.
        SCOPED_TRACE(testing::Message() << c.nemotron << c.pyannote << c.speakers.value_or(-99));
        EXPECT_EQ(choose_diarizer(c.nemotron, c.pyannote, c.speakers), c.expected);
    }
    EXPECT_EQ(speaker_label(7), "SPEAKER_07");
    EXPECT_EQ(speaker_label(12), "SPEAKER_12");
}

TEST(PipelineSpeakerAttribution, AssemblesTheResult)
{
    std::vector<Segment> const flattened {
        { .id = 0, .start = 0.0f, .end = 1.0f, .text = "one", .words = { word("one", 0.0f, 1.0f) } },
        { .id = 1, .start = 1.0f, .end = 2.0f, .text = "two", .words = { word("two", 1.0f, 2.0f) } },
    };
    auto const with_turns = assemble_result(
        flattened, { { 0.0f, 1.0f, "SPEAKER_10" }, { 1.0f, 2.0f, "SPEAKER_02" } }, "en", 12.345625f, "one two");
    EXPECT_EQ(with_turns.text, "one two");
    EXPECT_EQ(with_turns.language, "en");
    // Speakers are listed in sorted order, not in order of appearance: SPEAKER_10 speaks first
    // here.
    EXPECT_EQ(with_turns.speakers, (std::vector<std::string> { "SPEAKER_02", "SPEAKER_10" }));
    EXPECT_FLOAT_EQ(*with_turns.duration, 12.346f);

    // Without turns the speaker list is absent rather than empty, and the words are dropped all
    // the same.
    auto const without = assemble_result(flattened, {}, std::nullopt, 1.0f, "one two");
    EXPECT_EQ(without.speakers, std::nullopt);
    ASSERT_EQ(without.segments.size(), 2u);
    EXPECT_EQ(without.segments[1].speaker, std::nullopt);
    EXPECT_TRUE(without.segments[1].words.empty());
}

TEST(PipelineSpeakerAttribution, DiarizationOffOrUnavailableGivesNoTurns)
{
    Job job;
    // Turns left over from before must be cleared, so the job starts with one.
    job.diarization = { { 0.0f, 1.0f, "SPEAKER_00" } };
    std::vector<float> const samples(16000, 0.0f);
    EXPECT_TRUE(diarize_job(job, samples, nullptr).empty());
    EXPECT_TRUE(job.diarization.empty());
    job.params.diarize = true;
    EXPECT_TRUE(diarize_job(job, samples, nullptr).empty());
}

}
