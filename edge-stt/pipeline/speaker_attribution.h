// Who spoke when, and the assembled result: the diarization step runs one of the two diarizers
// over the whole 16 kHz signal ("nemotron", the streaming speaker-cache model, or "pyannote",
// sherpa-onnx's segmentation with embedding clustering) and labels the turns "SPEAKER_00", …;
// attribution then gives every transcript segment a speaker, splitting a segment where the speaker
// changes for at least half a second.
//
// Logs (targets zarn_edge_stt::pipeline and zarn_edge_stt::diarize): "transcribe: diarizing with
// {}", "transcribe: diarized {} turns, {} speaker(s)", "diarization: Nemotron failed ({})", and the
// warning for diarization asked without loaded diarizers.
//
// Threads: diarize_job uses the shared diarizers (the pyannote one has no lock: one job at a
// time). The other functions are pure.
#pragma once

#include "edge-stt/jobs/job.h"
#include "edge-stt/recognizer/logger_lookup.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarn::stt {

struct Diarizers;

struct AttributionLimits {
    // Probability above which a nemotron frame counts as speech of its slot.
    float activity_threshold = 0.5f;
    // Nemotron frames per second.
    float frames_per_second = 100.0f;
    float pyannote_clustering_threshold = 0.8f;
    // Requested speaker counts above this go to pyannote when it is loaded.
    std::int32_t nemotron_max_speakers = 8;
    // A speaker run shorter than this is not kept on its own.
    float min_run_s = 0.5f;
};

struct SpeakerTurn {
    float start = 0.0f;
    float end = 0.0f;
    std::uint64_t slot = 0;

    friend bool operator==(SpeakerTurn const&, SpeakerTurn const&) = default;
};

enum class DiarizerChoice : std::uint8_t {
    Nemotron,
    Pyannote,
};

// "SPEAKER_{:02}".
std::string speaker_label(std::uint64_t slot);

// Nemotron unless more speakers are asked for than it has slots and pyannote is loaded.
DiarizerChoice choose_diarizer(bool has_nemotron, bool has_pyannote, std::optional<std::int32_t> num_speakers,
    AttributionLimits const& limits = {});

// Turns from per-frame probabilities (row-major frame × slot): one per maximal run of frames above
// the threshold, sorted by start, then slot.
std::vector<SpeakerTurn> turns_from_probabilities(
    std::span<float const> probabilities, std::size_t slots, AttributionLimits const& limits = {});

// The label whose turns overlap [start, end] the most (the first met among equals), or none.
std::optional<std::string> speaker_at(float start, float end, std::vector<DiarizationTurn> const& turns);

// Every segment with a speaker (split where the speaker changes for long enough), words emptied,
// ids renumbered; without turns the segments only lose their words.
std::vector<Segment> attribute_speakers(std::vector<Segment> segments, std::vector<DiarizationTurn> const& turns);

// The job's result: the transcript text, the attributed segments, the detected language, the
// sorted distinct speakers (absent without turns) and the duration rounded to the millisecond.
TranscriptionResult assemble_result(std::vector<Segment> flattened, std::vector<DiarizationTurn> const& turns,
    std::optional<std::string> language, std::optional<float> duration_s, std::string transcript_text);

// The diarization step: sets and returns the job's labelled turns (empty when not asked for, when no
// diarizer is loaded, or when every chosen backend failed).
std::vector<DiarizationTurn> diarize_job(Job& job, std::span<float const> samples, Diarizers* diarizers,
    LoggerLookup const& logger = process_logger, AttributionLimits const& limits = {});

}
