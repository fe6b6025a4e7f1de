// Realtime transcription sessions: the cloud opens a session by request id, sets its parameters
// ("transcription_session.update"), appends base64 audio ("input_audio_buffer.append") and commits
// it ("input_audio_buffer.commit"), which turns the audio into a job folder ("audio.wav" and a
// pending "job.json") for the speech runtime; "input_audio_buffer.clear" drops a session. None of
// the messages gets a reply: problems are logged (target zarn_edge_stt::session).
//
// Sessions live in a table per cloud connection (the connection's host keeps it). The audio is
// held once: a commit takes the session out of the table and writes its bytes behind the WAV
// header without copying them.
//
// Threads: the table's lock is held only for the table operations; a commit's files are written
// after it is released, in the caller (the connection's reading task). Any thread.
#pragma once

#include "common/json/json_fwd.h"
#include "common/time/clock.h"
#include "edge-stt/recognizer/logger_lookup.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::stt {

struct RealtimeLimits {
    std::size_t max_sessions = 32;
    // A session untouched this long is dropped at the next access that purges.
    std::chrono::steady_clock::duration idle_limit = std::chrono::seconds(600);
    // The padded base64 length of the byte cap: 4 × ceil(134217728 / 3).
    std::size_t max_append_characters = 178956972;
    std::size_t max_session_bytes = 134217728;
    std::uint32_t default_sample_rate_hz = 16000;
    std::uint32_t min_sample_rate_hz = 8000;
    std::uint32_t max_sample_rate_hz = 48000;
};

struct RealtimeSession {
    // 16-bit little-endian mono PCM as received.
    std::string audio {};
    std::optional<std::string> language {};
    std::optional<std::int32_t> num_speakers {};
    std::chrono::steady_clock::time_point last_activity {};
    std::uint32_t sample_rate_hz = 16000;
    bool diarize = false;
};

struct RealtimeSessionTable {
    std::mutex mutex; // guards sessions
    std::map<std::string, RealtimeSession> sessions;
};

struct RealtimeServices {
    std::shared_ptr<common::Clock const> clock;
    LoggerLookup logger = process_logger;
    RealtimeLimits limits {};
};

// Applies one message to its session; messages without "type" or "request_id", or of another
// type, are ignored.
void handle_realtime_message(RealtimeSessionTable& table, std::filesystem::path const& jobs_dir,
    common::json::Value const& message, RealtimeServices const& services);

// Writes the session's audio as a new job "ws_{32 hex digits}" with "audio.wav" then a pending
// "job.json"; returns the job id. Errors: "random: {}", "create {folder}: {}", "write {file}: {}",
// the job writer's texts.
std::expected<std::string, std::string> write_session_wav(std::filesystem::path const& jobs_dir,
    std::string const& request_id, RealtimeSession const& session, std::uint64_t now_ms);

}
