// WHATWG URL parsing, serialisation and origin over the same 10,000 URLs: our parser beside Node's
// own URL class, each as a whole process (url_bench_worker, `node url_bench_peer.js`) reading the
// same input file and writing "href<TAB>origin" per line to its own output file. The outputs must
// be byte-identical, or the run stops with the first line that differs.
//
// ProcessVsNode: the iteration time is our process; the counters give Node's process time
// (node_ms), ours (ours_ms) and node_ms / ours_ms (ratio; above 1 means we are faster). Node's
// figure includes its start-up, as a program calling either would pay it. InProcess: our parser
// alone, without process start or file I/O.
#include "common/process/run_to_completion.h"
#include "common/url/url.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Addresses as pages and the cloud use them, with the forms that make parsing work: IPv4 number
// forms, IPv6, international and percent-encoded names, userinfo, ports, dot segments, queries.
std::vector<std::string> make_corpus(std::size_t count)
{
    std::vector<std::string> const schemes = { "https://", "https://", "https://", "http://", "wss://", "ws://",
        "ftp://", "HTTPS://", "file:///", "mailto:", "foo://", "data:" };
    std::vector<std::string> const hosts = { "api.zarn.dev", "www.example.com", "Sub.Domain.Example.ORG.",
        "cdn-7.assets.example.net", "127.0.0.1", "0x7f.1", "2130706433", "10.0.0.12", "192.168.001.010", "[::1]",
        "[2001:DB8:0:0:8:800:200C:417A]", "[::ffff:192.168.1.10]",
        "b\xC3\xBC"
        "cher.de",
        "m\xC3\xBCnchen.example", "\xE6\x97\xA5\xE6\x9C\xAC.jp", "ex%61mple.com", "xn--bcher-kva.de", "localhost",
        "storage.blob.example.org" };
    std::vector<std::string> const userinfos = { "", "", "", "", "", "user@", "user:secret@" };
    std::vector<std::string> const ports = { "", "", "", ":443", ":80", ":8443", ":3000", ":0080" };
    std::vector<std::string> const paths = { "/", "/v1/meetings", "/v1/meetings/1234/transcript", "/a/b/../c/./d",
        "/%2e%2e/x", "/files/report%20final.pdf", "/caf\xC3\xA9/men\xC3\xBC", "/search", "/api/v2/users/42/avatar.png",
        "/path with spaces/and\"quotes\"", "" };
    std::vector<std::string> const queries = { "", "", "?q=zarn+edge&lang=fr", "?page=2&sort=-date",
        "?redirect=https%3A%2F%2Fexample.com%2F", "?name='O'Brien'", "?x=\xC3\xA4\xC3\xB6" };
    std::vector<std::string> const fragments = { "", "", "", "#section-2", "#top", "#a b" };

    std::mt19937 random(10'000);
    auto pick = [&](std::vector<std::string> const& from) -> std::string const& {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::vector<std::string> corpus;
    corpus.reserve(count);
    while (corpus.size() < count) {
        std::string const& scheme = pick(schemes);
        if (scheme == "mailto:")
            corpus.push_back("mailto:user" + std::to_string(corpus.size()) + "@example.com");
        else if (scheme == "data:")
            corpus.push_back("data:text/plain;charset=utf-8,hello%20world");
        else if (scheme == "file:///")
            corpus.push_back("file:///home/user/Documents" + pick(paths));
        else
            corpus.push_back(
                scheme + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths) + pick(queries) + pick(fragments));
    }
    return corpus;
}

struct Files {
    fs::path folder;
    fs::path input;
    std::vector<std::string> corpus;

    Files()
    {
        folder = fs::temp_directory_path() / ("zarn-url-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        input = folder / "urls.txt";
        corpus = make_corpus(10'000);
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        for (auto const& url : corpus)
            out << url << '\n';
    }
    ~Files() { fs::remove_all(folder); }
};

Files const& files()
{
    static Files const instance;
    return instance;
}

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs one whole process; its wall time in seconds, or an error text.
std::expected<double, std::string> run_process(std::string program, std::vector<std::string> arguments)
{
    auto const started = std::chrono::steady_clock::now();
    auto run
        = zarn::common::process::run_to_completion({ .program = std::move(program), .arguments = std::move(arguments) },
            { .time_limit = std::chrono::seconds(60) });
    auto const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success())
        return std::unexpected("exited with failure: " + run->stderr_bytes);
    return elapsed;
}

std::string first_difference(std::string const& ours, std::string const& theirs)
{
    std::istringstream a(ours), b(theirs);
    std::string line_a, line_b;
    for (std::size_t line = 0;; ++line) {
        bool const more_a = static_cast<bool>(std::getline(a, line_a));
        bool const more_b = static_cast<bool>(std::getline(b, line_b));
        if (!more_a && !more_b)
            return "outputs differ";
        if (line_a != line_b || more_a != more_b)
            return "line " + std::to_string(line + 1) + " (" + files().corpus.at(line) + "): ours " + line_a + ", Node "
                + line_b;
    }
}

void ProcessVsNode(benchmark::State& state)
{
    auto const& f = files();
    auto const ours_out = f.folder / "ours.txt";
    auto const node_out = f.folder / "node.txt";
    double ours_total = 0, node_total = 0;
    for (auto _ : state) {
        auto const ours = run_process(ZARN_URL_BENCH_WORKER, { f.input.string(), ours_out.string() });
        auto const node = run_process("node", { ZARN_URL_BENCH_PEER_SCRIPT, f.input.string(), node_out.string() });
        if (!ours || !node) {
            state.SkipWithError((ours ? node.error() : ours.error()).c_str());
            return;
        }
        state.SetIterationTime(*ours);
        ours_total += *ours;
        node_total += *node;
    }
    auto const ours_text = read_all(ours_out);
    auto const node_text = read_all(node_out);
    if (ours_text != node_text) {
        state.SkipWithError(first_difference(ours_text, node_text).c_str());
        return;
    }
    auto const n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_total / n * 1e3;
    state.counters["node_ms"] = node_total / n * 1e3;
    state.counters["ratio"] = node_total / ours_total;
    state.counters["urls"] = static_cast<double>(f.corpus.size());
}

void InProcess(benchmark::State& state)
{
    auto const& corpus = files().corpus;
    for (auto _ : state) {
        for (auto const& text : corpus) {
            auto url = zarn::common::url::parse_url(text);
            if (url) {
                auto href = url->href();
                auto origin = url->origin();
                benchmark::DoNotOptimize(href);
                benchmark::DoNotOptimize(origin);
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

BENCHMARK(ProcessVsNode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(InProcess)->Unit(benchmark::kMillisecond);

}
