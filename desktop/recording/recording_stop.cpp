/*
 * Ends a running recording and turns its capture files into one WAV file in the upload queue.
 * stop_recording moves the session out of the shared store under the lock and works on it without
 * the lock from there: it asks the recorder to stop, waits for the duration it reports, and has
 * the files merged or renamed. finalize_recording then hands the result to the queue. The order
 * matters, because the files can be combined only after the recorder's reply and the join of the
 * system-audio thread.
 */
#include "desktop/recording/recording_stop.h"

#include <system_error>

#include <fmt/core.h>

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/json/json_value.h"
#include "common/logging/logging.h"
#include "desktop/recording/stereo_merge.h"
#include "desktop/upload/upload_queue.h"
#include "platform/shell/shell.h"

namespace zarn::desktop::recording {

namespace {

common::logging::Logger& recording_log()
{
    return common::logging::logger("zarn_desktop_lib::recording");
}

common::logging::Logger& finalize_log()
{
    return common::logging::logger("zarn_desktop_lib::recording::finalize");
}

void remove_ignoring_errors(std::filesystem::path const& path)
{
    // With the error code a failed delete does not throw, so a leftover file cannot turn a
    // finished stop into a failure.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The final file from the capture files, once the recorder has replied: its size in bytes.
std::expected<std::uint64_t, std::string> produce_final_file(RecordingSession& session)
{
    // Discard holds both for a session without a capture thread and for one whose capture failed;
    // only a join without error switches to Merge.
    SystemAudioFile use = SystemAudioFile::Discard;
    if (session.system_audio) {
        // The join has to precede the merge, because the capture thread completes its WAV header
        // as its last step. The reset after it keeps a later fail() from joining a second time.
        std::expected<void, std::string> captured = session.system_audio->join();
        session.system_audio.reset();
        if (captured)
            use = SystemAudioFile::Merge;
        else
            ZARN_LOG_WARN(
                recording_log(), "system-audio capture failed: {}; falling back to mic only", captured.error());
    }
    return produce_final_wav(session.mic_wav_path, session.sys_wav_path, session.wav_path, use);
}

}

common::json::Value serialize_recording_stopped(RecordingStopped const& stopped)
{
    common::json::Value out = common::json::Value::object();
    out["session_id"] = stopped.session_id;
    out["wav_path"] = stopped.wav_path;
    out["duration_secs"] = stopped.duration_secs;
    out["bytes"] = stopped.bytes;
    return out;
}

std::expected<RecordingStopped, std::string> stop_recording(RecordingContext const& context)
{
    RecordingServices const& services = context.services;

    RecordingSession session;
    {
        RecordingStateGuard guard = lock_recording_state(*context.store);
        if (guard.is_poisoned())
            return std::unexpected(std::string(poisoned_lock_error));
        if (!guard->has_value())
            return std::unexpected("no recording in progress");
        session = std::move(**guard);
        // Moving the session out leaves the optional engaged, so without this reset a second stop
        // would find an emptied session instead of reporting that nothing is recording.
        guard->reset();
    }

    if (services.append_detector_debug_log)
        services.append_detector_debug_log(fmt::format("recording stop() session={}", session.session_id));

    RecordingState finalizing = recording_state_of_session(session);
    finalizing.active = false;
    finalizing.phase = RecordingPhase::Finalizing;
    post_recording_state(services, std::move(finalizing));

    // For failures after the session was taken: nobody else can reach it now, so the capture
    // thread must be joined here unless produce_final_file already did. The marker is left in
    // place.
    auto fail = [&](std::string failure) -> std::expected<RecordingStopped, std::string> {
        if (session.system_audio) {
            (void)session.system_audio->join();
            session.system_audio.reset();
        }
        post_reset_recording_ui(services);
        session.stop_sender.close();
        return std::unexpected(std::move(failure));
    };

    // The stop request is itself the sender on which the recorder answers. The result has two
    // layers: an empty optional means the channel ended without an answer, an error inside it is
    // the recorder's own, and a reply of 12.5 means 12.5 seconds.
    auto reply = make_recorder_channel<MicStopReply>();
    if (!session.stop_sender.send(std::move(reply.sender)))
        return fail("recorder thread is no longer listening");
    std::optional<MicStopReply> stopped = reply.receiver.receive();
    if (!stopped)
        return fail("recorder thread dropped the reply channel");
    if (!*stopped)
        return fail(std::move(stopped->error()));
    double const duration_secs = **stopped;

    auto bytes = produce_final_file(session);
    if (!bytes)
        return fail(std::move(bytes).error());

    std::string wav_path = common::files::path_text(session.wav_path);
    // A failed enqueue does not fail the stop: the caller still gets the finished file, and the
    // failure only decides whether the marker stays.
    std::expected<void, std::string> queued
        = finalize_recording(services, session.session_id, wav_path, session.started_at_ms, duration_secs, *bytes,
            session.detected_platform, session.detected_title, session.explicit_title);
    // Once queued, the recording no longer needs its marker. A recording that is not in the queue
    // keeps it, so that the next start-up queues it after all.
    if (queued && session.marker_path)
        remove_ignoring_errors(*session.marker_path);

    post_reset_recording_ui(services);
    session.stop_sender.close();
    return RecordingStopped {
        .session_id = session.session_id,
        .wav_path = std::move(wav_path),
        .duration_secs = duration_secs,
        .bytes = *bytes,
    };
}

std::expected<std::uint64_t, std::string> produce_final_wav(std::filesystem::path const& mic_wav_path,
    std::filesystem::path const& sys_wav_path, std::filesystem::path const& wav_path, SystemAudioFile system_audio)
{
    if (system_audio == SystemAudioFile::Merge) {
        auto bytes = merge_stereo_wav(mic_wav_path, sys_wav_path, wav_path);
        if (!bytes)
            return std::unexpected(std::move(bytes).error());
        // The inputs go only after the merge has succeeded, as they are the only source for
        // another try.
        remove_ignoring_errors(mic_wav_path);
        remove_ignoring_errors(sys_wav_path);
        return *bytes;
    }

    std::error_code renamed;
    std::filesystem::rename(mic_wav_path, wav_path, renamed);
    if (renamed)
        return std::unexpected(fmt::format("rename mic → final: {}", common::system_error_text(renamed.value())));
    // It exists when the system-audio capture failed at the start or later.
    if (system_audio == SystemAudioFile::Discard)
        remove_ignoring_errors(sys_wav_path);
    std::error_code unreadable;
    std::uintmax_t const size = std::filesystem::file_size(wav_path, unreadable);
    // An unreadable size counts as 0 and not as an error, since the microphone file already has
    // its final name and the recording can still be queued.
    return unreadable ? 0 : static_cast<std::uint64_t>(size);
}

std::expected<void, std::string> finalize_recording(RecordingServices const& services, std::string session_id,
    std::string wav_path, std::uint64_t started_at_ms, double duration_secs, std::uint64_t bytes,
    std::optional<std::string> detected_platform, std::optional<std::string> detected_title,
    std::optional<std::string> explicit_title)
{
    UploadEntry entry = new_upload_entry(std::move(session_id), std::move(wav_path), started_at_ms, duration_secs,
        bytes, std::move(detected_platform), std::move(detected_title), std::move(explicit_title));
    // A null queue becomes an ordinary error, so it takes the same path through the log and back
    // to the caller.
    std::expected<void, std::string> added = services.upload_queue
        ? enqueue_upload(*services.upload_queue, std::move(entry))
        : std::unexpected(std::string("upload_queue not initialised"));
    if (!added)
        ZARN_LOG_ERROR(finalize_log(), "upload_queue enqueue failed: {}", added.error());

    if (services.shell != nullptr) {
        // The posted task may run after this call has returned, so it captures the pointer by
        // value and not the services reference; the shell must outlive the task.
        platform::shell::Shell* shell = services.shell;
        shell->post([shell] { emit_upload_queue_changed(*shell); });
    }
    return added;
}

}
