// A transcription job: a folder of its own under the jobs root ("transcribe" in the roaming data
// folder), holding the audio file and "job.json", the durable record of the job's request, state,
// progress and result. The folder is the only hand-over between the realtime sessions that create
// jobs, the speech runtime that finds them, the worker that runs them and the forwarder that
// reports them; a job interrupted by a stop or a crash is found again and resumed.
//
// Errors (texts callers pass on): write_job_json "create {folder}: {}", "write {path}: {}";
// read_job_json "read {path}: {}", "decode {path}: {reader's message}".
//
// Threads: one worker writes a job at a time; readers rely on the atomic replacement of
// "job.json" (they see the previous or the new record, never a partial one). No lock is taken.
#pragma once

#include "common/json/json_fwd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::stt {

enum class JobStatus : std::uint8_t {
    Pending,
    Running,
    Completed,
    Failed,
};

// "pending", "running", "completed", "failed".
std::string_view job_status_word(JobStatus status);

struct JobParams {
    std::optional<std::string> language {};
    bool diarize = false;
    std::optional<std::int32_t> num_speakers {};

    friend bool operator==(JobParams const&, JobParams const&) = default;
};

struct Word {
    std::string text {};
    float start = 0.0f;
    float end = 0.0f;

    friend bool operator==(Word const&, Word const&) = default;
};

struct Segment {
    std::uint64_t id = 0;
    float start = 0.0f;
    float end = 0.0f;
    std::string text {};
    std::optional<std::string> speaker {};
    std::vector<Word> words {};

    friend bool operator==(Segment const&, Segment const&) = default;
};

struct Chunk {
    std::uint64_t index = 0;
    float start_s = 0.0f;
    float end_s = 0.0f;
    bool done = false;
    std::vector<Segment> segments {};

    friend bool operator==(Chunk const&, Chunk const&) = default;
};

struct DiarizationTurn {
    float start = 0.0f;
    float end = 0.0f;
    std::string label {};

    friend bool operator==(DiarizationTurn const&, DiarizationTurn const&) = default;
};

struct Job {
    std::string id {};
    JobStatus status = JobStatus::Pending;
    JobParams params {};
    std::string audio_file {};
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::string> detected_language {};
    std::optional<float> audio_duration_s {};
    std::optional<std::string> transcript_text {};
    std::vector<Chunk> chunks {};
    std::vector<DiarizationTurn> diarization {};
    std::optional<std::string> error {};
    std::optional<std::string> ws_request_id {};

    friend bool operator==(Job const&, Job const&) = default;
};

// The result of one job, sent to the cloud; never stored in "job.json".
struct TranscriptionResult {
    std::string text {};
    std::vector<Segment> segments {};
    std::optional<std::string> language {};
    std::optional<std::vector<std::string>> speakers {};
    std::optional<float> duration {};

    friend bool operator==(TranscriptionResult const&, TranscriptionResult const&) = default;
};

// One progress notice of a running job, from the pipeline, the worker and the failure step to the
// forwarder.
struct JobEvent {
    struct Started {
        friend bool operator==(Started const&, Started const&) = default;
    };
    struct ChunkDone {
        std::uint64_t index = 0;
        float start_s = 0.0f;
        float end_s = 0.0f;
        friend bool operator==(ChunkDone const&, ChunkDone const&) = default;
    };
    struct Completed {
        friend bool operator==(Completed const&, Completed const&) = default;
    };
    struct Failed {
        std::string error {};
        friend bool operator==(Failed const&, Failed const&) = default;
    };

    std::string job_id {};
    std::variant<Started, ChunkDone, Completed, Failed> kind {};
    // Only with Completed.
    std::optional<TranscriptionResult> result {};

    friend bool operator==(JobEvent const&, JobEvent const&) = default;
};

inline constexpr std::string_view job_file_name = "job.json";

// The job's folder: the jobs root joined with the id.
std::filesystem::path job_folder(std::filesystem::path const& jobs_root, std::string_view job_id);

// The pretty-printed text of "job.json": two spaces per level, members in the record's order,
// absent optional members as null and empty lists as [], no newline at the end.
std::string encode_job_json(Job const& job);

// Reads a record from its text; the message names the first problem. A record (or a nested one)
// may also be given as an array of its members' values in order.
std::expected<Job, std::string> decode_job_json(std::string_view text);

// Creates the job's folder when missing and replaces its "job.json" atomically. `job` is
// unchanged: callers set "status" and "updated_at" first.
std::expected<void, std::string> write_job_json(std::filesystem::path const& jobs_root, Job const& job);

std::expected<Job, std::string> read_job_json(std::filesystem::path const& jobs_root, std::string_view job_id);

// The names of the job folders under the root, in the order the system lists them: folders that
// hold a regular "job.json" and whose name is valid UTF-8. None when the root cannot be listed.
std::optional<std::vector<std::string>> list_job_folders(std::filesystem::path const& jobs_root);

// Whether `name` is one plain file name: not empty, not "." or "..", no "/" and no NUL. A job's
// audio file must be one, or a job could name any readable file on the machine.
bool is_plain_file_name(std::string_view name);

}
