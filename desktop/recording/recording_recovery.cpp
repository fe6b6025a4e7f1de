/*
 * Brings recordings left behind by a dead process into the upload queue. It lists the markers,
 * leaves out those of sessions started by this process, and for each remaining one repairs the WAV
 * files, produces the final file, queues it and only then removes the marker. Any failure before
 * that point leaves the marker on disk, so a later run can try again. The recording state lock
 * covers only the listing, not the slow file work.
 */
#include "desktop/recording/recording_recovery.h"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "common/files/path_text.h"
#include "common/logging/logging.h"
#include "desktop/recording/recording_marker.h"
#include "desktop/recording/recording_stop.h"
#include "desktop/recording/wav_file.h"
#include "desktop/upload/upload_queue.h"

namespace zarn::desktop::recording {

namespace {

using common::files::path_text;

common::logging::Logger& recovery_log()
{
    return common::logging::logger("zarn_desktop_lib::recording::recovery");
}

// A capture or final file as the recovery finds it, its sizes already repaired when usable.
struct FoundFile {
    enum class State { Usable, Missing, Unrepairable };
    // Missing is the default, so an empty FoundFile already describes an absent file.
    State state = State::Missing;
    // Why an unrepairable file cannot be used.
    std::string problem;
};

// Tells a file that is absent from one that cannot be used, because the caller treats them
// differently. A usable file may have been changed on disk: its header sizes are set to match the
// audio it holds.
FoundFile repair_found_file(std::filesystem::path const& path)
{
    std::error_code failure;
    // Only a definite absence counts as missing. When the check itself fails, for example on a
    // permission error, the repair is tried and supplies the error text.
    if (!std::filesystem::exists(path, failure) && !failure)
        return FoundFile {};
    auto repaired = repair_wav_sizes(path);
    if (!repaired)
        return FoundFile { FoundFile::State::Unrepairable, std::move(repaired).error() };
    if (repaired->rewritten)
        ZARN_LOG_INFO(recovery_log(), "recording recovery: {} holds {} bytes of audio; header sizes set",
            path_text(path), repaired->data_bytes);
    return FoundFile { FoundFile::State::Usable, {} };
}

// Seconds of audio in a WAV file; 0 when it cannot be read.
double wav_duration_secs(std::filesystem::path const& path)
{
    auto reader = WavReader::open(path);
    if (!reader || reader->format().sample_rate == 0)
        return 0.0;
    // The sample count covers all channels, so it is divided by them first: 2,880,000 samples in 2
    // channels are 1,440,000 frames, which at 48,000 Hz last 30 seconds.
    double const frames = static_cast<double>(reader->sample_count() / reader->format().channels);
    return frames / static_cast<double>(reader->format().sample_rate);
}

// The final file of an interrupted recording, made as the stop makes it: its size, or why not.
std::expected<std::uint64_t, std::string> produce_recovered_file(RecordingMarker const& marker)
{
    // The microphone file decides the route: unusable ends the recovery, missing means looking for
    // a finished final file, and usable means producing the final file again, even if one exists.
    FoundFile const mic = repair_found_file(marker.mic_wav_path);
    if (mic.state == FoundFile::State::Unrepairable)
        return std::unexpected(fmt::format("{}: {}", path_text(marker.mic_wav_path), mic.problem));

    if (mic.state == FoundFile::State::Missing) {
        // The stop had made the final file and removed the capture files when the process died.
        FoundFile const final_file = repair_found_file(marker.wav_path);
        if (final_file.state == FoundFile::State::Missing)
            return std::unexpected(
                fmt::format("neither {} nor {} exists", path_text(marker.mic_wav_path), path_text(marker.wav_path)));
        if (final_file.state == FoundFile::State::Unrepairable)
            return std::unexpected(fmt::format("{}: {}", path_text(marker.wav_path), final_file.problem));
        std::error_code unreadable;
        // A size that cannot be read becomes 0 and does not stop the recovery, since the file
        // itself was found usable.
        std::uintmax_t const size = std::filesystem::file_size(marker.wav_path, unreadable);
        return unreadable ? 0 : static_cast<std::uint64_t>(size);
    }

    FoundFile const sys = repair_found_file(marker.sys_wav_path);
    // Discard stands when the system-audio file is missing, or is usable but the marker says that
    // capture was not running. Merge needs both a usable file and a running capture; Keep is for a
    // file that cannot be repaired, so its data is not lost.
    SystemAudioFile use = SystemAudioFile::Discard;
    if (sys.state == FoundFile::State::Unrepairable) {
        ZARN_LOG_WARN(recovery_log(),
            "recording recovery: session={}: {} left as it is, recovering the microphone only: {}", marker.session_id,
            path_text(marker.sys_wav_path), sys.problem);
        use = SystemAudioFile::Keep;
    } else if (sys.state == FoundFile::State::Usable && marker.has_system_audio) {
        use = SystemAudioFile::Merge;
    }
    return produce_final_wav(marker.mic_wav_path, marker.sys_wav_path, marker.wav_path, use);
}

// A failed removal is only logged. The marker is then found again by a later run, where the queue
// check in recover_one recognizes the session and tries the removal once more.
void remove_marker(std::filesystem::path const& marker_path)
{
    std::error_code failure;
    std::filesystem::remove(marker_path, failure);
    if (failure)
        ZARN_LOG_WARN(recovery_log(), "recording recovery: remove {}: {}", path_text(marker_path), failure.message());
}

// Left means the marker stays on disk, either because it could not be read or because a later step
// failed.
enum class Recovered { Queued, AlreadyQueued, Left };

// The order matters: the marker goes last, so a crash at any earlier step leaves something to
// recover from.
Recovered recover_one(RecordingServices const& services, std::filesystem::path const& marker_path)
{
    auto marker = read_recording_marker(marker_path);
    if (!marker) {
        ZARN_LOG_ERROR(recovery_log(), "recording recovery: {}; marker left in place", marker.error());
        return Recovered::Left;
    }
    // Covers a process that died after queuing but before removing its marker. Without this check
    // the same session would be finalized a second time.
    if (upload_queue_has_entry(*services.upload_queue, marker->session_id)) {
        ZARN_LOG_INFO(recovery_log(), "recording recovery: session={} is queued already", marker->session_id);
        remove_marker(marker_path);
        return Recovered::AlreadyQueued;
    }

    auto bytes = produce_recovered_file(*marker);
    if (!bytes) {
        ZARN_LOG_ERROR(recovery_log(), "recording recovery: session={}: {}; files and marker left in place",
            marker->session_id, bytes.error());
        return Recovered::Left;
    }
    // Measured on the final file, so it must follow produce_recovered_file. An unreadable file
    // gives 0 and is still queued.
    double const duration_secs = wav_duration_secs(marker->wav_path);
    auto queued = finalize_recording(services, marker->session_id, path_text(marker->wav_path), marker->started_at_ms,
        duration_secs, *bytes, marker->detected_platform, marker->detected_title, marker->explicit_title);
    if (!queued)
        return Recovered::Left;
    ZARN_LOG_INFO(recovery_log(), "recording recovery: session={} queued ({:.1f} s, {} bytes)", marker->session_id,
        duration_secs, *bytes);
    remove_marker(marker_path);
    return Recovered::Queued;
}

}

// Returns the session ids grouped by what happened to them. When the folder, the queue or the
// listing is unavailable, the outcome is empty and the reason is only in the log.
RecoveryOutcome recover_interrupted_recordings(RecordingContext const& context)
{
    RecordingServices const& services = context.services;
    RecoveryOutcome outcome;
    // The folder callback may be unset; that case is turned into the same kind of error as a
    // failed lookup, so one check handles both.
    std::expected<std::filesystem::path, std::string> local_data_dir = services.folders.local_data_dir
        ? services.folders.local_data_dir()
        : std::unexpected(std::string("local data folder unknown"));
    if (!local_data_dir) {
        ZARN_LOG_ERROR(recovery_log(), "recording recovery: app local data dir: {}", local_data_dir.error());
        return outcome;
    }

    // Tested before any marker is touched: recover_one dereferences the queue pointer, and files
    // produced without a queue could not be handed on.
    if (!services.upload_queue || !services.upload_queue->is_installed()) {
        ZARN_LOG_ERROR(recovery_log(), "recording recovery: upload_queue not initialised; leftover recordings wait");
        return outcome;
    }

    std::vector<std::filesystem::path> markers;
    {
        // Under the lock: a start stores its id here before it writes its marker.
        RecordingStateGuard guard = lock_recording_state(*context.store);
        auto listed = list_recording_markers(*local_data_dir);
        if (!listed) {
            ZARN_LOG_ERROR(recovery_log(), "recording recovery: {}", listed.error());
            return outcome;
        }
        std::vector<std::string> const& ours = context.store->issued_session_ids;
        for (auto& marker : *listed) {
            // The stem of "abc.json" is "abc", the session id. An id issued by this process
            // belongs to a recording that may still be running, and its files must not be repaired
            // or merged underneath it.
            if (std::ranges::find(ours, marker.stem().string()) == ours.end())
                markers.push_back(std::move(marker));
        }
    }

    // The lock is released by now, so a new recording can start meanwhile; its marker is not in
    // this list, which was taken earlier.
    for (auto const& marker : markers) {
        // The id comes from the file name and not from the content, so a marker that cannot be
        // decoded can still be reported.
        std::string const id = marker.stem().string();
        switch (recover_one(services, marker)) {
        case Recovered::Queued:
            outcome.queued.push_back(id);
            break;
        case Recovered::AlreadyQueued:
            outcome.already_queued.push_back(id);
            break;
        case Recovered::Left:
            outcome.left.push_back(id);
            break;
        }
    }
    return outcome;
}

}
