// The file transcription pipeline: one job's audio file becomes a transcript. Read the file, decode
// it to mono and bring it to 16 kHz, fix a time budget, split long audio at pauses, recognise each
// chunk through the recognition engine, build words and sentence segments, diarize and attribute
// speakers, and return the result. While it works it keeps "job.json" current (plan settled, each
// chunk done, completion), so that a job interrupted and run again does not recognise the chunks
// already done, and it reports progress as job events.
//
// Errors (each ends the job through fail_transcription_job): "read {path}: {}", "read {}: invalid
// audio file name", the decoding and resampling texts, "transcription stalled: still on chunk
// {}/{} after {:.0}s (budget {:.0}s)", "{kind}: a {:.1} s chunk exceeds the engine's {:.0} s cap",
// "no recognition result".
//
// Threads: blocking; run on the blocking pool, one job at a time (the detector and the pyannote
// diarizer are shared and have no lock).
#pragma once

#include "common/time/clock.h"
#include "edge-stt/jobs/job_events.h"
#include "edge-stt/pipeline/recognition_engine.h"
#include "edge-stt/pipeline/speaker_attribution.h"
#include "edge-stt/recognizer/logger_lookup.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace zarn::stt {

struct Diarizers;

namespace sherpa {
class VoiceActivityDetector;
}

struct PipelineLimits {
    // The budget is this many times the audio's duration …
    float budget_factor = 6.0f;
    // … and never less than this.
    std::chrono::seconds min_budget { 120 };
    // Longest audio per recognizer call by kind.
    float short_context_cap_s = 30.0f; // Canary, Cohere
    float long_context_cap_s = 300.0f; // Parakeet, Nemotron
    // Samples a chunk may hold beyond its cap (float rounding of the boundaries).
    std::size_t chunk_slack_samples = 512;
    // A stored chunk plan matches a new one when every boundary differs by less than this.
    float plan_match_tolerance_s = 0.001f;
};

// What a job runs with: the shared models and the places it reports to.
struct PipelineContext {
    std::filesystem::path jobs_root;
    RecognitionEngine& engine;
    RecognizerKind kind = RecognizerKind::ParakeetTransducer;
    // The recognizer's language ("auto" gives no detected language).
    std::string recognizer_language;
    sherpa::VoiceActivityDetector* vad = nullptr;
    // Null when no diarizer loaded.
    Diarizers* diarizers = nullptr;
    JobEventSender events;
    common::Clock const& clock;
    LoggerLookup logger = process_logger;
    PipelineLimits limits {};
};

// The cap of a recognizer kind, in seconds.
float chunk_cap_s(RecognizerKind kind, PipelineLimits const& limits = {});

// The pipeline over a file's bytes; changes `job` in place.
std::expected<TranscriptionResult, std::string> transcribe_file(
    Job& job, std::span<std::byte const> bytes, PipelineContext& context);

// One job: reads its audio file (a plain file name inside the job's folder), runs the pipeline and
// sends Completed, or fails the job.
void run_transcription_job(Job job, PipelineContext& context);

}
