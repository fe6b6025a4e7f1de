// Authenticated HTTPS requests through our own client (destination judged, client built, credential
// header, request, body counted and dropped: everything of a request but the policy and the secret
// read) beside the program's libcurl HttpClient making the same request, each on a fresh connection
// against one loopback HTTPS server. Argument 0: the test CA as the only trust anchor on both sides
// (a grant with a certificate); 1: the system's bundle with the test CA added, read from
// SSL_CERT_FILE by us and from the same file by libcurl (a grant without one).
// Batches alternate between the two sides; "ratio" is the median of the per-pair ratios of requests
// per second (ours over libcurl's; aim: at least 0.8).
//
//     secret_http_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "edge-core/secrets/http/authenticated_http_permits.h"
#include "edge-core/secrets/http/secret_http_executor.h"
#include "testing/fake_resolver.h"
#include "testing/http_test_server.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using edge::secrets::SecretHttpOutcome;

constexpr int batch_requests = 100;
constexpr std::string_view token = "bench-token";

// Makes one complete request and drops its client afterwards, which is what gives each request a
// fresh connection. The parameters are taken by value because the coroutine may run after the
// caller's own copies are gone. A failure to prepare the client or the credential is returned as
// the outcome, before anything is sent.
boost::asio::awaitable<SecretHttpOutcome> one_request(
    std::shared_ptr<common::http::Resolver const> resolver, common::url::Url url, std::optional<std::string> ca_pem)
{
    edge::secrets::SecretHttpLimits const limits;
    auto client = co_await edge::secrets::prepare_secret_http_client(resolver, url, ca_pem, true, limits);
    if (!client)
        co_return std::unexpected(client.error());
    auto credential = edge::secrets::bearer_credential(edge::secrets::SecretText(token));
    if (!credential)
        co_return std::unexpected(credential.error());
    // The exchange carries the same URL the client was prepared for, so the two must be changed
    // together.
    edge::secrets::AuthorizedHttpExchange exchange { .method = "GET", .url = url, .headers = {}, .body = {} };
    co_return co_await edge::secrets::send_authenticated_http_request(
        std::move(*client), std::move(exchange), std::move(*credential));
}

// Runs its requests one after another and gives 1 at the first failure, 0 when all succeed. The
// permits are held by reference, so they must outlive the coroutine; the benchmark keeps them in
// its own frame and blocks until the batch is done.
boost::asio::awaitable<int> our_batch(std::shared_ptr<common::http::Resolver const> resolver,
    edge::secrets::AuthenticatedHttpPermits& permits, common::url::Url url, std::optional<std::string> ca_pem)
{
    for (int index = 0; index < batch_requests; ++index) {
        auto outcome = co_await edge::secrets::run_authenticated_http(permits, 45s, one_request(resolver, url, ca_pem));
        // A status other than 200 fails the batch too, since a quick error answer would otherwise
        // count as a fast request.
        if (!outcome || outcome->status != 200) {
            std::fprintf(stderr, "our request %d failed: %s\n", index, outcome ? "status" : outcome.error().c_str());
            co_return 1;
        }
    }
    co_return 0;
}

// The counterpart of our_batch, with the same count, the same sequence and the same test of the
// status, so that the two times can be divided.
int curl_batch(common::http::HttpClient const& client, common::http::HttpRequest const& request)
{
    for (int index = 0; index < batch_requests; ++index) {
        auto response = client.perform(request);
        if (!response || response->status != 200) {
            std::fprintf(stderr, "libcurl request %d failed\n", index);
            return 1;
        }
    }
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void SecretHttpBesideHttpClient(benchmark::State& state)
{
    auto ca = test::TestCa::create();
    // If the CA could not be made, its error is passed on as the certificate's, so one check
    // covers both steps. Past that check, ca is known to hold a value.
    auto certificate = ca ? ca->issue_server_certificate({ "api.test" }, {}) : std::unexpected(ca.error());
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
    // The port is known only once the server runs, so the address is put together here. The host
    // has to be api.test, the name in the certificate; both sides are told below that it stands
    // for 127.0.0.1.
    auto const address = fmt::format("https://api.test:{}/small", (*server)->port());
    auto url = common::url::parse_url(address);
    auto http_client = common::http::HttpClient::create();
    if (!url || !http_client) {
        state.SkipWithError("no url or no HttpClient");
        return;
    }

    common::async::Runtime runtime;
    auto resolver = std::make_shared<test::FakeResolver>();
    resolver->answer("api.test", { "127.0.0.1" });
    edge::secrets::AuthenticatedHttpPermits permits;

    common::http::HttpRequest request;
    request.url = address;
    request.headers.push_back({ .name = "authorization", .value = fmt::format("Bearer {}", token) });
    request.version = common::http::HttpVersion::Http1_1;
    // Does for libcurl what the fake resolver does for our client: no real name lookup takes place
    // for api.test.
    request.resolve.push_back({ .host = "api.test", .port = (*server)->port(), .addresses = { "127.0.0.1" } });
    request.max_body_bytes = 262'144;
    bool const is_system_trust = state.range(0) == 1;
    std::optional<std::string> ca_pem = ca->certificate_pem();
    test::TempFolder folder("zarn-secret-http-bench");
    // Declared after the folder and so destroyed before it, while the bundle file that the
    // variable names still exists.
    test::ScopedEnvironment environment;
    if (is_system_trust) {
        auto const bundle = folder / "bundle.pem";
        test::write_file(bundle, test::read_file("/etc/ssl/certs/ca-certificates.crt") + ca->certificate_pem());
        environment.set("SSL_CERT_FILE", bundle.string());
        request.trust = common::http::TlsTrustBundleFile { .path = bundle };
        // Without a certificate of its own, our client has to take its trust from the bundle in
        // SSL_CERT_FILE; leaving the value set would measure argument 0 again.
        ca_pem.reset();
    } else {
        request.trust = common::http::TlsTrustPem { .pem = ca->certificate_pem() };
    }

    std::vector<double> ratios;
    double ours_total = 0;
    double curl_total = 0;
    for (auto _ : state) {
        auto const ours_start = std::chrono::steady_clock::now();
        auto ours = common::async::block_on(runtime, our_batch(resolver, permits, *url, ca_pem));
        double const ours_seconds = seconds_since(ours_start);
        auto const curl_start = std::chrono::steady_clock::now();
        int const curl = curl_batch(*http_client, request);
        double const curl_seconds = seconds_since(curl_start);
        // Returning here also keeps the code after the loop from indexing an empty list of ratios.
        if (!ours || *ours != 0 || curl != 0) {
            state.SkipWithError("a request failed");
            return;
        }
        // The reported time is that of our batch alone; libcurl's goes only into the counters.
        state.SetIterationTime(ours_seconds);
        ours_total += ours_seconds;
        curl_total += curl_seconds;
        // Both batches have the same number of requests, so libcurl's time over ours equals our
        // rate over libcurl's. With 0.5 s for ours and 0.4 s for libcurl this gives 0.8, that is
        // 200 against 250 requests per second.
        ratios.push_back(curl_seconds / ours_seconds);
    }
    std::ranges::sort(ratios);
    double const batches = static_cast<double>(ratios.size());
    state.counters["ours_per_second"] = batches * batch_requests / ours_total;
    state.counters["curl_per_second"] = batches * batch_requests / curl_total;
    // Needs the sorted list. With ten batches this is index 5, the sixth smallest, so the upper of
    // the two middle values and not their mean.
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_lowest"] = ratios.front();
    state.counters["ratio_highest"] = ratios.back();
}

}

// With ten iterations, each argument gives ten pairs, or 1000 requests per side, and the counters
// are worked out for each argument separately.
BENCHMARK(SecretHttpBesideHttpClient)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
