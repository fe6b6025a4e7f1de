/*
 * Owns the system-audio thread through SystemAudioCapture and gives short, locked access to the
 * shared recording state.
 */
#include "desktop/recording/recording_session.h"

#include "common/files/path_text.h"

namespace zarn::desktop::recording {

SystemAudioCapture::SystemAudioCapture(
    std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread, std::shared_ptr<Outcome> outcome)
    : stop_flag_(std::move(stop_flag))
    , thread_(std::move(thread))
    , outcome_(std::move(outcome))
{
}

SystemAudioCapture& SystemAudioCapture::operator=(SystemAudioCapture&& other) noexcept
{
    if (this != &other) {
        // Assigning over a std::thread that is still joinable would end the process, so the
        // capture held so far is stopped and joined first.
        if (thread_.joinable())
            (void)join();
        stop_flag_ = std::move(other.stop_flag_);
        thread_ = std::move(other.thread_);
        outcome_ = std::move(other.outcome_);
    }
    return *this;
}

SystemAudioCapture::~SystemAudioCapture()
{
    // After a move the source's thread is no longer joinable, so destroying it does nothing here.
    if (thread_.joinable())
        (void)join();
}

std::expected<void, std::string> SystemAudioCapture::join()
{
    // The flag has to be set before the wait, since the thread captures until it is told to stop.
    if (stop_flag_)
        stop_flag_->store(true);
    if (thread_.joinable())
        thread_.join();
    // The thread's end has been waited for, so the result can be read without a lock. A later call
    // skips the wait and returns the same stored result.
    if (!outcome_ || !outcome_->result)
        return std::unexpected("system-audio thread panicked");
    return *outcome_->result;
}

RecordingStateGuard lock_recording_state(RecordingStore& store)
{
    return store.session.lock();
}

RecordingState recording_state_of_session(RecordingSession const& session)
{
    return RecordingState {
        .active = true,
        .phase = RecordingPhase::Recording,
        .started_at_ms = session.started_at_ms,
        .session_id = session.session_id,
        .wav_path = common::files::path_text(session.wav_path),
        .detected_platform = session.detected_platform,
        .detected_title = session.detected_title,
    };
}

std::optional<std::string> recording_blocked_reason(RecordingStore& store)
{
    auto guard = store.blocked_reason.lock();
    return *guard;
}

bool is_recording_active(RecordingStore& store)
{
    auto guard = store.session.lock();
    return guard->has_value();
}

}
