// Shared by brand_http_bench and brand_upload_bench: each compares the bridge, run as a whole
// process, with one curl process doing the same work against the same loopback HTTPS server that
// answers as "api.zarn.dev" (a CA of this run, curl's --connect-to and the bridge's test route).
//
// The bridge's process is the benchmark binary itself, started again with
// "--brand-bench-worker …": the worker is entered from a static initialiser, before the benchmark
// library's main, and ends the process when done.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/process/run_to_completion.h"
#include "desktop/brand/brand_net.h"
#include "desktop/brand/brand_net_client.h"

namespace zarn::bench {

inline constexpr std::string_view worker_flag = "--brand-bench-worker";

// The process's own arguments, read before main runs.
inline std::vector<std::string> own_arguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> arguments;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return arguments;
}

// The bridge's client as zarn-test-shell builds it: the shipped policy, the test CA, and
// api.zarn.dev:443 sent to the loopback port.
inline std::shared_ptr<desktop::BrandNetClient> worker_client(common::async::Runtime& runtime,
    std::string const& ca_file, std::uint16_t port, std::shared_ptr<desktop::BrandNetPolicySlot> policy)
{
    auto http = common::http::HttpClient::create();
    if (!http) {
        std::fprintf(stderr, "worker: %s\n", http.error().c_str());
        std::_Exit(2);
    }
    policy->install(desktop::brand_net_policy_new(
        { "api.zarn.dev", "api.dev.zarn.dev", "auth.zarn.dev", "auth.dev.zarn.dev", "*.blob.core.windows.net" },
        false));
    desktop::BrandTestRoute route {
        .ca_file = ca_file, .connect_to = { { "api.zarn.dev", 443, port } }, .resolve_to_loopback = {}
    };
    return std::make_shared<desktop::BrandNetClient>(
        std::make_shared<common::http::HttpClient const>(std::move(*http)), runtime.transfer_executor(), policy, route);
}

// Runs a program to its end and returns its wall time; a failure ends the benchmark with a message.
inline double timed_run_seconds(std::string program, std::vector<std::string> arguments, std::chrono::seconds limit)
{
    common::process::SpawnOptions options;
    options.program = std::move(program);
    options.arguments = std::move(arguments);
    auto const started = std::chrono::steady_clock::now();
    auto run = common::process::run_to_completion(
        std::move(options), { .time_limit = limit, .stdout_limit_bytes = 1 << 20, .stderr_limit_bytes = 1 << 20 });
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "%s failed: %s %s\n", options.program.c_str(),
            run ? run->stderr_bytes.c_str() : run.error().c_str(), run ? run->stdout_bytes.c_str() : "");
        std::exit(1);
    }
    return seconds;
}

// Runs the worker and ends the process when this process was started as one; call it from a
// static initialiser.
inline int enter_worker_if_asked(int (*run_worker)(std::vector<std::string> const& arguments))
{
    auto const arguments = own_arguments();
    if (arguments.size() >= 2 && arguments[1] == worker_flag)
        std::_Exit(run_worker(arguments));
    return 0;
}

// CPU time and context switches of the children this process has waited for so far.
struct ChildrenUsage {
    double cpu_seconds = 0;
    double context_switches = 0;
};

inline ChildrenUsage children_usage()
{
    rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto const seconds = [](timeval const& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return { .cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime),
        .context_switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw) };
}

// Each iteration runs our process and curl's, the order swapping every iteration; ours is the
// iteration's time. Reports both sides' mean time, CPU time and context switches per run, and
// curl's time over ours as "ratio".
inline void run_beside_curl(
    benchmark::State& state, std::function<double()> const& ours, std::function<double()> const& curl)
{
    double ours_total = 0;
    double curl_total = 0;
    ChildrenUsage ours_usage;
    ChildrenUsage curl_usage;
    // Runs one side and adds what its process used.
    auto const measured = [](std::function<double()> const& side, ChildrenUsage& total) {
        auto const before = children_usage();
        double const seconds = side();
        auto const after = children_usage();
        total.cpu_seconds += after.cpu_seconds - before.cpu_seconds;
        total.context_switches += after.context_switches - before.context_switches;
        return seconds;
    };
    // The side that goes first meets a colder machine (caches, sleeping cores): the order swaps
    // every iteration.
    bool ours_first = true;
    for (auto _ : state) {
        double ours_seconds = 0;
        if (ours_first) {
            ours_seconds = measured(ours, ours_usage);
            curl_total += measured(curl, curl_usage);
        } else {
            curl_total += measured(curl, curl_usage);
            ours_seconds = measured(ours, ours_usage);
        }
        ours_first = !ours_first;
        ours_total += ours_seconds;
        state.SetIterationTime(ours_seconds);
    }
    auto const runs = static_cast<double>(state.iterations());
    state.counters["ours_s"] = ours_total / runs;
    state.counters["curl_s"] = curl_total / runs;
    state.counters["ours_cpu_s"] = ours_usage.cpu_seconds / runs;
    state.counters["curl_cpu_s"] = curl_usage.cpu_seconds / runs;
    state.counters["ours_csw"] = ours_usage.context_switches / runs;
    state.counters["curl_csw"] = curl_usage.context_switches / runs;
    state.counters["ratio"] = curl_total / ours_total;
}

}
