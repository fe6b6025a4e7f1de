// CPU cost of the meeting detector's two probes, each beside the same query made by a standard
// tool as a whole process, from the same run:
// - the microphone poll (one round trip on the probe's kept connection, one other program
//   recording) beside `pactl list short source-outputs`; also a fresh probe per query (connect,
//   poll, disconnect), the cost of a one-shot query like pactl's;
// - one window scan of a desktop of 50 windows under jwm beside `xwininfo -root -children`.
// Counters: our_cpu_us and peer_cpu_us per query (user+system; the peer's from the reaped child's
// rusage), and peer_over_ours. Needs pulseaudio, parecord, pactl, Xvfb, jwm, xlogo, xwininfo.
#include "platform/audio/microphone_use.h"
#include "platform/windows/window_list.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <thread>

#include <sys/resource.h>
#include <time.h>

#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace {

using namespace std::chrono_literals;
using zarn::common::process::Child;
using zarn::common::process::spawn;
using zarn::common::process::Stdio;

// Adds up CPU time, not elapsed time, for the probe inside this process and for a tool run as a
// child, one query of each per iteration. sound() and desktop() build their surroundings on first
// use and keep them in function statics, so later calls share the same server and clients.
// MicrophonePoll and BM_WindowScan50 first check that the probe sees what was set up, then collect
// both totals and pass them to report(), which turns them into counters per query.
constexpr int desktop_windows = 50;

double our_cpu_seconds()
{
    timespec now {};
    // This clock covers all threads of the process, so work a probe does on a thread of its own is
    // counted too. Child processes are not.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double children_cpu_seconds()
{
    rusage usage {};
    // Counts only children that have ended and been waited for. The recorder, window manager and
    // xlogo processes therefore add nothing while they are still running.
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the peer to its end; its CPU time.
double peer_cpu(std::string program, std::vector<std::string> arguments,
    std::vector<std::pair<std::string, std::string>> environment)
{
    // The difference belongs to the peer alone only if no other child is reaped between the two
    // readings.
    double const before = children_cpu_seconds();
    auto run = zarn::common::process::run_to_completion({ .program = std::move(program),
        .arguments = std::move(arguments),
        .environment_additions = std::move(environment),
        .stdin_mode = Stdio::Null });
    // CPU time cannot be negative, so -1 marks a peer that did not start or did not succeed;
    // callers test for p < 0.
    if (!run || !run->status.success())
        return -1;
    return children_cpu_seconds() - before;
}

void report(benchmark::State& state, double ours, double peer, std::int64_t queries)
{
    // Both totals are in seconds. With 200 queries, 0.01 s of ours and 0.4 s of the peer's give 50
    // us, 2000 us and a ratio of 40.
    double const our_us = ours / static_cast<double>(queries) * 1e6;
    double const peer_us = peer / static_cast<double>(queries) * 1e6;
    state.counters["our_cpu_us"] = our_us;
    state.counters["peer_cpu_us"] = peer_us;
    state.counters["peer_over_ours"] = our_us > 0 ? peer_us / our_us : 0;
}

// Members are destroyed in reverse order: the recorder handle first, then the server it records
// from, then the folder the server was started in.
struct Sound {
    zarn::test::TempFolder folder { "zarn-probe-bench-pulse" };
    std::unique_ptr<zarn::test::PulseDaemon> daemon;
    std::optional<Child> recorder;
};

Sound* sound()
{
    static Sound s;
    if (!s.daemon) {
        auto started = zarn::test::PulseDaemon::start(s.folder.path());
        if (!started)
            return nullptr;
        s.daemon = std::move(*started);
        auto recorder = spawn({ .program = "parecord",
            .arguments = { "--server=" + s.daemon->server(), "--device=zarn_mic", "--raw", "/dev/null" },
            .stdin_mode = Stdio::Null,
            .stdout_mode = Stdio::Null,
            .stderr_mode = Stdio::Null });
        // A recorder that fails to start is not reported here; MicrophonePoll finds out when its
        // probe sees no other program recording.
        if (recorder)
            s.recorder.emplace(std::move(*recorder));
        auto probe = zarn::platform::audio::make_pulse_microphone_use_probe({}, s.daemon->server());
        // The recorder needs time to open its stream after being spawned. This waits for at most
        // 500 pauses of 10 ms, about 5 s plus the polls, and then goes on regardless.
        for (int i = 0; i < 500 && !probe->poll().other; ++i)
            std::this_thread::sleep_for(10ms);
    }
    return &s;
}

void MicrophonePoll(benchmark::State& state, bool fresh_probe)
{
    Sound* s = sound();
    if (!s) {
        state.SkipWithError("no PulseAudio server");
        return;
    }
    auto kept = zarn::platform::audio::make_pulse_microphone_use_probe({}, s->daemon->server());
    // An untimed first poll, so that the cost of connecting stays out of the kept probe's figures.
    kept->poll();
    double ours = 0;
    double peer = 0;
    std::int64_t queries = 0;
    for (auto _ : state) {
        double const before = our_cpu_seconds();
        zarn::platform::audio::MicrophoneUse use;
        // The temporary probe is destroyed at the end of this statement, so its set-up and
        // teardown both fall before the second clock reading.
        if (fresh_probe)
            use = zarn::platform::audio::make_pulse_microphone_use_probe({}, s->daemon->server())->poll();
        else
            use = kept->poll();
        ours += our_cpu_seconds() - before;
        if (!use.other) {
            state.SkipWithError("the probe missed the recorder");
            return;
        }
        // Runs after our share has been added up, so the CPU this process spends on starting the
        // peer is not charged to the probe.
        double const p
            = peer_cpu("pactl", { "--server=" + s->daemon->server(), "list", "short", "source-outputs" }, {});
        if (p < 0) {
            state.SkipWithError("pactl failed");
            return;
        }
        peer += p;
        ++queries;
    }
    report(state, ours, peer, queries);
}

void BM_MicrophonePoll(benchmark::State& state)
{
    MicrophonePoll(state, false);
}
void BM_MicrophonePollFreshProbe(benchmark::State& state)
{
    MicrophonePoll(state, true);
}

struct Desktop {
    zarn::test::TempFolder folder { "zarn-probe-bench-x" };
    std::optional<zarn::test::XServer> server;
    std::optional<Child> manager;
    std::vector<Child> windows;
};

Desktop* desktop()
{
    static Desktop d;
    if (!d.server) {
        auto started = zarn::test::XServer::start("1280x1024x24");
        if (!started)
            return nullptr;
        d.server.emplace(std::move(*started));
        auto panel = zarn::test::start_tray_panel(d.server->display(), d.folder.path());
        if (!panel)
            return nullptr;
        d.manager.emplace(std::move(*panel));
        for (int i = 0; i < desktop_windows; ++i) {
            auto window = spawn({ .program = "xlogo",
                .arguments = { "-display", d.server->display(), "-name", "Window " + std::to_string(i) },
                .stdin_mode = Stdio::Null,
                .stdout_mode = Stdio::Null,
                .stderr_mode = Stdio::Null });
            if (window)
                d.windows.push_back(std::move(*window));
        }
        auto list = zarn::platform::windows::make_x11_window_list(d.server->display());
        // Waits up to about 10 s for the windows to appear. A window that failed to start or is
        // late shows up in BM_WindowScan50's own count.
        for (int i = 0; i < 1000 && list->list_windows().size() < desktop_windows; ++i)
            std::this_thread::sleep_for(10ms);
    }
    return &d;
}

void BM_WindowScan50(benchmark::State& state)
{
    Desktop* d = desktop();
    if (!d) {
        state.SkipWithError("no X server with jwm");
        return;
    }
    auto list = zarn::platform::windows::make_x11_window_list(d->server->display());
    if (list->list_windows().size() < desktop_windows) {
        state.SkipWithError("the desktop did not get its windows");
        return;
    }
    double ours = 0;
    double peer = 0;
    std::int64_t queries = 0;
    for (auto _ : state) {
        double const before = our_cpu_seconds();
        auto windows = list->list_windows();
        ours += our_cpu_seconds() - before;
        // Keeps the compiler from discarding the scan's otherwise unused result.
        benchmark::DoNotOptimize(windows);
        double const p = peer_cpu("xwininfo", { "-root", "-children" }, { { "DISPLAY", d->server->display() } });
        if (p < 0) {
            state.SkipWithError("xwininfo failed");
            return;
        }
        peer += p;
        ++queries;
    }
    report(state, ours, peer, queries);
}

}

// The iteration count is fixed and equals the number of queries. The library's own time column
// spans the whole loop body, peer process included, so the counters are the figures to compare.
BENCHMARK(BM_MicrophonePoll)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicrophonePollFreshProbe)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WindowScan50)->Iterations(200)->Unit(benchmark::kMicrosecond);
