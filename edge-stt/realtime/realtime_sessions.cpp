/*
 * Gathers audio that arrives in pieces into sessions keyed by request id, and turns a committed
 * session into a job folder on disk. Updates and appends check and decode their input first, then
 * take the table's lock, purge idle sessions and find or create their own. A commit moves its
 * session out under the lock and writes the files after releasing it, so other requests do not
 * wait for the disk. The job description is written last, once the audio it names has been
 * flushed.
 */
#include "edge-stt/realtime/realtime_sessions.h"

#include "common/crypto/random.h"
#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/json/json_value.h"
#include "common/text/base64.h"
#include "edge-stt/jobs/job.h"
#include "edge-stt/realtime/language_tag.h"
#include "edge-stt/realtime/pcm_wav.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <limits>
#include <system_error>

namespace zarn::stt {

namespace {

namespace json = common::json;

// The member at a path of member names ("session", "diarize"); null when any step is missing or
// not an object. Walked by hand: the cloud's message may hold anything at any step.
json::Value const* at_path(json::Value const& message, std::initializer_list<std::string_view> names)
{
    json::Value const* value = &message;
    for (auto const name : names) {
        if (!value->is_object())
            return nullptr;
        auto const found = value->find(std::string(name));
        if (found == value->end())
            return nullptr;
        value = &*found;
    }
    // A member holding JSON null still gives a non-null pointer, so callers check the value's type
    // as well.
    return value;
}

// The caller must hold the table's lock. The caller's own session can be purged too: an append
// that arrives after the idle limit starts a new session with default settings. Another thread may
// have stored a later time than now, as the clock is read before locking; the difference is then
// negative and the session stays.
void purge_idle(RealtimeSessionTable& table, std::chrono::steady_clock::time_point now, RealtimeLimits const& limits)
{
    std::erase_if(
        table.sessions, [&](auto const& entry) { return now - entry.second.last_activity >= limits.idle_limit; });
}

// The session of the request id, made when absent unless the table is full.
RealtimeSession* session_entry(RealtimeSessionTable& table, std::string const& request_id,
    std::chrono::steady_clock::time_point now, RealtimeServices const& services)
{
    // The caller must hold the lock, and may use the returned pointer only while holding it,
    // because it points into the map. Looking up comes before the size check, so a full table
    // still serves the sessions it has.
    auto found = table.sessions.find(request_id);
    if (found != table.sessions.end())
        return &found->second;
    if (table.sessions.size() >= services.limits.max_sessions) {
        ZARN_LOG_WARN(services.logger("zarn_edge_stt::session"), "transcribe: {} sessions in flight — dropping {}",
            services.limits.max_sessions, request_id);
        return nullptr;
    }
    RealtimeSession session;
    session.last_activity = now;
    session.sample_rate_hz = services.limits.default_sample_rate_hz;
    return &table.sessions.emplace(request_id, std::move(session)).first->second;
}

// Replaces all the settings at once and leaves the audio alone. A field that is missing or has the
// wrong type goes back to its default rather than keeping the earlier value: an update with only a
// language turns off a diarize flag set before.
void apply_update(RealtimeSessionTable& table, std::string const& request_id, json::Value const& message,
    RealtimeServices const& services)
{
    auto const& limits = services.limits;
    std::uint32_t sample_rate = limits.default_sample_rate_hz;
    if (auto const* rate = at_path(message, { "session", "input_sample_rate" });
        rate != nullptr && rate->is_number_integer()) {
        // Compared at 64 bits before narrowing, so 4294983296 cannot wrap round to 16000. A rate
        // out of range is not clamped but replaced by the default: with the default limits, 7999
        // gives 16000.
        bool const in_range = rate->is_number_unsigned() ? rate->get<std::uint64_t>() >= limits.min_sample_rate_hz
                && rate->get<std::uint64_t>() <= limits.max_sample_rate_hz
                                                         : false;
        if (in_range)
            sample_rate = static_cast<std::uint32_t>(rate->get<std::uint64_t>());
    }
    bool diarize = false;
    if (auto const* value = at_path(message, { "session", "diarize" }); value != nullptr && value->is_boolean())
        diarize = value->get<bool>();
    std::optional<std::int32_t> num_speakers;
    if (auto const* value = at_path(message, { "session", "num_speakers" });
        value != nullptr && value->is_number_integer()) {
        bool const fits = !value->is_number_unsigned()
            || value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (fits)
            num_speakers = static_cast<std::int32_t>(static_cast<std::uint32_t>(value->get<std::int64_t>()));
    }
    std::optional<std::string> language;
    if (auto const* value = at_path(message, { "session", "input_audio_transcription", "language" });
        value != nullptr && value->is_string()) {
        auto const& text = value->get_ref<std::string const&>();
        // A malformed tag leaves the language unset while the rest of the update still applies.
        // The log gets its length, not its text.
        if (is_valid_language_tag(text))
            language = text;
        else
            ZARN_LOG_WARN(services.logger("zarn_edge_stt::session"),
                "transcribe: ignoring a malformed language tag ({} bytes)", text.size());
    }

    auto const now = services.clock->steady_now();
    std::lock_guard lock(table.mutex);
    purge_idle(table, now, limits);
    if (auto* session = session_entry(table, request_id, now, services)) {
        session->sample_rate_hz = sample_rate;
        session->diarize = diarize;
        session->num_speakers = num_speakers;
        session->language = std::move(language);
        session->last_activity = now;
    }
}

void apply_append(RealtimeSessionTable& table, std::string const& request_id, json::Value const& message,
    RealtimeServices const& services)
{
    auto& log = services.logger("zarn_edge_stt::session");
    auto const found = message.find("audio");
    if (found == message.end() || !found->is_string())
        return;
    auto const& text = found->get_ref<std::string const&>();
    // Checked on the encoded text, so an oversized message is turned away before the work and
    // memory of decoding it.
    if (text.size() > services.limits.max_append_characters) {
        ZARN_LOG_WARN(log, "transcribe: append {} exceeds the cap — dropped", request_id);
        return;
    }
    auto decoded = common::text::base64_decode(text);
    if (!decoded) {
        ZARN_LOG_WARN(log, "transcribe: append {} dropped — bad base64: {}", request_id, decoded.error());
        return;
    }

    auto const now = services.clock->steady_now();
    std::lock_guard lock(table.mutex);
    purge_idle(table, now, services.limits);
    auto* session = session_entry(table, request_id, now, services);
    if (session == nullptr)
        return;
    // Audio of exactly the limit is accepted. A refused piece leaves the earlier audio in place,
    // and returning here skips the activity update, so refused appends do not keep an old session
    // alive.
    if (session->audio.size() + decoded->size() > services.limits.max_session_bytes) {
        ZARN_LOG_WARN(log, "transcribe: session {} would exceed the byte cap — dropping this append", request_id);
        return;
    }
    // The first piece is kept as decoded, so a single large append is never copied.
    if (session->audio.empty())
        session->audio = std::move(*decoded);
    else
        session->audio.append(*decoded);
    session->last_activity = now;
}

// Finding, moving out and erasing happen under one lock, so two commits of the same id cannot both
// get the audio; the second finds nothing. With a purge time, a session past the idle limit is
// dropped before the lookup and is not returned.
std::optional<RealtimeSession> take_session(RealtimeSessionTable& table, std::string const& request_id,
    std::optional<std::chrono::steady_clock::time_point> purge_at, RealtimeLimits const& limits)
{
    std::lock_guard lock(table.mutex);
    if (purge_at)
        purge_idle(table, *purge_at, limits);
    auto found = table.sessions.find(request_id);
    if (found == table.sessions.end())
        return std::nullopt;
    RealtimeSession session = std::move(found->second);
    table.sessions.erase(found);
    return session;
}

// Writes the header and the audio with one call and flushes them, without joining them in memory.
std::expected<void, std::string> write_wav_file(
    std::filesystem::path const& path, std::string const& header, std::string const& audio)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto fail = [&](int error) {
        return std::unexpected(
            fmt::format("write {}: {}", common::files::path_text(path), common::system_error_text(error)));
    };
    if (fd < 0)
        return fail(errno);
    std::size_t written = 0;
    std::size_t const total = header.size() + audio.size();
    // writev may accept fewer bytes than offered, so each round resumes from the count written so
    // far. With the 44-byte header, 20 bytes written leaves 24 of the header and all the audio;
    // 1044 written resumes at audio byte 1000.
    while (written < total) {
        iovec parts[2];
        int count = 0;
        if (written < header.size()) {
            // iovec wants a non-const pointer, though writev only reads from it.
            parts[count++] = iovec { const_cast<char*>(header.data() + written), header.size() - written };
            parts[count++] = iovec { const_cast<char*>(audio.data()), audio.size() };
        } else {
            std::size_t const offset = written - header.size();
            parts[count++] = iovec { const_cast<char*>(audio.data() + offset), audio.size() - offset };
        }
        ssize_t const done = ::writev(fd, parts, count);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            // Saved before close, which may overwrite errno.
            int const error = errno;
            ::close(fd);
            return fail(error);
        }
        written += static_cast<std::size_t>(done);
    }
    // Success is reported only after the flush, and the caller writes the job description only
    // after success.
    if (::fsync(fd) != 0) {
        int const error = errno;
        ::close(fd);
        return fail(error);
    }
    ::close(fd);
    return {};
}

}

std::expected<std::string, std::string> write_session_wav(std::filesystem::path const& jobs_dir,
    std::string const& request_id, RealtimeSession const& session, std::uint64_t now_ms)
{
    // The size must fit in 32 bits; appends keep it within max_session_bytes, 134217728 by
    // default.
    auto const header = pcm16_wav_header(static_cast<std::uint32_t>(session.audio.size()), session.sample_rate_hz);
    auto random = common::crypto::random_hex_id(16);
    if (!random)
        return std::unexpected(fmt::format("random: {}", random.error()));
    std::string const job_id = "ws_" + *random;
    auto const folder = job_folder(jobs_dir, job_id);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("create {}: {}", common::files::path_text(folder), error.message()));
    auto written = write_wav_file(folder / "audio.wav", header, session.audio);
    if (!written)
        return std::unexpected(std::move(written).error());

    Job job;
    job.id = job_id;
    job.status = JobStatus::Pending;
    job.params
        = JobParams { .language = session.language, .diarize = session.diarize, .num_speakers = session.num_speakers };
    job.audio_file = "audio.wav";
    job.created_at = now_ms;
    job.updated_at = now_ms;
    job.ws_request_id = request_id;
    auto published = write_job_json(jobs_dir, job);
    if (!published)
        return std::unexpected(std::move(published).error());
    return job_id;
}

void handle_realtime_message(RealtimeSessionTable& table, std::filesystem::path const& jobs_dir,
    common::json::Value const& message, RealtimeServices const& services)
{
    if (!message.is_object())
        return;
    auto const type = message.find("type");
    auto const request = message.find("request_id");
    if (type == message.end() || !type->is_string() || request == message.end() || !request->is_string())
        return;
    auto const& kind = type->get_ref<std::string const&>();
    auto const& request_id = request->get_ref<std::string const&>();

    if (kind == "transcription_session.update") {
        apply_update(table, request_id, message, services);
    } else if (kind == "input_audio_buffer.append") {
        apply_append(table, request_id, message, services);
    } else if (kind == "input_audio_buffer.commit") {
        // A commit ends the session whatever follows: with no audio nothing is written, and after
        // a failed write the audio is not put back in the table.
        auto session = take_session(table, request_id, services.clock->steady_now(), services.limits);
        if (!session || session->audio.empty())
            return;
        auto const now = services.clock->now_unix_ms();
        // Job times come from the wall clock, idleness from the steady one. A time before 1970
        // becomes 0, as the cast would turn a negative value into a huge one.
        auto written = write_session_wav(jobs_dir, request_id, *session, now < 0 ? 0 : static_cast<std::uint64_t>(now));
        if (!written)
            ZARN_LOG_WARN(services.logger("zarn_edge_stt::session"), "transcribe: commit {} failed: {}", request_id,
                written.error());
    } else if (kind == "input_audio_buffer.clear") {
        (void)take_session(table, request_id, std::nullopt, services.limits);
    }
}

}
