// start_page_bench: start-up to the first page answer, the program (zarn-edge) against a bare
// WebKitGTK 4.1 window (bare_webkit_window, beside this file) showing the same page: both with the
// web process sandboxed, on one private Xvfb, with one private session bus and PulseAudio server,
// the page served over the same "app" scheme with the same bytes and headers (this benchmark
// writes the peer's responses from the program's own asset server).
//
// Each run starts one side as a whole process and times, from the spawn, two moments that both
// write to standard error in the same words: the main window's page finished loading
// ("window main finished loading"), and the page's first call reached the process ("window main
// calls …"), which is the first page answer: the page's scripts have loaded and run. Then the side
// is ended with SIGTERM and reaped; wait4 gives its CPU time, the high-water mark of its own memory
// at its exit its peak (whole_process.h), and /proc at the moment of the first call the CPU time of
// its whole process tree until then (UI, web and network processes). A side that fails ends the row
// with the side's reason as the row's error.
//
// The sides alternate (ours first in even pairs, the peer first in odd ones), each keeping its own
// home folder from run to run as a returning user's desktop does; one pair before the counted ones
// warms both up. `ratio` is the median of the per-pair ratios of the first-call times (ours over
// the peer's), with their lowest and highest beside it. ZARN_BENCH_PAIRS sets the pairs (default 15);
// ZARN_BENCH_PROGRAM runs another build of the program instead (an earlier one, to compare; its shell
// must log the two moments).
//
// Needs Xvfb, dbus-daemon and pulseaudio (the test tools) and the program built beside it.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/whole_process.h"
#include "desktop/assets/asset_server.h"
#include "desktop/config/generated_context.h"
#include "testing/keyring_daemon.h"
#include "testing/pulse_daemon.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto moment_limit = 60s;
constexpr auto exit_limit = 15s;

// The program's own answers to every file of its asset table, as the peer serves them.
void write_responses(std::filesystem::path const& folder)
{
    auto context = zarn::desktop::config::build_generated_context_on_large_stack();
    if (!context)
        throw std::runtime_error("generated context: " + context.error());
    zarn::desktop::config::AssetServer server(context->assets, context->config.security.content_security_policy,
        std::string(zarn::desktop::config::app_origin));
    std::filesystem::create_directories(folder);
    std::ofstream manifest(folder / "manifest");
    int number = 0;
    for (auto const& entry : context->assets.entries()) {
        auto const response = server.serve(entry.path);
        std::string const body_name = std::to_string(number++);
        std::ofstream(folder / body_name, std::ios::binary) << response.body;
        manifest << entry.path << '\t' << body_name;
        for (auto const& [name, value] : response.headers)
            manifest << '\t' << name << ": " << value;
        manifest << '\n';
    }
}

struct Side {
    std::string name;
    std::vector<std::string> argv;
    std::filesystem::path home;
};

struct Run {
    double load_finished_ms = 0;
    double first_call_ms = 0;
    double tree_cpu_ms = 0;        // the whole process tree's CPU time until the first call
    zarn::bench::ProcessCost cost; // wait4: the main process's whole life
};

std::vector<std::string> environment_for(
    Side const& side, std::string const& display, std::string const& bus, std::string const& pulse_server)
{
    std::filesystem::path const home = side.home;
    for (auto const* sub : { "Documents", ".config", ".local/share", ".local/state", ".cache", "runtime" })
        std::filesystem::create_directories(home / sub);
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> env {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_STATE_HOME=" + (home / ".local/state").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "DISPLAY=" + display,
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        "NO_AT_BRIDGE=1",
        // The program's default filter, and the shell's record of each page load and call.
        "ZARN_LOG=info,zarn_platform::shell=debug",
        "ZARN_LOG_STYLE=never",
    };
    if (!pulse_server.empty())
        env.push_back("PULSE_SERVER=" + pulse_server);
    return env;
}

// The CPU time (user + system, with reaped children's) of `root` and every live descendant.
double tree_cpu_ms(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long long> ticks;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto const close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the command's closing parenthesis: state (3), ppid (4), …, utime (14), stime (15),
        // cutime (16), cstime (17).
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value && values.size() < 15;)
            values.push_back(value);
        if (values.size() < 15)
            continue;
        parent[static_cast<pid_t>(pid)] = static_cast<pid_t>(std::stoll(values[1]));
        ticks[static_cast<pid_t>(pid)]
            = std::stoll(values[11]) + std::stoll(values[12]) + std::stoll(values[13]) + std::stoll(values[14]);
    }
    closedir(proc);
    long long total = 0;
    for (auto const& [pid, count] : ticks) {
        for (pid_t at = pid; at > 1; at = parent.count(at) ? parent[at] : 0) {
            if (at == root) {
                total += count;
                break;
            }
        }
    }
    return static_cast<double>(total) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Run run_once(Side const& side, std::vector<std::string> const& env)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (auto const& argument : side.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    auto const started = Clock::now();
    // Started on the thread that follows the main process from its exec to its reaping, for its own
    // peak memory.
    std::optional<zarn::bench::FollowedChild> child;
    try {
        child.emplace([&] {
            pid_t started_pid = 0;
            if (posix_spawn(&started_pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
                throw std::runtime_error("cannot start " + side.argv[0]);
            return started_pid;
        });
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pipe_ends[1]);
        ::close(pipe_ends[0]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_ends[1]);
    pid_t const pid = child->pid();

    Run run;
    std::string pending;
    std::string log;
    bool has_call = false;
    while (!has_call) {
        auto const left = moment_limit - (Clock::now() - started);
        if (left <= 0s)
            break;
        pollfd wait { .fd = pipe_ends[0], .events = POLLIN, .revents = 0 };
        if (::poll(&wait, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()))
            <= 0)
            break;
        char buffer[4096];
        ssize_t const got = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        auto const now = Clock::now();
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto line_end = pending.find('\n'); line_end != std::string::npos; line_end = pending.find('\n')) {
            std::string const line = pending.substr(0, line_end);
            pending.erase(0, line_end + 1);
            log += line + "\n";
            double const ms = std::chrono::duration<double, std::milli>(now - started).count();
            if (line.find("window main finished loading") != std::string::npos && run.load_finished_ms == 0)
                run.load_finished_ms = ms;
            if (line.find("window main calls ") != std::string::npos) {
                run.first_call_ms = ms;
                run.tree_cpu_ms = tree_cpu_ms(pid);
                has_call = true;
                break;
            }
        }
    }
    ::kill(pid, SIGTERM);
    // Drain the rest of the output while the side ends, so that it never blocks on a full pipe.
    std::thread drain([fd = pipe_ends[0]] {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) { }
    });
    if (!child->wait_for(exit_limit))
        ::kill(-pid, SIGKILL);
    auto const [cost, is_success] = child->finish();
    (void)is_success;
    // Whatever of the group is left (the web processes end with their parent).
    ::kill(-pid, SIGKILL);
    drain.join();
    ::close(pipe_ends[0]);
    if (!has_call)
        throw std::runtime_error(side.name + ": no call from the page within 60 s; its output:\n" + log);
    run.cost = cost;
    return run;
}

void BM_StartToFirstPageAnswer(benchmark::State& state)
{
    zarn::test::TempFolder folder { "zarn-start-page-bench" };
    auto const responses = folder.path() / "responses";
    write_responses(responses);

    auto x = zarn::test::XServer::start("1600x1000x24");
    if (!x) {
        state.SkipWithError(("Xvfb: " + x.error()).c_str());
        return;
    }
    auto bus = zarn::test::KeyringDaemon::start(folder.path() / "bus", { .with_keyring = false });
    if (!bus) {
        state.SkipWithError(("session bus: " + bus.error()).c_str());
        return;
    }
    std::filesystem::create_directories(folder.path() / "pulse");
    auto pulse = zarn::test::PulseDaemon::start(folder.path() / "pulse");
    if (!pulse) {
        state.SkipWithError(("PulseAudio: " + pulse.error()).c_str());
        return;
    }
    std::string const pulse_server = (*pulse)->server();

    char const* const program = std::getenv("ZARN_BENCH_PROGRAM");
    Side const ours { "zarn-edge", { program != nullptr ? program : ZARN_START_PAGE_PROGRAM }, folder.path() / "ours" };
    Side const peer { "bare_webkit_window",
        { ZARN_BARE_WEBKIT_WINDOW, responses.string(), (folder.path() / "peer" / "webview").string() },
        folder.path() / "peer" };
    auto const our_env = environment_for(ours, x->display(), (*bus)->bus_address(), pulse_server);
    auto const peer_env = environment_for(peer, x->display(), (*bus)->bus_address(), pulse_server);

    int const pairs = zarn::bench::pair_count(15);
    std::vector<double> our_call, peer_call, our_load, peer_load, our_tree, peer_tree, our_cpu, peer_cpu, our_peak,
        peer_peak, ratios;
    // A side that fails (does not start, or never calls) ends the row with its reason and output,
    // as the row's error, rather than ending the whole run.
    try {
        for (auto _ : state) {
            (void)run_once(ours, our_env);
            (void)run_once(peer, peer_env);
            for (int i = 0; i < pairs; ++i) {
                Run a;
                Run b;
                zarn::bench::run_pair(
                    i, [&] { a = run_once(ours, our_env); }, [&] { b = run_once(peer, peer_env); });
                our_call.push_back(a.first_call_ms);
                peer_call.push_back(b.first_call_ms);
                our_load.push_back(a.load_finished_ms);
                peer_load.push_back(b.load_finished_ms);
                our_tree.push_back(a.tree_cpu_ms);
                peer_tree.push_back(b.tree_cpu_ms);
                our_cpu.push_back(a.cost.cpu_s * 1000);
                peer_cpu.push_back(b.cost.cpu_s * 1000);
                our_peak.push_back(a.cost.peak_mib);
                peer_peak.push_back(b.cost.peak_mib);
                ratios.push_back(a.first_call_ms / b.first_call_ms);
                std::printf(
                    "pair %2d: first call ours %6.0f ms, peer %6.0f ms (%.2f); load finished %6.0f / %6.0f ms\n", i + 1,
                    a.first_call_ms, b.first_call_ms, ratios.back(), a.load_finished_ms, b.load_finished_ms);
                std::fflush(stdout);
            }
        }
    } catch (std::exception const& error) {
        state.SkipWithError(error.what());
        return;
    }
    using zarn::bench::median;
    auto const [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    state.counters["pairs"] = pairs;
    state.counters["ours_first_call_ms"] = median(our_call);
    state.counters["peer_first_call_ms"] = median(peer_call);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_lowest"] = *lowest;
    state.counters["ratio_highest"] = *highest;
    state.counters["ours_load_finished_ms"] = median(our_load);
    state.counters["peer_load_finished_ms"] = median(peer_load);
    state.counters["ours_tree_cpu_to_call_ms"] = median(our_tree);
    state.counters["peer_tree_cpu_to_call_ms"] = median(peer_tree);
    state.counters["ours_cpu_ms"] = median(our_cpu);
    state.counters["peer_cpu_ms"] = median(peer_cpu);
    state.counters["ours_peak_mib"] = median(our_peak);
    state.counters["peer_peak_mib"] = median(peer_peak);
}

}

BENCHMARK(BM_StartToFirstPageAnswer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
