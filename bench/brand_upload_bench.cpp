// A 200 MiB picked-file upload through brand_upload beside `curl -F file=@…` sending the same file
// to the same loopback HTTPS server (Node's https module, reading and dropping the body). Both are
// whole processes. The figure to read is "ratio" (curl's time over ours); the aim is 0.8 or more.
//
//     brand_upload_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>

#include "brand_bench_support.h"
#include "common/async/block_on.h"
#include "common/async/semaphore.h"
#include "common/json/json_value.h"
#include "common/process/child.h"
#include "desktop/brand/brand_upload.h"
#include "desktop/brand/picked_paths.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using common::json::Value;

// Starts this same executable again as the uploading worker, so one binary holds both the
// benchmark and its subject. BrandUploadBesideCurl puts certificates, payload and server script in
// a temporary folder, learns the Node server's port from its output, then hands run_beside_curl
// two callbacks that each time one process. In the worker, run_worker makes a single upload and
// reports the outcome through its exit code and stderr.
constexpr std::uint64_t upload_bytes = 200ULL * 1024 * 1024;

// A TLS sink: answers every request with the number of body bytes it read. It prints its port.
constexpr std::string_view sink_script = R"(
const https = require('node:https');
const fs = require('node:fs');
const server = https.createServer({ key: fs.readFileSync(process.argv[2]), cert: fs.readFileSync(process.argv[3]) }, (request, response) => {
  let received = 0;
  request.on('data', (chunk) => { received += chunk.length; });
  request.on('end', () => { response.writeHead(200, { 'Content-Type': 'text/plain' }); response.end(String(received)); });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

// "--brand-bench-worker CA PORT FILE": one brand_upload of the file as a picked path.
int run_worker(std::vector<std::string> const& arguments)
{
    common::async::Runtime runtime;
    auto policy = std::make_shared<desktop::BrandNetPolicySlot>();
    auto client = bench::worker_client(
        runtime, arguments.at(2), static_cast<std::uint16_t>(std::stoi(arguments.at(3))), policy);
    auto picked = std::make_shared<desktop::PickedPaths>();
    // The request below carries the path this call returns, and the services share the same
    // PickedPaths object, so the path must be remembered before the upload starts.
    auto remembered = desktop::picked_paths_remember(*picked, arguments.at(4));
    if (!remembered)
        return 1;
    auto services = std::make_shared<desktop::BrandFileServices const>(desktop::BrandFileServices { .client = client,
        .picked = picked,
        .upload_gate = std::make_shared<common::async::Semaphore>(2),
        .shell = nullptr });
    desktop::CommandRequest request {
        .command = "brand_upload", .window_label = "main", .args = {}, .channels = nullptr, .context = { runtime }
    };
    request.args.add("req",
        Value { { "url", "https://api.zarn.dev/upload" },
            { "files",
                Value::array(
                    { Value { { "field", "file" }, { "filename", "big.bin" }, { "path", remembered->path } } }) } });
    auto answered = common::async::block_on(runtime, desktop::brand_upload(services, std::move(request)));
    // Two layers can fail: the outer result is block_on's, the inner one brand_upload's. The order
    // of the tests matters, since each layer is dereferenced only once it is known to hold a
    // value. Only an inner failure has text to print; another status than 200 leaves the message
    // empty.
    if (!answered || !*answered || (**answered)["status"] != 200) {
        std::fprintf(stderr, "upload failed: %s\n", answered && !*answered ? answered->error().c_str() : "");
        return 1;
    }
    return 0;
}

// The initialiser runs before main, so a process started with the worker flag reaches run_worker
// ahead of the benchmark library's own argument handling.
int const worker_exit = bench::enter_worker_if_asked(&run_worker);

void BrandUploadBesideCurl(benchmark::State& state)
{
    test::TempFolder temp("zarn-brand-upload-bench");
    auto ca = test::TestCa::create();
    // A failed CA becomes a failed certificate, so the one check below covers both.
    auto certificate = ca ? ca->issue_server_certificate({ "api.zarn.dev" }) : std::unexpected(std::string("no CA"));
    if (!certificate) {
        state.SkipWithError("no certificate");
        return;
    }
    test::write_file(temp / "ca.pem", ca->certificate_pem());
    test::write_file(temp / "key.pem", certificate->private_key_pem);
    test::write_file(temp / "cert.pem", certificate->certificate_pem);
    test::write_file(temp / "sink.js", sink_script);
    {
        std::string block(1 << 20, '\0');
        for (std::size_t index = 0; index < block.size(); ++index)
            block[index] = static_cast<char>(index * 131 + 7);
        std::ofstream out(temp / "big.bin", std::ios::binary);
        // Only whole 1 MiB blocks are written: 200 of them give exactly upload_bytes, which must
        // stay a multiple of the block size. Leaving the scope closes the file, so its last bytes
        // are flushed before either side reads it.
        for (std::uint64_t written = 0; written < upload_bytes; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    common::process::SpawnOptions sink;
    sink.program = "node";
    // The script takes the key from argv[2] and the certificate from argv[3], so this order must
    // match it.
    sink.arguments = { (temp / "sink.js").string(), (temp / "key.pem").string(), (temp / "cert.pem").string() };
    sink.stdin_mode = common::process::Stdio::Pipe;
    sink.stdout_mode = common::process::Stdio::Pipe;
    auto child = common::process::spawn(sink);
    if (!child) {
        state.SkipWithError("node cannot start");
        return;
    }
    // The sink ends when its standard input closes, with the Child.
    auto sink_stdin = child->take_stdin();
    auto sink_stdout = child->take_stdout();
    std::string port;
    char c = 0;
    // The script prints the port from its listen callback, so this read also waits until the
    // server is listening. The output "40123\n" gives "40123"; end of file ends the loop too.
    while (::read(sink_stdout.get(), &c, 1) == 1 && c != '\n')
        port.push_back(c);

    auto const self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto const ca_file = (temp / "ca.pem").string();
    auto const file = (temp / "big.bin").string();
    bench::run_beside_curl(
        state,
        [&] {
            return bench::timed_run_seconds(self, { std::string(bench::worker_flag), ca_file, port, file }, 600s);
        },
        [&] {
            // --connect-to changes only where the connection goes: the URL keeps the name the
            // certificate was issued for. --fail turns an HTTP error status into a failing exit
            // code.
            return bench::timed_run_seconds("curl",
                { "--silent", "--fail", "--http1.1", "--output", "/dev/null", "--cacert", ca_file, "--connect-to",
                    "api.zarn.dev:443:127.0.0.1:" + port, "-F", "file=@" + file, "https://api.zarn.dev/upload" },
                600s);
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(upload_bytes) * state.iterations());
}

}

BENCHMARK(BrandUploadBesideCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
