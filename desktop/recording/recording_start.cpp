/*
 * Starts a recording: picks a folder and an unused session id, brings up the system-audio thread
 * and then the microphone thread, writes the crash marker and stores the session. The recording
 * state lock is held from the check for a running session to the return, so two starts cannot
 * overlap. Failure of system audio or of the marker only costs that feature, while a microphone
 * failure undoes the system-audio capture and ends the start with an error. Each thread reports
 * through a readiness channel, and a channel that closes without a message means that its thread
 * gave up.
 */
#include "desktop/recording/recording_start.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/json/json_value.h"
#include "common/logging/logging.h"
#include "common/time/clock.h"
#include "desktop/recording/recording_marker.h"
#include "desktop/upload/upload_queue.h"

namespace zarn::desktop::recording {

namespace {

common::logging::Logger& recording_log()
{
    return common::logging::logger("zarn_desktop_lib::recording");
}

common::logging::Logger& system_capture_log()
{
    return common::logging::logger("zarn_desktop_lib::recording::system_capture");
}

// An empty output_dir counts as none given. A failing Documents lookup is not reported; it only
// leads to the local data folder, whose error is the one the caller sees. The result need not
// exist yet, since start_recording creates it.
std::expected<std::filesystem::path, std::string> choose_folder(
    RecordingFolders const& folders, std::optional<std::string> const& output_dir)
{
    if (output_dir && !output_dir->empty())
        return std::filesystem::path(*output_dir);
    std::expected<std::filesystem::path, std::string> documents
        = folders.documents_dir ? folders.documents_dir() : std::unexpected(std::string("documents folder unknown"));
    if (documents)
        return *documents / folders.product_short_name;
    std::expected<std::filesystem::path, std::string> local
        = folders.local_data_dir ? folders.local_data_dir() : std::unexpected(std::string("local data folder unknown"));
    if (!local)
        return std::unexpected(fmt::format("app local data dir: {}", local.error()));
    return *local / "recordings";
}

// Stops and joins the system-audio thread (its result discarded) and deletes its file.
void abort_system_audio(std::optional<SystemAudioCapture>& capture, std::filesystem::path const& sys_wav_path)
{
    // The join comes before the removal because the running thread may still be using the file.
    // Without a capture the removal is still tried, and a file that does not exist is no problem.
    if (capture) {
        (void)capture->join();
        capture.reset();
    }
    std::error_code ignored;
    std::filesystem::remove(sys_wav_path, ignored);
}

// Starts the "zarn-sys-audio" thread and waits for its readiness; nullopt with a logged warning when
// the recording has to go on without system audio.
std::optional<SystemAudioCapture> start_system_audio(
    CaptureBodies const& bodies, std::filesystem::path const& sys_wav_path)
{
    auto readiness = make_recorder_channel<SystemAudioReadiness>();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<SystemAudioCapture::Outcome>();
    // The sender moves to the thread's side, so that the channel closes when the body drops it and
    // the wait below cannot hang on a sender kept here.
    SystemAudioInputs inputs { std::move(readiness.sender), sys_wav_path, stop_flag };

    std::string cause;
    std::thread thread;
    try {
        // The outcome is shared between the thread and the SystemAudioCapture, so the slot exists
        // for as long as either needs it. The lambda is mutable because the inputs are moved out
        // of it into the body.
        thread = std::thread([body = bodies.system_audio, inputs = std::move(inputs), outcome]() mutable {
            try {
                outcome->result = body(std::move(inputs));
            } catch (...) {
                // Leaves no result: the join reports "system-audio thread panicked".
            }
        });
    } catch (std::system_error const& failure) {
        cause = fmt::format("spawn system-audio thread: {}", common::system_error_text(failure.code().value()));
    }

    // Not joinable means that the thread could not be created; the cause is already set and there
    // is no message to wait for.
    if (thread.joinable()) {
        std::optional<SystemAudioReadiness> ready = readiness.receiver.receive();
        // The first test asks whether a message came at all, the second whether it reports
        // success.
        if (ready && *ready)
            return SystemAudioCapture(std::move(stop_flag), std::move(thread), std::move(outcome));
        if (ready) {
            // The stop flag is not set here, so this wait relies on the body returning once it has
            // reported an error.
            thread.join();
            cause = ready->error();
        } else {
            // A std::thread destroyed while joinable ends the process, so it has to be detached or
            // joined on every path.
            thread.detach();
            cause = "system-audio thread exited during init";
        }
    }
    ZARN_LOG_WARN(system_capture_log(), "system audio unavailable, recording mic-only: {}", cause);
    return std::nullopt;
}

// Writes the recording's marker; nullopt, with a warning, when it cannot be written (the recording
// goes on, it only loses its protection against a crash).
std::optional<std::filesystem::path> write_marker(
    std::expected<std::filesystem::path, std::string> const& local_data_dir, RecordingMarker const& marker)
{
    // An unknown folder and a failed write end up in the same expected, so the one warning below
    // covers both.
    std::expected<std::filesystem::path, std::string> written = local_data_dir
        ? write_recording_marker(*local_data_dir, marker)
        : std::unexpected(fmt::format("app local data dir: {}", local_data_dir.error()));
    if (written)
        return std::move(*written);
    ZARN_LOG_WARN(recording_log(), "recording marker not written, a crash would lose session={}: {}", marker.session_id,
        written.error());
    return std::nullopt;
}

}

common::json::Value serialize_recording_started(RecordingStarted const& started)
{
    common::json::Value out = common::json::Value::object();
    out["session_id"] = started.session_id;
    out["wav_path"] = started.wav_path;
    out["sample_rate"] = started.sample_rate;
    out["channels"] = started.channels;
    return out;
}

std::string session_id_for_time(std::int64_t unix_ms)
{
    // Rounds down to whole seconds before 1970 too, where plain division would round towards zero:
    // -1 ms gives (-1 - 999) / 1000 = -1, not 0, and -1000 ms gives -1999 / 1000 = -1.
    std::time_t const seconds = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local);
    return fmt::format("rec-{}", stamp);
}

RecordingFileNames choose_recording_file_names(
    std::filesystem::path const& folder, std::int64_t unix_ms, std::function<bool(std::string const&)> const& is_taken)
{
    // Each round moves the stamp one second ahead until the id and all three file names are free:
    // if the id ending in T101530 is taken, T101531 is tried next. The id may therefore lie ahead
    // of the real start time. There is no upper limit on the rounds.
    for (std::int64_t step = 0;; ++step) {
        RecordingFileNames names;
        names.session_id = session_id_for_time(unix_ms + step * 1000);
        names.wav_path = folder / fmt::format("{}.wav", names.session_id);
        names.mic_wav_path = folder / fmt::format("{}.mic.wav", names.session_id);
        names.sys_wav_path = folder / fmt::format("{}.sys.wav", names.session_id);
        std::error_code ignored;
        // An empty is_taken is allowed and leaves only the file checks. The capture files are
        // checked as well as the final one, because an interrupted recording may have left only
        // those.
        bool const is_free = !(is_taken && is_taken(names.session_id))
            && !std::filesystem::exists(names.wav_path, ignored)
            && !std::filesystem::exists(names.mic_wav_path, ignored)
            && !std::filesystem::exists(names.sys_wav_path, ignored);
        if (is_free)
            return names;
    }
}

std::expected<RecordingStarted, std::string> start_recording(
    RecordingContext const& context, RecordingStartRequest request)
{
    RecordingStore& store = *context.store;
    RecordingServices const& services = context.services;

    // The blocked reason is read before the recording state lock, never under it.
    if (std::optional<std::string> reason = recording_blocked_reason(store))
        return std::unexpected(std::move(*reason));

    // Everything below runs under this guard, including both readiness waits, so callers of
    // is_recording_active block until the start has succeeded or failed.
    RecordingStateGuard guard = lock_recording_state(store);
    if (guard.is_poisoned())
        return std::unexpected(std::string(poisoned_lock_error));
    if (guard->has_value())
        return std::unexpected("a recording is already in progress");

    // Cleared before any capture thread exists, so the new capture starts unmuted.
    store.mic_muted->reset();
    store.system_muted->reset();
    {
        // Each list has its own block, so its lock is released before the next one is taken. A
        // poisoned list is left as it is and does not stop the start.
        auto screenshots = store.screenshots.lock();
        if (!screenshots.is_poisoned())
            screenshots->clear();
    }
    {
        auto notes = store.notes.lock();
        if (!notes.is_poisoned())
            notes->clear();
    }

    auto folder = choose_folder(services.folders, request.output_dir);
    if (!folder)
        return std::unexpected(std::move(folder).error());
    std::error_code created;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(*folder, created);
    if (created)
        return std::unexpected(fmt::format("create recordings dir: {}", common::system_error_text(created.value())));

    // The marker's folder; without it the recording runs unprotected against a crash.
    std::expected<std::filesystem::path, std::string> local_data_dir = services.folders.local_data_dir
        ? services.folders.local_data_dir()
        : std::unexpected(std::string("local data folder unknown"));

    std::int64_t const now_ms = services.clock->now_unix_ms();
    // An id is taken when this process handed it out, when the upload queue holds it (the local
    // clock may repeat a stamp after a restart: the clock set back, the autumn change), or when an
    // interrupted recording's marker still carries it.
    auto is_taken = [&store, &services, &local_data_dir](std::string const& id) {
        // Reading this list needs the recording state lock, which start_recording holds while the
        // lambda runs.
        if (std::ranges::find(store.issued_session_ids, id) != store.issued_session_ids.end())
            return true;
        if (services.upload_queue && upload_queue_has_entry(*services.upload_queue, id))
            return true;
        std::error_code ignored;
        return local_data_dir && std::filesystem::exists(recording_marker_path(*local_data_dir, id), ignored);
    };
    RecordingFileNames names = choose_recording_file_names(*folder, now_ms, is_taken);
    // Recorded before a thread starts or the marker is written, so recovery, which lists markers
    // under the same lock, can tell this one as its own process's. A start that fails later still
    // uses up its id.
    store.issued_session_ids.push_back(names.session_id);

    // Comes first because its outcome decides between stereo and microphone-only; nullopt is a
    // normal result here, not an error.
    std::optional<SystemAudioCapture> system_audio = start_system_audio(services.capture, names.sys_wav_path);
    ZARN_LOG_INFO(recording_log(), "recording start: session={} system-audio={}", names.session_id,
        system_audio ? "on (stereo)" : "off (mic-only)");

    // The two channels run in opposite directions: readiness comes back from the recorder, stop
    // requests go to it. On an early return the stop sender is destroyed, which tells a recorder
    // that is still running to close its file and end.
    auto readiness = make_recorder_channel<MicReadiness>();
    auto stop = make_recorder_channel<MicStopRequest>();
    MicRecorderInputs inputs { std::move(readiness.sender), std::move(stop.receiver), names.mic_wav_path,
        request.input_device };
    try {
        // Detached: the recorder ends by itself after its stop reply (or when the stop sender goes).
        std::thread([body = services.capture.microphone, inputs = std::move(inputs)]() mutable {
            try {
                body(std::move(inputs));
            } catch (...) {
                // The channels close with `inputs`; the waiting side reports it.
            }
        }).detach();
    } catch (std::system_error const& failure) {
        // The system-audio thread may already be running by now, so each failure from here to the
        // microphone's readiness has to stop it and delete its file.
        abort_system_audio(system_audio, names.sys_wav_path);
        return std::unexpected(
            fmt::format("spawn microphone recorder thread: {}", common::system_error_text(failure.code().value())));
    }

    std::optional<MicReadiness> mic_ready = readiness.receiver.receive();
    // No message at all: the recorder dropped its sender, for example because its body threw.
    if (!mic_ready) {
        abort_system_audio(system_audio, names.sys_wav_path);
        return std::unexpected("recorder thread aborted before reporting readiness");
    }
    if (!*mic_ready) {
        abort_system_audio(system_audio, names.sys_wav_path);
        return std::unexpected(std::move(mic_ready->error()));
    }
    // The first dereference opens the optional, the second the expected inside it, which holds the
    // sample rate.
    std::uint32_t const sample_rate = **mic_ready;

    // The clock is read again because the readiness waits take time: an id stamped 10:15:30 can
    // belong to a recording that started at 10:15:32.
    std::int64_t const started_ms = services.clock->now_unix_ms();
    DetectedMeeting meeting = services.take_detector_snapshot ? services.take_detector_snapshot() : DetectedMeeting {};

    // Converting a negative clock value to unsigned would wrap to a huge number, so anything below
    // zero becomes 0.
    std::uint64_t const started_at_ms = started_ms > 0 ? static_cast<std::uint64_t>(started_ms) : 0;
    // Written only once the microphone is ready, so a failed start leaves no marker behind. The
    // names, meeting and title are copied here because the session below still needs them.
    std::optional<std::filesystem::path> marker_path = write_marker(local_data_dir,
        RecordingMarker {
            .session_id = names.session_id,
            .started_at_ms = started_at_ms,
            .wav_path = names.wav_path,
            .mic_wav_path = names.mic_wav_path,
            .sys_wav_path = names.sys_wav_path,
            .has_system_audio = system_audio.has_value(),
            .detected_platform = meeting.platform,
            .detected_title = meeting.title,
            .explicit_title = request.title,
        });

    // Built before the session, whose construction moves the names and the system-audio capture
    // away.
    RecordingStarted started {
        .session_id = names.session_id,
        .wav_path = common::files::path_text(names.wav_path),
        .sample_rate = sample_rate,
        .channels = static_cast<std::uint16_t>(system_audio ? 2 : 1),
    };
    // From here the session owns the stop sender and the system-audio thread, so both live until
    // the session is taken out or destroyed.
    guard->emplace(RecordingSession {
        .session_id = std::move(names.session_id),
        .started_at_ms = started_at_ms,
        .wav_path = std::move(names.wav_path),
        .mic_wav_path = std::move(names.mic_wav_path),
        .sys_wav_path = std::move(names.sys_wav_path),
        .detected_platform = std::move(meeting.platform),
        .detected_title = std::move(meeting.title),
        .explicit_title = std::move(request.title),
        .stop_sender = std::move(stop.sender),
        .system_audio = std::move(system_audio),
        .marker_path = std::move(marker_path),
    });

    // Posts only: the lock is still held, and the UI thread's commands take it.
    if (services.ui.on_recording_started)
        services.ui.on_recording_started();
    // The state is copied out of the session now, so the event shows this recording even if it has
    // been stopped by the time the UI thread sends it.
    post_recording_state(services, recording_state_of_session(**guard));
    return started;
}

}
