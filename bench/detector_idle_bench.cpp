// What the meeting detector costs while nothing happens: its threads (the microphone watcher with
// one PulseAudio round trip a second, the engine asleep on its channel) run against a private
// PulseAudio server with nobody recording, for 60 s (ZARN_BENCH_SECONDS to change it).
//
// The figure is the process's user+system CPU time from /proc/self/stat over that time, as a share
// of one core (goal: below 0.1 %). Beside it, from the same run: the same once-a-second question
// asked by the standard tool, `pactl list short source-outputs` started every second for the same
// time, its CPU taken from the reaped children's usage. Whole process against whole process.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "desktop/detector/meeting_detector.h"
#include "platform/audio/microphone_use.h"
#include "platform/windows/window_list.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace {

using namespace std::chrono_literals;
namespace detector = zarn::desktop::detector;

std::chrono::seconds bench_duration()
{
    if (char const* value = std::getenv("ZARN_BENCH_SECONDS")) {
        int const seconds = std::atoi(value);
        if (seconds > 0)
            return std::chrono::seconds(seconds);
    }
    return 60s;
}

// utime + stime of this process, in seconds (fields 14 and 15 of /proc/self/stat).
double self_stat_cpu_seconds()
{
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it start past its closing parenthesis.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds
        = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_DetectorIdle(benchmark::State& state)
{
    zarn::test::TempFolder folder { "zarn-detector-bench" };
    auto x = zarn::test::XServer::start("640x480x24");
    auto pulse = zarn::test::PulseDaemon::start(folder.path() / "pulse");
    if (!x || !pulse) {
        state.SkipWithError(!x ? x.error().c_str() : pulse.error().c_str());
        return;
    }
    auto const duration = bench_duration();
    for (auto _ : state) {
        auto detector = std::make_unique<detector::MeetingDetector>(detector::MeetingDetectorSettings {
            .microphone = zarn::platform::audio::make_pulse_microphone_use_probe({}, (*pulse)->server()),
            .windows = zarn::platform::windows::make_x11_window_list(x->display()),
            .clock = std::make_shared<zarn::common::SystemClock const>(),
            .hooks = {},
            .timings = {},
            .debug_log = {},
            .debug_enabled = [] { return false; },
        });
        (void)detector->start();
        std::this_thread::sleep_for(2s); // past the first connection
        double const ours_before = self_stat_cpu_seconds();
        std::this_thread::sleep_for(duration);
        double const ours = self_stat_cpu_seconds() - ours_before;
        detector->stop();
        detector.reset();

        double const peer_before = children_cpu_seconds();
        auto const peer_end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < peer_end) {
            auto const next = std::chrono::steady_clock::now() + 1s;
            auto child = zarn::common::process::spawn({
                .program = "pactl",
                .arguments = { "--server", (*pulse)->server(), "list", "short", "source-outputs" },
                .stdin_mode = zarn::common::process::Stdio::Null,
                .stdout_mode = zarn::common::process::Stdio::Null,
                .stderr_mode = zarn::common::process::Stdio::Null,
            });
            if (child)
                (void)child->wait();
            std::this_thread::sleep_until(next);
        }
        double const peer = children_cpu_seconds() - peer_before;

        double const seconds = static_cast<double>(duration.count());
        state.counters["ours_cpu_share_pct"] = 100.0 * ours / seconds;
        state.counters["pactl_each_second_cpu_share_pct"] = 100.0 * peer / seconds;
        state.counters["ours_cpu_s"] = ours;
        state.counters["pactl_cpu_s"] = peer;
    }
}
BENCHMARK(BM_DetectorIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}
