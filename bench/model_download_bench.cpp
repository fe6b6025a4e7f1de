// A language-model download (2 GiB by default; ZARN_BENCH_DOWNLOAD_MIB changes it) from a loopback
// HTTP server, beside `curl -o` followed by `sha256sum` on the same file. Both sides are whole
// processes fetching the same file from the same server (python3's http.server); ours is this
// binary started again as a worker that runs the download task of download_model (fetch, hash while
// writing, publish, marker). "ratio" is the peer's time over ours (aim: 1 or more, since we hash as
// we write).
//
//     model_download_bench
#include <benchmark/benchmark.h>

#include "brand_bench_support.h"
#include "common/crypto/sha256.h"
#include "common/download/model_file_fetch.h"
#include "common/http/http_client.h"
#include "common/process/child.h"
#include "common/process/spawn.h"
#include "edge-stt/model/model_downloader.h"
#include "testing/temp_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace zarn;
using namespace std::chrono_literals;

constexpr std::string_view worker_flag = "--download-bench-worker";

std::uint64_t download_bytes()
{
    char const* mib = std::getenv("ZARN_BENCH_DOWNLOAD_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 2048ull) * 1'048'576ull;
}

// "--download-bench-worker URL SHA256 SIZE DESTINATION": the download task of download_model.
int run_worker(std::vector<std::string> const& arguments)
{
    auto client = common::http::HttpClient::create();
    if (!client)
        return 2;
    stt::ModelDownloader downloader(std::make_shared<common::http::HttpClient const>(std::move(*client)),
        stt::ModelDownloadSettings {}, stt::SpeechModelCatalog {});
    common::download::ModelFileSpec const file {
        .name = "model.gguf", .url = arguments.at(2), .sha256 = arguments.at(3), .size = std::stoull(arguments.at(4))
    };
    auto const downloaded
        = downloader.download_model_file_task(file, arguments.at(5), [](stt::DownloadProgress const&) {});
    if (!downloaded) {
        std::fprintf(stderr, "download failed: %s\n", downloaded.error().c_str());
        return 1;
    }
    return 0;
}

int enter_worker_if_asked()
{
    auto const arguments = bench::own_arguments();
    if (arguments.size() >= 2 && arguments[1] == worker_flag)
        std::_Exit(run_worker(arguments));
    return 0;
}

int const worker_exit = enter_worker_if_asked();

// The file's digest, read once (a sparse file of zeros: the server reads it fast, and the bytes
// are what both sides fetch and hash).
std::string make_source(std::filesystem::path const& path, std::uint64_t size)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return {};
    ::close(fd);
    common::crypto::Sha256Hasher hasher;
    std::vector<std::byte> zeros(1 << 20);
    for (std::uint64_t done = 0; done < size; done += zeros.size())
        hasher.update(std::span<std::byte const>(zeros.data(), std::min<std::uint64_t>(zeros.size(), size - done)));
    return hasher.finish_hex();
}

void DownloadBesideCurlAndSha256sum(benchmark::State& state)
{
    benchmark::DoNotOptimize(worker_exit);
    test::TempFolder temp("zarn-download-bench");
    auto const size = download_bytes();
    std::filesystem::create_directories(temp / "served");
    auto const digest = make_source(temp / "served" / "model.gguf", size);
    if (digest.empty()) {
        state.SkipWithError("cannot make the source file");
        return;
    }

    common::process::SpawnOptions server;
    server.program = "python3";
    server.arguments = { "-u", "-c",
        "import http.server,functools,sys\n"
        "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self,*a): pass\n"
        "h=functools.partial(Quiet,directory=sys.argv[1])\n"
        "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
        "print(s.server_address[1],flush=True)\n"
        "s.serve_forever()\n",
        (temp / "served").string() };
    server.stdin_mode = common::process::Stdio::Null;
    server.stdout_mode = common::process::Stdio::Pipe;
    auto child = common::process::spawn(server);
    if (!child) {
        state.SkipWithError("python3 cannot start");
        return;
    }
    auto server_stdout = child->take_stdout();
    std::string port;
    char c = 0;
    while (::read(server_stdout.get(), &c, 1) == 1 && c != '\n')
        port.push_back(c);
    auto const url = "http://127.0.0.1:" + port + "/model.gguf";
    auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto const ours_file = temp / "ours.gguf";
    auto const curl_file = temp / "curl.gguf";

    bench::run_beside_curl(
        state,
        [&] {
            std::filesystem::remove(ours_file);
            std::filesystem::remove(ours_file.string() + ".verified");
            return bench::timed_run_seconds(
                self, { std::string(worker_flag), url, digest, std::to_string(size), ours_file.string() }, 1800s);
        },
        [&] {
            std::filesystem::remove(curl_file);
            auto const fetch = bench::timed_run_seconds(
                "curl", { "--silent", "--fail", "--output", curl_file.string(), url }, 1800s);
            return fetch + bench::timed_run_seconds("sha256sum", { curl_file.string() }, 1800s);
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

}

BENCHMARK(DownloadBesideCurlAndSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
