// The secret catalog at its 16 MiB limit: our read and our write beside python3's json.load plus
// json.dump of the same file (python times itself, without its start-up; compare the Ours rows
// with PythonLoadDump: their ratio should be at least 1). And the cost of the crash-safe frame: one
// native store (catalog lock, writer lock, pending record, keyring write, catalog write, clean-up)
// on a private keyring beside a bare set_password of the same value.
//
// Needs python3, and for the keyring rows gnome-keyring and dbus-daemon (scripts/setup).
#include "edge-core/secrets/catalog_operations.h"
#include "edge-core/secrets/native_operations.h"
#include "edge-core/secrets/secret_catalog_file.h"
#include "platform/credentials/credential_store_secret.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/keyring_daemon.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::edge::secrets;

// About 16 MiB of catalog text, under the limit.
std::vector<SecretAlias> large_catalog()
{
    std::vector<SecretAlias> aliases;
    std::size_t bytes = 0;
    // The loop stops on the estimated size, not on a count. With 2300 bytes an entry it makes 6957
    // entries: after 6956 the sum is 15,998,800, still below 16,000,000, and the next one brings
    // it to 16,001,100. The limit of 16 MiB is 16,777,216 bytes, which leaves room for the
    // estimate to be somewhat low.
    for (int i = 0; bytes < 16'000'000; ++i) {
        SecretAlias alias;
        alias.alias = "alias-" + std::to_string(i);
        alias.locator = "op://Private/item-" + std::to_string(i);
        alias.fields = { "token", "user" };
        alias.label = std::string(2000, 'l');
        alias.usages.push_back(HttpGrant { .origin = "https://api.example.com",
            .methods = { "GET", "POST" },
            .paths = { "/v1/items" },
            .auth = BearerAuth { "token" } });
        // An estimate for one entry: the 2000-character label plus about 300 for the other fields
        // and the JSON around them. Change it together with the label length, or the catalog
        // drifts away from the limit.
        bytes += 2300;
        aliases.push_back(std::move(alias));
    }
    return aliases;
}

// The members are built in order before the constructor body runs, so the folder exists and the
// aliases are filled when the catalog is written.
struct Fixture {
    zarn::test::TempFolder folder { "zarn-catalog-bench" };
    std::vector<SecretAlias> aliases = large_catalog();
    Fixture() { (void)write_secret_catalog(folder.path(), aliases); }
};

Fixture& fixture()
{
    // Built on the first call and then shared by the read, write and Python rows. Each row calls
    // fixture() before its loop, so building the catalog is not timed. The write row puts the same
    // aliases back, so the row order does not change what the others read.
    static Fixture instance;
    return instance;
}

void OursRead16MiB(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto document = read_secret_catalog(f.folder.path());
        if (!document)
            state.SkipWithError(document.error().c_str());
        benchmark::DoNotOptimize(document);
    }
    // The size is looked up once, after the loop, so this file access stays out of the measured
    // time.
    state.SetBytesProcessed(state.iterations() * fs::file_size(secret_catalog_path(f.folder.path())));
}
BENCHMARK(OursRead16MiB)->Unit(benchmark::kMillisecond);

void OursWrite16MiB(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        auto written = write_secret_catalog(f.folder.path(), f.aliases);
        if (!written)
            state.SkipWithError(written.error().c_str());
    }
    state.SetBytesProcessed(state.iterations() * fs::file_size(secret_catalog_path(f.folder.path())));
}
BENCHMARK(OursWrite16MiB)->Unit(benchmark::kMillisecond);

void PythonLoadDump(benchmark::State& state)
{
    auto& f = fixture();
    auto const source = secret_catalog_path(f.folder.path());
    auto const target = f.folder.path() / "python-copy.json";
    // The shell passes the program between single quotes, so the Python text itself must use
    // double quotes only. The clock starts after the imports, and the compact separators keep
    // spaces out of the copy.
    std::string const command = "python3 -c 'import json,sys,time\n"
                                "t=time.perf_counter()\n"
                                "d=json.load(open(sys.argv[1]))\n"
                                "json.dump(d,open(sys.argv[2],\"w\"),separators=(\",\",\":\"))\n"
                                "print(time.perf_counter()-t)' "
        + source.string() + " " + target.string();
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = 0;
        // A Python that failed prints no number, so fscanf does not return 1 and the row ends with
        // an error instead of a time of zero.
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
            state.SkipWithError("python3 did not run");
            if (pipe)
                pclose(pipe);
            break;
        }
        pclose(pipe);
        // Only the seconds Python printed count, as the row uses manual time; the start of the
        // shell and of the interpreter is left out.
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(PythonLoadDump)->UseManualTime()->Unit(benchmark::kMillisecond);

// An empty store means the daemon did not start, and both keyring rows test for that. Members are
// destroyed in reverse order: the store first, then the daemon, then the folder its bus lives in.
struct KeyringFixture {
    zarn::test::TempFolder folder { "zarn-native-bench" };
    std::unique_ptr<zarn::test::KeyringDaemon> daemon;
    std::shared_ptr<zarn::platform::credentials::CredentialStore> store;
    KeyringFixture()
    {
        auto started = zarn::test::KeyringDaemon::start(folder.path() / "bus");
        if (!started)
            return;
        daemon = std::move(*started);
        // Must come before the store is made: make_secret_service_store takes no address, so the
        // private bus has to be in the environment by then.
        daemon->export_bus_address();
        store = zarn::platform::credentials::make_secret_service_store();
    }
};

KeyringFixture& keyring()
{
    static KeyringFixture instance;
    return instance;
}

std::string const value(4096, 'v');

void NativeStoreCrashSafe(benchmark::State& state)
{
    auto& k = keyring();
    if (!k.store) {
        state.SkipWithError("no private keyring");
        return;
    }
    auto const vault = k.folder.path() / "vault";
    auto loaded = catalog_load_blocking(vault, {});
    NativeChangeServices services { .store = k.store, .keychain_service = "dev.zarn.bench" };
    std::string revision = loaded ? loaded->revision : std::string();
    for (auto _ : state) {
        NativeValues values;
        values.emplace("password", zarn::platform::credentials::SecretText(value));
        // Each store names the revision it builds on. The first uses the one from the load, and
        // each later one uses the revision the previous store returned, so the assignment at the
        // end of the loop is needed.
        auto stored = native_store_blocking(services, vault, revision, "mail", std::nullopt, values);
        if (!stored) {
            state.SkipWithError(stored.error().c_str());
            break;
        }
        revision = stored->revision;
    }
}
BENCHMARK(NativeStoreCrashSafe)->Unit(benchmark::kMillisecond);

void BareSetPassword(benchmark::State& state)
{
    auto& k = keyring();
    if (!k.store) {
        state.SkipWithError("no private keyring");
        return;
    }
    for (auto _ : state) {
        // The service name differs from the one in the crash-safe row, so the two rows do not
        // share an entry, while the value is the same 4096 bytes.
        auto set = k.store->set_password("dev.zarn.bench.bare", "native_secret.bare", value);
        if (!set) {
            state.SkipWithError(set.error().c_str());
            break;
        }
    }
}
BENCHMARK(BareSetPassword)->Unit(benchmark::kMillisecond);

}
