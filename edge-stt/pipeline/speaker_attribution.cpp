/*
 * Works out who spoke when and writes that onto the transcript. `diarize_job` picks a diarizer,
 * reduces its output to turns and labels them; `assemble_result` passes such turns to
 * `attribute_speakers`, which cuts segments where the speaker of their words changes. Both
 * diarizers end in the same slot-numbered turns, so the later steps do not depend on which one
 * ran. A diarizer that fails or is absent leaves an empty turn list instead of an error, and the
 * segments then keep their text uncut.
 */
#include "edge-stt/pipeline/speaker_attribution.h"

#include "edge-stt/diarize/diarizers.h"
#include "edge-stt/diarize/nemotron/streaming_diarizer.h"
#include "edge-stt/pipeline/transcript_segments.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

namespace zarn::stt {

namespace {

// The same text `speaker_label(0)` gives, so speech that no turn covers goes to the first slot.
constexpr std::string_view fallback_label = "SPEAKER_00";

std::vector<SpeakerTurn> diarize_pyannote(PyannoteDiarizer& pyannote, std::span<float const> samples,
    std::optional<std::int32_t> num_speakers, AttributionLimits const& limits)
{
    auto clustering = pyannote.settings.clustering;
    // -1 leaves the number of speakers open, so that the threshold decides; a request of 0 or less
    // counts as no request. The settings are applied on every call because the shared diarizer
    // would otherwise keep the previous job's count.
    clustering.num_clusters = num_speakers && *num_speakers > 0 ? *num_speakers : -1;
    clustering.threshold = limits.pyannote_clustering_threshold;
    pyannote.diarization.set_clustering(clustering);
    auto segments = pyannote.diarization.process(samples);
    std::vector<SpeakerTurn> turns;
    if (!segments)
        return turns;
    // A negative speaker would wrap to a huge unsigned slot, so it becomes 0.
    for (auto const& segment : *segments)
        turns.push_back(SpeakerTurn {
            segment.start_s, segment.end_s, static_cast<std::uint64_t>(std::max<std::int32_t>(segment.speaker, 0)) });
    return turns;
}

// Consecutive words with one speaker; `first` and `last` are word indices, both inclusive.
struct Run {
    std::string label;
    std::size_t first = 0;
    std::size_t last = 0;
};

Segment segment_from_words(std::vector<Word> const& words, Run const& run, std::uint64_t id)
{
    std::string joined;
    for (std::size_t i = run.first; i <= run.last; ++i) {
        if (i != run.first)
            joined += ' ';
        joined += words[i].text;
    }
    return Segment {
        .id = id,
        .start = round_to_ms(words[run.first].start),
        .end = round_to_ms(words[run.last].end),
        .text = std::string(trim_white_space(joined)),
        .speaker = run.label,
        .words = {},
    };
}

// Cuts one segment by speaker: label each word, fill the gaps, group equal neighbours, then absorb
// groups that are too short. A segment without words, or with no word inside a turn, stays whole
// and takes the label of its full time span.
void attribute_one(Segment segment, std::vector<DiarizationTurn> const& turns, AttributionLimits const& limits,
    std::vector<Segment>& out)
{
    auto const whole_label
        = [&] { return speaker_at(segment.start, segment.end, turns).value_or(std::string(fallback_label)); };
    if (segment.words.empty()) {
        segment.speaker = whole_label();
        out.push_back(std::move(segment));
        return;
    }
    auto const& words = segment.words;
    std::vector<std::optional<std::string>> labels;
    labels.reserve(words.size());
    for (auto const& word : words)
        labels.push_back(speaker_at(word.start, word.end, turns));
    auto const first_labelled = std::find_if(labels.begin(), labels.end(), [](auto const& l) { return l.has_value(); });
    if (first_labelled == labels.end()) {
        segment.speaker = whole_label();
        segment.words.clear();
        out.push_back(std::move(segment));
        return;
    }
    // Unlabelled words take the label before them, and leading ones the first label found: [-, A,
    // -, B, -] becomes [A, A, A, B, B].
    std::string previous = **first_labelled;
    for (auto& label : labels) {
        if (label)
            previous = *label;
        else
            label = previous;
    }

    std::vector<Run> runs;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!runs.empty() && runs.back().label == *labels[i])
            runs.back().last = i;
        else
            runs.push_back(Run { *labels[i], i, i });
    }

    // Removes runs shorter than `min_run_s` without losing their words: they go to the kept run
    // before them or, at the start, to the first kept run after them. A long, B short, A long ends
    // as a single A run.
    std::vector<Run> merged;
    std::optional<std::size_t> pending_start;
    for (auto const& run : runs) {
        float const length = words[run.last].end - words[run.first].start;
        if (length < limits.min_run_s) {
            if (!merged.empty())
                merged.back().last = run.last;
            else if (!pending_start)
                pending_start = run.first;
            continue;
        }
        std::size_t const first = pending_start.value_or(run.first);
        pending_start.reset();
        if (!merged.empty() && merged.back().label == run.label)
            merged.back().last = run.last;
        else
            merged.push_back(Run { run.label, first, run.last });
    }
    // Still set only if every run was short, so `merged` is empty and the span covers the whole
    // segment. The speaker with the most overlap then takes all of it.
    if (pending_start) {
        auto label
            = speaker_at(words[*pending_start].start, words.back().end, turns).value_or(std::string(fallback_label));
        merged.push_back(Run { std::move(label), *pending_start, words.size() - 1 });
    }
    // The id 0 is a placeholder; `attribute_speakers` numbers the segments once all are cut.
    for (auto const& run : merged)
        out.push_back(segment_from_words(words, run, 0));
}

}

std::string speaker_label(std::uint64_t slot)
{
    // Slot 3 gives SPEAKER_03. The padding keeps text order equal to slot order up to 99, which
    // shows in the sorted speaker list of `assemble_result`.
    return fmt::format("SPEAKER_{:02}", slot);
}

DiarizerChoice choose_diarizer(
    bool has_nemotron, bool has_pyannote, std::optional<std::int32_t> num_speakers, AttributionLimits const& limits)
{
    // `has_pyannote` is not consulted here, so the caller must have at least one of the two
    // loaded.
    if (!has_nemotron)
        return DiarizerChoice::Pyannote;
    if (num_speakers && *num_speakers > limits.nemotron_max_speakers && has_pyannote)
        return DiarizerChoice::Pyannote;
    return DiarizerChoice::Nemotron;
}

std::vector<SpeakerTurn> turns_from_probabilities(
    std::span<float const> probabilities, std::size_t slots, AttributionLimits const& limits)
{
    std::vector<SpeakerTurn> turns;
    if (slots == 0)
        return turns;
    // Values lie frame by frame, one per slot: with 4 slots, frame 5 of slot 1 is index 21.
    std::size_t const frames = probabilities.size() / slots;
    for (std::size_t s = 0; s < slots; ++s) {
        std::optional<std::size_t> run_start;
        // The extra step past the last frame counts as inactive and closes a run that reaches the
        // end. At 10 frames per second, activity in frames 2 to 4 gives a turn from 0.2 s to 0.5
        // s, as the end is the first inactive frame.
        for (std::size_t f = 0; f <= frames; ++f) {
            bool const active = f < frames && probabilities[f * slots + s] > limits.activity_threshold;
            if (active && !run_start)
                run_start = f;
            if (!active && run_start) {
                turns.push_back(SpeakerTurn { static_cast<float>(*run_start) / limits.frames_per_second,
                    static_cast<float>(f) / limits.frames_per_second, s });
                run_start.reset();
            }
        }
    }
    // The slots were scanned one after another, so the turns still have to be put in time order.
    std::stable_sort(turns.begin(), turns.end(), [](SpeakerTurn const& a, SpeakerTurn const& b) {
        if (a.start != b.start)
            return a.start < b.start;
        return a.slot < b.slot;
    });
    return turns;
}

// Adds up the overlap per label and takes the largest. For 1.0 to 2.0 s with turns A 0.5-1.3, B
// 1.3-1.6 and A 1.6-3.0, A gets 0.3 + 0.4 = 0.7 and B 0.3, so A wins.
std::optional<std::string> speaker_at(float start, float end, std::vector<DiarizationTurn> const& turns)
{
    std::vector<std::pair<std::string_view, float>> sums;
    for (auto const& turn : turns) {
        // Not positive when the two only touch or lie apart, nor for a zero-length span, which
        // therefore gets no speaker.
        float const overlap = std::min(end, turn.end) - std::max(start, turn.start);
        if (!(overlap > 0.0f))
            continue;
        auto found = std::find_if(sums.begin(), sums.end(), [&](auto const& sum) { return sum.first == turn.label; });
        if (found == sums.end())
            sums.emplace_back(turn.label, overlap);
        else
            found->second += overlap;
    }
    if (sums.empty())
        return std::nullopt;
    auto best = sums.begin();
    // Strictly greater, so a tie goes to the label met first.
    for (auto it = sums.begin(); it != sums.end(); ++it)
        if (it->second > best->second)
            best = it;
    return std::string(best->first);
}

std::vector<Segment> attribute_speakers(std::vector<Segment> segments, std::vector<DiarizationTurn> const& turns)
{
    std::vector<Segment> out;
    // Without turns the segments keep their ids and speaker field; only the words are dropped.
    if (turns.empty()) {
        for (auto& segment : segments) {
            segment.words.clear();
            out.push_back(std::move(segment));
        }
        return out;
    }
    AttributionLimits const limits;
    for (auto& segment : segments)
        attribute_one(std::move(segment), turns, limits, out);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].id = i;
    return out;
}

TranscriptionResult assemble_result(std::vector<Segment> flattened, std::vector<DiarizationTurn> const& turns,
    std::optional<std::string> language, std::optional<float> duration_s, std::string transcript_text)
{
    TranscriptionResult result;
    result.text = std::move(transcript_text);
    result.segments = attribute_speakers(std::move(flattened), turns);
    result.language = std::move(language);
    // The names come from the segments, so a speaker whose turns won no text is not listed.
    if (!turns.empty()) {
        std::set<std::string> distinct;
        for (auto const& segment : result.segments)
            if (segment.speaker)
                distinct.insert(*segment.speaker);
        result.speakers = std::vector<std::string>(distinct.begin(), distinct.end());
    }
    result.duration = round_to_ms(duration_s.value_or(0.0f));
    return result;
}

std::vector<DiarizationTurn> diarize_job(Job& job, std::span<float const> samples, Diarizers* diarizers,
    LoggerLookup const& logger, AttributionLimits const& limits)
{
    auto& pipeline_log = logger("zarn_edge_stt::pipeline");
    std::vector<SpeakerTurn> turns;
    if (job.params.diarize && diarizers == nullptr) {
        ZARN_LOG_WARN(pipeline_log,
            "transcribe: diarization requested but models not downloaded — `zarn-edge model download "
            "nemotron-diarization`");
    } else if (job.params.diarize) {
        bool const has_pyannote = diarizers->pyannote.has_value();
        auto const choice
            = choose_diarizer(diarizers->nemotron != nullptr, has_pyannote, job.params.num_speakers, limits);
        ZARN_LOG_INFO(pipeline_log, "transcribe: diarizing with {}",
            choice == DiarizerChoice::Nemotron ? "nemotron" : "pyannote");
        if (choice == DiarizerChoice::Nemotron) {
            auto probabilities = nemotron_diarize(*diarizers->nemotron, samples);
            // Pyannote steps in only when Nemotron fails; a success that yields no turns stands.
            if (probabilities) {
                turns = turns_from_probabilities(probabilities->values, probabilities->slots, limits);
            } else {
                ZARN_LOG_WARN(
                    logger("zarn_edge_stt::diarize"), "diarization: Nemotron failed ({})", probabilities.error());
                if (has_pyannote)
                    turns = diarize_pyannote(*diarizers->pyannote, samples, job.params.num_speakers, limits);
            }
        } else {
            turns = diarize_pyannote(*diarizers->pyannote, samples, job.params.num_speakers, limits);
        }
    }

    std::vector<DiarizationTurn> labelled;
    labelled.reserve(turns.size());
    std::set<std::string> labels;
    for (auto const& turn : turns) {
        labelled.push_back(DiarizationTurn { turn.start, turn.end, speaker_label(turn.slot) });
        labels.insert(labelled.back().label);
    }
    // Assigned even when empty, so turns from an earlier run do not stay in the job.
    job.diarization = labelled;
    if (!labelled.empty())
        ZARN_LOG_INFO(pipeline_log, "transcribe: diarized {} turns, {} speaker(s)", labelled.size(), labels.size());
    return labelled;
}

}
