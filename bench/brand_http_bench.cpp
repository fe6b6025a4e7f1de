// 1,000 small GETs through brand_http beside one curl process fetching the same 1,000 addresses on
// one kept-alive connection, against the same loopback HTTPS server. Both are whole processes:
// start-up, TLS set-up and every request. The figure to read is "ratio" (curl's time over ours) of
// BrandHttpBesideCurl: the bridge pools its connections, so it should come near 1.
// BrandHttpStartBesideCurl runs one request on each side: what starting the process and its first
// connection cost, the part of the row that does not grow with the requests.
//
//     brand_http_bench --benchmark_filter=BrandHttpBesideCurl
//
// ZARN_BENCH_WORKERS sets our process's runtime worker count (default: the runtime's own).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "brand_bench_support.h"
#include "common/async/block_on.h"
#include "common/json/json_value.h"
#include "desktop/brand/brand_http.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using common::json::Value;

constexpr int request_count = 1000;

// The GETs one after the other, each through the brand_http command's body, as one task on the
// runtime (the page's calls arrive one at a time the same way).
boost::asio::awaitable<int> fetch_all(
    std::shared_ptr<desktop::BrandNetClient> client, common::async::Runtime& runtime, int count)
{
    for (int index = 0; index < count; ++index) {
        desktop::CommandRequest request {
            .command = "brand_http", .window_label = "main", .args = {}, .channels = nullptr, .context = { runtime }
        };
        request.args.add("req",
            Value { { "method", "GET" }, { "url", fmt::format("https://api.zarn.dev/small?i={}", index) },
                { "headers", Value::object() } });
        auto answered = co_await desktop::brand_http(client, std::move(request));
        if (!answered || (*answered)["status"] != 200) {
            std::fprintf(stderr, "request %d failed\n", index);
            co_return 1;
        }
    }
    co_return 0;
}

// "--brand-bench-worker CA PORT [COUNT]".
int run_worker(std::vector<std::string> const& arguments)
{
    int const count = arguments.size() > 4 ? std::stoi(arguments[4]) : request_count;
    common::async::RuntimeOptions options;
    if (char const* workers = std::getenv("ZARN_BENCH_WORKERS"))
        options.worker_threads = std::stoul(workers);
    common::async::Runtime runtime(options);
    auto policy = std::make_shared<desktop::BrandNetPolicySlot>();
    auto client = bench::worker_client(
        runtime, arguments.at(2), static_cast<std::uint16_t>(std::stoi(arguments.at(3))), policy);
    auto done = common::async::block_on(runtime, fetch_all(client, runtime, count));
    return done ? *done : 1;
}

int const worker_exit = bench::enter_worker_if_asked(&run_worker);

// Both sides fetch the first `count` addresses.
void run_rows(benchmark::State& state, int count)
{
    auto ca = test::TestCa::create();
    auto certificate = ca ? ca->issue_server_certificate({ "api.zarn.dev" }) : std::unexpected(ca.error());
    if (!certificate) {
        state.SkipWithError("no test certificate");
        return;
    }
    auto server = test::HttpTestServer::start({ .tls = *certificate, .bind_address = "127.0.0.1" });
    if (!server) {
        state.SkipWithError("the test server cannot start");
        return;
    }
    (*server)->on("/small", test::HttpTestReply::text(200, "ok"));
    test::TempFolder temp("zarn-brand-http-bench");
    test::write_file(temp / "ca.pem", ca->certificate_pem());
    std::string config;
    for (int index = 0; index < count; ++index)
        config += fmt::format("url = \"https://api.zarn.dev/small?i={}\"\noutput = \"/dev/null\"\n", index);
    test::write_file(temp / "curl.conf", config);
    auto const port = std::to_string((*server)->port());
    auto const self = std::filesystem::read_symlink("/proc/self/exe").string();

    auto const ca_file = (temp / "ca.pem").string();
    bench::run_beside_curl(
        state,
        [&] {
            return bench::timed_run_seconds(
                self, { std::string(bench::worker_flag), ca_file, port, std::to_string(count) }, 300s);
        },
        [&] {
            return bench::timed_run_seconds("curl",
                { "--silent", "--fail", "--http1.1", "--cacert", ca_file, "--connect-to",
                    "api.zarn.dev:443:127.0.0.1:" + port, "--config", (temp / "curl.conf").string() },
                300s);
        });
}

void BrandHttpBesideCurl(benchmark::State& state)
{
    run_rows(state, request_count);
}

void BrandHttpStartBesideCurl(benchmark::State& state)
{
    run_rows(state, 1);
}

}

BENCHMARK(BrandHttpBesideCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BrandHttpStartBesideCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
