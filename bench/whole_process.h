// Whole-process measurements for the benchmarks that run our side and a peer tool as separate
// processes on the same input: each run is one child (posix_spawn, reaped with wait4, so its CPU
// time and peak memory are its own), and the two commands alternate so that the machine's load
// falls on both alike. The figures are medians over the pairs.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zarn::bench {

struct ProcessCost {
    double cpu_s = 0; // user + system
    double wall_s = 0;
    double peak_mib = 0; // largest resident set
};

// Starts `argv` with standard input and output on /dev/null; its process id.
inline pid_t start_child(std::vector<std::string> const& argv)
{
    std::vector<char*> pointers;
    for (auto const& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A child's peak memory starts from its parent's at exec (the spawn shares our memory until
    // then), so our own peak is brought down to what we hold now first.
    std::ofstream("/proc/self/clear_refs") << "5";
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Reaps the child; its costs, and whether it exited with 0.
inline std::pair<ProcessCost, bool> reap_child(
    pid_t pid, std::string const& name, std::chrono::steady_clock::time_point started)
{
    int status = 0;
    rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("wait for " + name);
    }
    auto const ended = std::chrono::steady_clock::now();
    auto seconds
        = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    ProcessCost const cost {
        .cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime),
        .wall_s = std::chrono::duration<double>(ended - started).count(),
        .peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0,
    };
    return { cost, WIFEXITED(status) && WEXITSTATUS(status) == 0 };
}

// Runs `argv` to completion; throws when it cannot be started or does not exit with 0.
inline ProcessCost run_measured(std::vector<std::string> const& argv)
{
    auto const started = std::chrono::steady_clock::now();
    auto const [cost, is_success] = reap_child(start_child(argv), argv[0], started);
    if (!is_success)
        throw std::runtime_error(argv[0] + " failed");
    return cost;
}

// Starts `argv`, lets it run for `duration`, interrupts it (SIGINT, as a user stopping a recorder
// would) and reaps it; its CPU time and peak memory over the whole run.
inline ProcessCost run_interrupted(std::vector<std::string> const& argv, std::chrono::milliseconds duration)
{
    auto const started = std::chrono::steady_clock::now();
    pid_t const pid = start_child(argv);
    std::this_thread::sleep_for(duration);
    ::kill(pid, SIGINT);
    return reap_child(pid, argv[0], started).first;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Pairs to run: `fallback`, or ZARN_BENCH_PAIRS when set.
inline int pair_count(int fallback)
{
    if (char const* text = std::getenv("ZARN_BENCH_PAIRS"))
        return std::max(1, std::atoi(text));
    return fallback;
}

// Runs `ours` and `peer` alternately `pairs` times and sets the rows' counters: each side's median
// CPU and wall time and peak memory, and the ratios (cost_ratio = our CPU / the peer's, below 1 is
// cheaper; speed_x = the peer's CPU / ours, above 1 is faster).
inline void compare_processes(
    benchmark::State& state, std::vector<std::string> const& ours, std::vector<std::string> const& peer, int pairs)
{
    std::vector<double> our_cpu, peer_cpu, our_wall, peer_wall, our_peak, peer_peak, ratios;
    for (int i = 0; i < pairs; ++i) {
        ProcessCost const a = run_measured(ours);
        ProcessCost const b = run_measured(peer);
        our_cpu.push_back(a.cpu_s);
        peer_cpu.push_back(b.cpu_s);
        our_wall.push_back(a.wall_s);
        peer_wall.push_back(b.wall_s);
        our_peak.push_back(a.peak_mib);
        peer_peak.push_back(b.peak_mib);
        ratios.push_back(b.cpu_s > 0 ? a.cpu_s / b.cpu_s : 0);
    }
    state.counters["pairs"] = pairs;
    state.counters["ours_cpu_ms"] = median(our_cpu) * 1000;
    state.counters["peer_cpu_ms"] = median(peer_cpu) * 1000;
    state.counters["ours_wall_ms"] = median(our_wall) * 1000;
    state.counters["peer_wall_ms"] = median(peer_wall) * 1000;
    state.counters["ours_peak_mib"] = median(our_peak);
    state.counters["peer_peak_mib"] = median(peer_peak);
    double const cost = median(ratios);
    state.counters["cost_ratio"] = cost;
    state.counters["speed_x"] = cost > 0 ? 1 / cost : 0;
}

inline std::string file_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}
