// Whole-process measurements for the benchmarks that run our side and a peer tool as separate
// processes on the same input: each run is one child (posix_spawn, reaped with wait4, so its CPU
// time is its own), and the two commands alternate, each going first in every other pair, so that
// the machine's load falls on both alike. The figures are medians over the pairs.
//
// A child's peak memory is read from the kernel's high-water mark of its own memory (VmHWM) as it
// exits, not from wait4: posix_spawn starts the child inside our memory (a clone that shares it
// until the exec), and the kernel counts that shared memory's high-water mark into the child's
// ru_maxrss, so every child would report at least our own peak. A watcher thread follows the child
// with ptrace from just after its exec (PTRACE_SEIZE; it stops the child only at its exit and
// when a signal is delivered to it, which it passes on at once) and reads /proc/<pid>/status at the
// exit stop, while the memory is still the child's.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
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
    // The largest resident set of the child's own program, from its exec to its exit; NaN when the
    // child could not be followed (it ended before the watcher reached it, or ptrace is refused).
    double peak_mib = std::numeric_limits<double>::quiet_NaN();
};

// The high-water mark of the resident set of `pid`'s memory, in MiB; NaN when it cannot be read.
inline double own_peak_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// Starts one child and waits for it on a thread of its own, which follows it (see above) and reaps
// it. The watcher thread starts the child itself and follows it at once, so that even a child that
// ends within a millisecond is followed before it ends.
class FollowedChild {
public:
    // `spawn` starts the child and gives its process id (or throws); it runs on the watcher thread.
    explicit FollowedChild(std::function<pid_t()> spawn)
        : started_(std::chrono::steady_clock::now())
        , watcher_([this, spawn = std::move(spawn)] { follow(spawn); })
    {
        std::unique_lock lock(mutex_);
        reaped_.wait(lock, [this] { return pid_ != 0 || spawn_error_; });
        if (spawn_error_) {
            lock.unlock();
            watcher_.join();
            std::rethrow_exception(spawn_error_);
        }
    }
    ~FollowedChild()
    {
        if (!watcher_.joinable())
            return;
        if (!wait_for(std::chrono::seconds(0)))
            ::kill(pid_, SIGKILL);
        watcher_.join();
    }
    FollowedChild(FollowedChild const&) = delete;
    FollowedChild& operator=(FollowedChild const&) = delete;

    pid_t pid() const { return pid_; }

    // Whether the child has been reaped within `limit`.
    bool wait_for(std::chrono::steady_clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        return reaped_.wait_for(lock, limit, [this] { return is_reaped_; });
    }

    // Waits for the end; its costs, and whether it exited with 0.
    std::pair<ProcessCost, bool> finish()
    {
        watcher_.join();
        auto seconds
            = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        ProcessCost const cost {
            .cpu_s = seconds(usage_.ru_utime) + seconds(usage_.ru_stime),
            .wall_s = std::chrono::duration<double>(ended_ - started_).count(),
            .peak_mib = peak_mib_,
        };
        return { cost, WIFEXITED(status_) && WEXITSTATUS(status_) == 0 };
    }

private:
    // ptrace takes its data argument as a pointer.
    static void* as_data(long value) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(value)); }

    // The watcher is the tracer: only it may resume the stopped child, so it also does the waiting.
    void follow(std::function<pid_t()> const& spawn)
    {
        pid_t pid = 0;
        try {
            pid = spawn();
        } catch (...) {
            std::lock_guard lock(mutex_);
            spawn_error_ = std::current_exception();
            reaped_.notify_all();
            return;
        }
        bool const is_followed = ptrace(PTRACE_SEIZE, pid, nullptr, as_data(PTRACE_O_TRACEEXIT)) == 0;
        {
            std::lock_guard lock(mutex_);
            pid_ = pid;
            reaped_.notify_all();
        }
        for (;;) {
            int status = 0;
            rusage usage {};
            if (wait4(pid, &status, 0, &usage) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                std::lock_guard lock(mutex_);
                status_ = status;
                usage_ = usage;
                ended_ = std::chrono::steady_clock::now();
                is_reaped_ = true;
                reaped_.notify_all();
                return;
            }
            if (!is_followed || !WIFSTOPPED(status))
                continue;
            int const event = status >> 16;
            int delivered = 0;
            if (event == PTRACE_EVENT_EXIT)
                peak_mib_ = own_peak_mib(pid);
            else if (event == 0)
                delivered = WSTOPSIG(status); // a signal on its way to the child: pass it on
            ptrace(PTRACE_CONT, pid, nullptr, as_data(delivered));
        }
        std::lock_guard lock(mutex_);
        is_reaped_ = true;
        reaped_.notify_all();
    }

    std::chrono::steady_clock::time_point const started_;
    std::mutex mutex_;
    // Set by the watcher once the child is started (or its start failed); guarded by mutex_.
    pid_t pid_ = 0;
    std::exception_ptr spawn_error_;
    std::condition_variable reaped_;
    bool is_reaped_ = false;
    int status_ = -1; // not an exit, until the child is reaped
    rusage usage_ {};
    std::chrono::steady_clock::time_point ended_ {};
    double peak_mib_ = std::numeric_limits<double>::quiet_NaN();
    std::thread watcher_;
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
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Runs `argv` to completion; throws when it cannot be started or does not exit with 0.
inline ProcessCost run_measured(std::vector<std::string> const& argv)
{
    FollowedChild child([&] { return start_child(argv); });
    auto const [cost, is_success] = child.finish();
    if (!is_success)
        throw std::runtime_error(argv[0] + " failed");
    return cost;
}

// Starts `argv`, lets it run for `duration`, interrupts it (SIGINT, as a user stopping a recorder
// would) and reaps it; its CPU time and peak memory over the whole run.
inline ProcessCost run_interrupted(std::vector<std::string> const& argv, std::chrono::milliseconds duration)
{
    FollowedChild child([&] { return start_child(argv); });
    if (!child.wait_for(duration))
        ::kill(child.pid(), SIGINT);
    return child.finish().first;
}

// The median of the values that were measured (NaN ones are left out); 0 when there are none.
inline double median(std::vector<double> values)
{
    std::erase_if(values, [](double value) { return std::isnan(value); });
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    std::size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs pair number `index` of a comparison: ours first in even pairs and the peer first in odd ones,
// so that neither side always runs on what the other left behind (caches, page cache, clock).
template <typename Ours, typename Peer>
void run_pair(int index, Ours&& ours, Peer&& peer)
{
    if (index % 2 == 0) {
        ours();
        peer();
    } else {
        peer();
        ours();
    }
}

// Pairs to run: `fallback`, or ZARN_BENCH_PAIRS when set.
inline int pair_count(int fallback)
{
    if (char const* text = std::getenv("ZARN_BENCH_PAIRS"))
        return std::max(1, std::atoi(text));
    return fallback;
}

// Runs `ours` and `peer` alternately `pairs` times, ours first in even pairs and the peer first in
// odd ones, and sets the rows' counters: each side's median
// CPU and wall time and peak memory, and the ratios (cost_ratio = our CPU / the peer's, below 1 is
// cheaper; speed_x = the peer's CPU / ours, above 1 is faster).
inline void compare_processes(
    benchmark::State& state, std::vector<std::string> const& ours, std::vector<std::string> const& peer, int pairs)
{
    std::vector<double> our_cpu, peer_cpu, our_wall, peer_wall, our_peak, peer_peak, ratios;
    for (int i = 0; i < pairs; ++i) {
        ProcessCost a;
        ProcessCost b;
        run_pair(
            i, [&] { a = run_measured(ours); }, [&] { b = run_measured(peer); });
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
