// Our side of audio_capture_bench's runs against a real sound server, as a whole process: records
// the system audio (the default output's monitor) or the microphone (the default source) of SERVER
// into OUTPUT through the recording's own capture code, until SIGINT or SIGTERM, as parecord does.
//
//     audio_capture_worker system|microphone SERVER OUTPUT
#include "desktop/recording/microphone_recorder.h"
#include "desktop/recording/system_audio_capture.h"
#include "platform/audio/pulse_capture_facility.h"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <string_view>
#include <thread>

namespace {

using namespace zarn::desktop::recording;

// Blocks until SIGINT or SIGTERM, which every thread of the process has blocked.
void wait_for_interrupt(sigset_t const& signals)
{
    int signal = 0;
    sigwait(&signals, &signal);
}

int record_system_audio(
    std::shared_ptr<zarn::platform::audio::CaptureFacility> facility, char const* output, sigset_t const& signals)
{
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto ready = make_recorder_channel<SystemAudioReadiness>();
    SystemAudioInputs inputs { std::move(ready.sender), output, stop_flag };
    SystemAudioContext context { std::move(facility), nullptr, SystemAudioTimings {} };
    std::expected<void, std::string> outcome;
    std::thread thread([context, inputs = std::move(inputs), &outcome]() mutable {
        outcome = system_audio_thread_main(context, std::move(inputs));
    });
    auto started = ready.receiver.receive();
    if (started && *started)
        wait_for_interrupt(signals);
    stop_flag->store(true);
    thread.join();
    if (!outcome) {
        std::cerr << "audio_capture_worker: " << outcome.error() << "\n";
        return 1;
    }
    return 0;
}

int record_microphone(
    std::shared_ptr<zarn::platform::audio::CaptureFacility> facility, char const* output, sigset_t const& signals)
{
    auto ready = make_recorder_channel<MicReadiness>();
    auto stop = make_recorder_channel<MicStopRequest>();
    MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), output, {} };
    std::thread thread([context = MicRecorderContext { std::move(facility), nullptr },
                           inputs = std::move(inputs)]() mutable { run_mic_recorder(context, std::move(inputs)); });
    auto started = ready.receiver.receive();
    if (!started || !*started) {
        thread.join();
        std::cerr << "audio_capture_worker: " << (started ? started->error() : "no readiness") << "\n";
        return 1;
    }
    wait_for_interrupt(signals);
    auto reply = make_recorder_channel<MicStopReply>();
    stop.sender.send(std::move(reply.sender));
    auto done = reply.receiver.receive();
    thread.join();
    if (!done || !*done) {
        std::cerr << "audio_capture_worker: " << (done ? done->error() : "no stop reply") << "\n";
        return 1;
    }
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc != 4 || (std::string_view(argv[1]) != "system" && std::string_view(argv[1]) != "microphone")) {
        std::cerr << "usage: audio_capture_worker system|microphone SERVER OUTPUT\n";
        return 2;
    }
    // Blocked before any thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto facility = zarn::platform::audio::make_pulse_capture_facility({}, argv[2]);
    if (std::string_view(argv[1]) == "system")
        return record_system_audio(std::move(facility), argv[3], signals);
    return record_microphone(std::move(facility), argv[3], signals);
}
