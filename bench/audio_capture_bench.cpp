// CPU cost of the two capture paths of a recording, fed at full speed by the in-memory capture
// facility: the microphone recorder (48 kHz stereo f32 → mono 16 kHz, box averaging, WAV writer
// behind its 8 KiB buffer) and the system-audio capture (48 kHz stereo f32 from the output's
// loopback → mono 16 kHz, on its own thread), each alone and both together.
//
// One iteration is one recording: start, 10 s of audio in 10 ms buffers, stop (the system-audio
// thread drains everything before its join returns). The counter cpu_per_audio_s is the process's
// CPU time (all threads) per second of recorded audio, summed over both paths when both run; the
// real-time budget is 1.0, anything near 0.001 is negligible.
#include "desktop/recording/microphone_recorder.h"
#include "desktop/recording/system_audio_capture.h"
#include "platform/audio/capture_facility_fake.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace zarn::desktop::recording;
using namespace std::chrono_literals;
using zarn::platform::audio::CaptureDevice;
using zarn::platform::audio::FakeCaptureFacility;
using zarn::platform::audio::SampleFormat;

constexpr int seconds_per_recording = 10;
constexpr int buffers_per_second = 100;
constexpr int frames_per_buffer = 480;

double process_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<std::byte> stereo_tone_buffer()
{
    std::vector<float> samples;
    for (int i = 0; i < frames_per_buffer; ++i) {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
        samples.push_back(v);
        samples.push_back(-v);
    }
    return zarn::platform::audio::fake_bytes_f32(samples);
}

std::shared_ptr<FakeCaptureFacility> make_facility()
{
    auto fake = std::make_shared<FakeCaptureFacility>();
    fake->add_input_device({ .device = zarn::platform::audio::fake_capture_device("mic", "Mic"),
        .configs = { { 2, 48000, 48000, SampleFormat::F32 } } });
    fake->set_default_input("mic");
    CaptureDevice loopback = zarn::platform::audio::fake_capture_device("out.monitor", "Monitor");
    loopback.native_format = SampleFormat::F32;
    loopback.native_rate = 48000;
    loopback.native_channels = 2;
    fake->set_loopback({ .device = loopback });
    return fake;
}

void record(benchmark::State& state, bool microphone, bool system)
{
    const auto folder = std::filesystem::temp_directory_path() / "zarn-audio-capture-bench";
    std::filesystem::create_directories(folder);
    const auto buffer = stereo_tone_buffer();
    double cpu = 0.0;
    std::int64_t recordings = 0;
    for (auto _ : state) {
        auto fake = make_facility();
        const double cpu_before = process_cpu_seconds();

        auto stop_flag = std::make_shared<std::atomic<bool>>(false);
        std::thread sys_thread;
        if (system) {
            auto ready = make_recorder_channel<SystemAudioReadiness>();
            SystemAudioInputs inputs { std::move(ready.sender), folder / "bench.sys.wav", stop_flag };
            SystemAudioContext context { fake, nullptr, SystemAudioTimings { .wait_limit = 1ms } };
            sys_thread = std::thread([context, inputs = std::move(inputs)]() mutable {
                (void)run_system_audio_capture(context, std::move(inputs));
            });
            if (!ready.receiver.receive().value_or(std::unexpected(std::string("no readiness"))))
                state.SkipWithError("system audio did not start");
        }
        RecorderChannelSender<MicStopRequest> mic_stop;
        std::thread mic_thread;
        if (microphone) {
            auto ready = make_recorder_channel<MicReadiness>();
            auto stop = make_recorder_channel<MicStopRequest>();
            mic_stop = std::move(stop.sender);
            MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), folder / "bench.mic.wav", {} };
            mic_thread = std::thread([context = MicRecorderContext { fake, nullptr }, inputs = std::move(inputs)]() mutable {
                run_mic_recorder(context, std::move(inputs));
            });
            if (!ready.receiver.receive().value_or(std::unexpected(std::string("no readiness"))))
                state.SkipWithError("microphone did not start");
        }

        const auto streams = fake->streams();
        for (int i = 0; i < seconds_per_recording * buffers_per_second; ++i) {
            for (const auto& stream : streams)
                stream->deliver(buffer);
        }

        if (microphone) {
            auto reply = make_recorder_channel<MicStopReply>();
            mic_stop.send(std::move(reply.sender));
            auto done = reply.receiver.receive();
            if (!done || !*done)
                state.SkipWithError("microphone stop failed");
            mic_thread.join();
        }
        if (system) {
            stop_flag->store(true);
            sys_thread.join();
        }
        cpu += process_cpu_seconds() - cpu_before;
        ++recordings;
    }
    std::filesystem::remove_all(folder);
    state.counters["cpu_per_audio_s"] = cpu / (static_cast<double>(recordings) * seconds_per_recording);
}

void BM_MicrophonePath(benchmark::State& state) { record(state, true, false); }
void BM_SystemAudioPath(benchmark::State& state) { record(state, false, true); }
void BM_BothCapturePaths(benchmark::State& state) { record(state, true, true); }

BENCHMARK(BM_MicrophonePath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemAudioPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BothCapturePaths)->Unit(benchmark::kMillisecond)->UseRealTime();

}
