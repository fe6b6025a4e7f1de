// CPU cost of the two capture paths of a recording.
//
// Fed at full speed by the in-memory capture facility: the microphone recorder (48 kHz stereo f32 →
// mono 16 kHz, box averaging, WAV writer behind its 8 KiB buffer) and the system-audio capture
// (48 kHz stereo f32 from the output's loopback → mono 16 kHz, on its own thread), each alone and
// both together. One iteration is one recording: start, 10 s of audio in 10 ms buffers, stop (the
// system-audio thread drains everything before its join returns). The counter cpu_per_audio_s is
// the process's CPU time (all threads) per second of recorded audio, summed over both paths when
// both run; the real-time budget is 1.0, anything near 0.001 is negligible. These rows leave out
// the sound server's client, most of the real cost.
//
// SystemAudioPulseVsParecord and MicrophonePulseVsParecord: each capture path as a whole process
// (audio_capture_worker) against a private PulseAudio server (testing/pulse_daemon.h) whose sink
// plays a tone in real time, beside `parecord` recording the same source (the speakers' monitor;
// the microphone) at 16 kHz mono into a WAV file, alternately (each side first in every other pair),
// ZARN_BENCH_SECONDS (default 30) each, ZARN_BENCH_PAIRS rounds (default 3), both stopped with
// SIGINT; each pair's ratios go to stderr. Each side's CPU time is its
// whole process's from wait4, start-up included (hence the long recordings). The counters are
// each side's median CPU time per recorded second and their ratio (cost_ratio, its smallest and
// largest; goal at most 0.9); beside them the server's CPU time during each side's recording
// (parecord has the server convert to 16 kHz mono, the system-audio path takes the monitor's own
// format) and the ratio with it (with_server_cost_ratio). Needs pulseaudio, pacat and parecord.
#include "desktop/recording/microphone_recorder.h"
#include "desktop/recording/system_audio_capture.h"
#include "platform/audio/capture_facility_fake.h"
#include "platform/audio/pulse_capture_facility.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"
#include "whole_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>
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
        float const v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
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
    auto const folder = std::filesystem::temp_directory_path() / "zarn-audio-capture-bench";
    std::filesystem::create_directories(folder);
    auto const buffer = stereo_tone_buffer();
    double cpu = 0.0;
    std::int64_t recordings = 0;
    for (auto _ : state) {
        auto fake = make_facility();
        double const cpu_before = process_cpu_seconds();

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
            MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), folder / "bench.mic.wav",
                {} };
            mic_thread
                = std::thread([context = MicRecorderContext { fake, nullptr }, inputs = std::move(inputs)]() mutable {
                      run_mic_recorder(context, std::move(inputs));
                  });
            if (!ready.receiver.receive().value_or(std::unexpected(std::string("no readiness"))))
                state.SkipWithError("microphone did not start");
        }

        auto const streams = fake->streams();
        for (int i = 0; i < seconds_per_recording * buffers_per_second; ++i) {
            for (auto const& stream : streams)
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

void BM_MicrophonePath(benchmark::State& state)
{
    record(state, true, false);
}
void BM_SystemAudioPath(benchmark::State& state)
{
    record(state, false, true);
}
void BM_BothCapturePaths(benchmark::State& state)
{
    record(state, true, true);
}

// The CPU time so far of the process whose command line mentions `marker` (the private server,
// started with its folders inside the bench's own folder); 0 when there is none.
double server_cpu_seconds(std::string const& marker)
{
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string const text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text.rfind("pulseaudio", 0) != 0 && text.find("/pulseaudio") == std::string::npos)
            continue;
        if (text.find(marker) == std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string const line((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

std::chrono::seconds bench_seconds()
{
    if (char const* text = std::getenv("ZARN_BENCH_SECONDS"))
        return std::chrono::seconds(std::max(1, std::atoi(text)));
    return std::chrono::seconds(30);
}

// One capture path of ours (audio_capture_worker's "system" or "microphone") beside parecord of the
// same source, both whole processes recording for the same time, alternately.
void capture_vs_parecord(benchmark::State& state, std::string const& path, std::string_view source_sink)
{
    zarn::test::TempFolder folder { "zarn-capture-bench" };
    auto pulse = zarn::test::PulseDaemon::start(folder.path() / "pulse");
    if (!pulse) {
        state.SkipWithError(pulse.error().c_str());
        return;
    }
    auto const duration = bench_seconds();
    int const rounds = zarn::bench::pair_count(3);
    // The sink under the recorded source plays a tone for the whole run (and a margin), so both
    // recorders get real audio.
    double const play_seconds = static_cast<double>(duration.count()) * 2 * rounds + 30;
    bool const system = path == "system";
    std::uint32_t const play_rate = system ? 48000 : 44100;
    std::uint16_t const play_channels = system ? 2 : 1;
    auto const tone = folder.path() / "tone.raw";
    std::ofstream(tone, std::ios::binary) << zarn::test::sine_s16le(440.0, play_rate, play_seconds, play_channels);
    auto player = (*pulse)->play_raw(source_sink, tone, play_rate, play_channels);
    if (!player) {
        state.SkipWithError(player.error().c_str());
        return;
    }
    std::string const source = system ? std::string(zarn::test::PulseDaemon::speakers_sink) + ".monitor"
                                      : std::string(zarn::test::PulseDaemon::mic_source);
    auto const ours_wav = folder.path() / "ours.wav";
    auto const peer_wav = folder.path() / "peer.wav";
    std::vector<std::string> const ours_command
        = { ZARN_AUDIO_CAPTURE_WORKER, path, (*pulse)->server(), ours_wav.string() };
    std::vector<std::string> const parecord = { "parecord", "--server", (*pulse)->server(), "--device", source,
        "--rate=16000", "--channels=1", "--format=s16le", "--file-format=wav", peer_wav.string() };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double const seconds = static_cast<double>(duration.count());
    // The server's own CPU time during each recording (it serves the player too, alike in both),
    // with a resolution of the clock tick.
    const std::string marker = folder.path().string();
    std::vector<double> ours, peer, ratios, ours_server, peer_server, total_ratios;
    try {
        for (auto _ : state) {
            // One side's CPU time and the server's during its recording.
            auto run_side = [&](std::vector<std::string> const& command) {
                double const server_before = server_cpu_seconds(marker);
                double const cpu = zarn::bench::run_interrupted(command, duration).cpu_s;
                return std::pair { cpu, server_cpu_seconds(marker) - server_before };
            };
            for (int round = 0; round < rounds; ++round) {
                // Each side first in every other pair, so that neither always follows the other.
                bool const ours_first = round % 2 == 0;
                auto const first = run_side(ours_first ? ours_command : parecord);
                auto const second = run_side(ours_first ? parecord : ours_command);
                auto const [ours_cpu, ours_server_cpu] = ours_first ? first : second;
                auto const [peer_cpu, peer_server_cpu] = ours_first ? second : first;
                ours.push_back(ours_cpu / seconds);
                peer.push_back(peer_cpu / seconds);
                ratios.push_back(peer_cpu > 0 ? ours_cpu / peer_cpu : 0);
                ours_server.push_back(ours_server_cpu / seconds);
                peer_server.push_back(peer_server_cpu / seconds);
                double const ours_total = ours_cpu + ours_server_cpu;
                double const peer_total = peer_cpu + peer_server_cpu;
                total_ratios.push_back(peer_total > 0 ? ours_total / peer_total : 0);
                std::cerr << path << " pair " << round + 1 << (ours_first ? " (ours first)" : " (parecord first)")
                          << ": cost_ratio " << ratios.back() << ", with the server " << total_ratios.back() << "\n";
            }
        }
    } catch (std::exception const& error) {
        state.SkipWithError(error.what());
        return;
    }
    auto const [low, high] = std::ranges::minmax(ratios);
    state.counters["rounds"] = rounds;
    state.counters["ours_cpu_ms_per_audio_s"] = zarn::bench::median(ours) * 1000;
    state.counters["parecord_cpu_ms_per_audio_s"] = zarn::bench::median(peer) * 1000;
    state.counters["cost_ratio"] = zarn::bench::median(ratios);
    state.counters["cost_ratio_min"] = low;
    state.counters["cost_ratio_max"] = high;
    state.counters["server_cpu_ms_per_audio_s_ours"] = zarn::bench::median(ours_server) * 1000;
    state.counters["server_cpu_ms_per_audio_s_parecord"] = zarn::bench::median(peer_server) * 1000;
    state.counters["with_server_cost_ratio"] = zarn::bench::median(total_ratios);
    // Both files hold about the recorded time: each side captured the whole run.
    state.counters["ours_wav_s"] = static_cast<double>(std::filesystem::file_size(ours_wav) - 44) / 32000.0;
    state.counters["peer_wav_s"] = static_cast<double>(std::filesystem::file_size(peer_wav) - 44) / 32000.0;
}

void BM_SystemAudioPulseVsParecord(benchmark::State& state)
{
    capture_vs_parecord(state, "system", zarn::test::PulseDaemon::speakers_sink);
}

void BM_MicrophonePulseVsParecord(benchmark::State& state)
{
    capture_vs_parecord(state, "microphone", zarn::test::PulseDaemon::mic_feed_sink);
}

BENCHMARK(BM_MicrophonePath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SystemAudioPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BothCapturePaths)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_SystemAudioPulseVsParecord)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MicrophonePulseVsParecord)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}
