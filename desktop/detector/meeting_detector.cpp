/*
 * Runs meeting detection on background threads and answers the web interface's commands. The
 * watcher polls the microphone and sends changes into channel_; the engine thread takes them out
 * and drives DetectorEngine. A diagnostics thread is added only if the debug switch is on when
 * start() runs. stop() wakes the sleeping threads through stop_changed_ and the engine through
 * channel_, then joins them. Snapshot and other-input queries go straight to the probes and do not
 * read the engine's state.
 */
#include "desktop/detector/meeting_detector.h"

#include <pthread.h>

#include <system_error>

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/json/json_value.h"
#include "common/try.h"
#include "desktop/detector/diagnostics.h"
#include "desktop/detector/window_scan.h"
#include "desktop/dispatcher/command_bodies.h"
#include "platform/audio/microphone_use.h"
#include "platform/windows/window_list.h"

namespace zarn::desktop::detector {

MeetingDetector::MeetingDetector(MeetingDetectorSettings settings)
    : settings_(std::move(settings))
{
    // A copy, so settings_.hooks stays as given; a scan_meeting_windows or debug_log the caller
    // put there is replaced in the engine's set.
    EngineHooks hooks = settings_.hooks;
    std::weak_ptr<platform::windows::WindowList> windows = settings_.windows;
    hooks.scan_meeting_windows = [windows]() -> std::optional<MeetingWindow> {
        auto shared = windows.lock();
        return shared ? scan_meeting_windows(*shared) : std::nullopt;
    };
    hooks.debug_log = settings_.debug_log;
    engine_ = std::make_unique<DetectorEngine>(std::move(hooks), settings_.clock, settings_.timings);
}

MeetingDetector::~MeetingDetector()
{
    // The threads use this object's members, so they must end before the members are destroyed;
    // destroying a joinable std::thread would also terminate the program.
    stop();
}

std::expected<void, std::string> MeetingDetector::start()
{
    {
        std::lock_guard lock(stop_mutex_);
        if (started_ || stopping_)
            return {};
        started_ = true;
    }
    try {
        engine_thread_ = std::thread([this] { run_detector_engine(*engine_, channel_, *settings_.clock); });
    } catch (std::system_error const& failure) {
        // Without an engine nothing can be detected; the commands still answer from the probes.
        channel_.close();
        return std::unexpected(std::string("spawn detector engine: ") + failure.what());
    }
    if (settings_.debug_enabled && settings_.debug_enabled()) {
        try {
            diagnostics_thread_ = std::thread([this] { run_diagnostics(); });
        } catch (std::system_error const&) {
            // Diagnostics are an aid only; detection goes on without them.
        }
    }
    try {
        watcher_thread_ = std::thread([this] { watch_mic_activity(); });
    } catch (std::system_error const& failure) {
        // Closing the channel makes the engine thread, already running by now, return; it stays
        // joinable until stop() joins it.
        channel_.close();
        return std::unexpected(std::string("spawn mic watcher: ") + failure.what());
    }
    // Linux allows thread names of at most 15 characters plus the terminator; this one has 14, and
    // a longer one would be refused.
    pthread_setname_np(watcher_thread_.native_handle(), "zarn-mic-watch");
    return {};
}

void MeetingDetector::stop()
{
    {
        std::lock_guard lock(stop_mutex_);
        // Set under the mutex so that a thread between testing stopping_ and falling asleep cannot
        // miss the notification.
        stopping_ = true;
    }
    stop_changed_.notify_all();
    channel_.close();
    // A joined thread is no longer joinable, so a later call passes over it. The id check keeps a
    // thread from waiting for itself.
    for (auto* thread : { &watcher_thread_, &diagnostics_thread_, &engine_thread_ })
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id())
            thread->join();
}

bool MeetingDetector::sleep_unless_stopped(std::chrono::milliseconds interval)
{
    std::unique_lock lock(stop_mutex_);
    // wait_for returns the predicate's result, true when stopping, and at once if stopping_ was
    // set beforehand. It is negated so that true means the full interval went by.
    return !stop_changed_.wait_for(lock, interval, [this] { return stopping_; });
}

void MeetingDetector::watch_mic_activity()
{
    // The start-up seed, so that a meeting that runs already is picked up. It is taken here rather
    // than in start(): the first poll connects to the sound server, and the UI thread that starts
    // the detector must not wait for that while the first page loads.
    if (settings_.microphone->poll().any) {
        debug_log("start: mic already active → seeding initial mic-on");
        // send() fails only on a closed channel, and then there is no engine left to watch for.
        if (!channel_.send(true))
            return;
    }
    bool previous = false;
    for (;;) {
        bool const any = settings_.microphone->poll().any;
        if (any != previous) {
            if (!channel_.send(any))
                return;
            previous = any;
        }
        if (!sleep_unless_stopped(settings_.timings.microphone_poll_interval))
            return;
    }
}

void MeetingDetector::run_diagnostics()
{
    // Local to this thread, so its pass counter and once-only flag need no lock. The first pass
    // follows the banner without a wait.
    DetectorDiagnostics diagnostics(
        *settings_.microphone, *settings_.windows, [this](std::string_view message) { debug_log(message); });
    diagnostics.write_banner();
    do
        diagnostics.pass();
    while (sleep_unless_stopped(settings_.timings.diagnostics_interval));
}

MeetingEvent MeetingDetector::snapshot() const
{
    return take_detector_snapshot(*settings_.microphone, *settings_.windows);
}

bool MeetingDetector::other_input_active() const
{
    // Called from the blocking pool, so it can overlap with polls by the watcher and the
    // diagnostics thread.
    return settings_.microphone->poll().other;
}

void MeetingDetector::debug_log(std::string_view message) const
{
    if (settings_.debug_log)
        settings_.debug_log(message);
}

namespace {

// The two probes ask the sound server and the X server; a stuck server must not hold up the UI
// thread, so these commands run their probes on the blocking pool.
template <typename Probe>
boost::asio::awaitable<CommandResult> probe_off_the_ui_thread(
    CommandRequest request, std::string_view step, Probe probe)
{
    // `step` is only a view and is read after the suspension, so its characters must outlive the
    // coroutine; the callers pass literals. `request` is taken by value and lives in the
    // coroutine's frame.
    auto probed = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(probe));
    if (!probed)
        co_return std::unexpected(common::task_failure_text(step, common::TaskFailureWording::Failed, probed.error()));
    co_return std::move(*probed);
}

}

std::expected<void, std::string> register_detector_commands(
    CommandBodies& bodies, std::shared_ptr<MeetingDetector const> detector)
{
    // The bodies share ownership, so the detector lives at least as long as they do. The prefix
    // tells the page's lines from the detector's own.
    TRY(bodies.set_sync("detector_log", [detector](CommandRequest& request) -> CommandResult {
        detector->debug_log("[js] " + request.args.get<std::string>("msg"));
        return common::json::Value(nullptr);
    }));
    TRY(bodies.set_async("detector_snapshot", [detector](CommandRequest request) {
        // The probe gets its own shared_ptr because it runs later on a pool thread and must not
        // depend on this lambda still existing.
        auto probe = [detector] { return serialize_meeting_event(detector->snapshot()); };
        return probe_off_the_ui_thread(std::move(request), "detector snapshot", std::move(probe));
    }));
    TRY(bodies.set_async("detector_other_input_active", [detector](CommandRequest request) {
        auto probe = [detector] { return common::json::Value(detector->other_input_active()); };
        return probe_off_the_ui_thread(std::move(request), "detector microphone check", std::move(probe));
    }));
    return {};
}

}
