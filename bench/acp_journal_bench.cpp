// The turn journal against the bare operations it is built on, all figures from one run:
//
//   AdmissionOnFullJournal beside BareAtomicWriteOfSameSnapshot: one admission on a full journal
//   (1,024 entries, 255 of them unreleased with full replay buffers, 1,024 contexts holding 16 MiB of
//   dossiers), which copies the state, compares, encodes and writes the whole snapshot, against
//   write_file_atomically of the same snapshot bytes; the fsync is meant to be the limit (aim: a
//   time ratio of at most 1.3). RepeatedAcknowledgement is a no-change mutation on the same state,
//   which writes nothing (aim: under 5 % of the write).
//   FirstOpenOf40MibSnapshot beside BareParseOf40MibSnapshot: the first open of a 40 MiB state.json
//   (read, decode, check, recover, write back, marker) against a bare parse of the same bytes
//   (aim: at most 1.5); DecodeOf40MibSnapshot is the open's decoding alone, and
//   BareParseAndWriteOf40MibSnapshot the bare parse plus the write-back the open must do.
//   FirstOpenBesideBareParseAndWrite takes the open and that floor in turns within one run and
//   gives the ratio of their medians (aim: at most 1.3).
//
// The journal folder lies under ZARN_BENCH_DIR (default: the current folder), so that the fsync is
// that of a real disk rather than of a memory file system.
#include "common/files/atomic_write.h"
#include "common/json/json_reader.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/record/journal_snapshot.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/acp/record/turn_replay.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zarn::edge::acp;
using zarn::common::json::Value;

std::filesystem::path bench_folder(std::string const& name)
{
    char const* base = std::getenv("ZARN_BENCH_DIR");
    auto folder = std::filesystem::path(base ? base : ".") / ("acp-journal-bench-" + name);
    std::filesystem::remove_all(folder);
    return folder;
}

std::string id_of(std::size_t number)
{
    char text[33];
    std::snprintf(text, sizeof text, "%032zx", number);
    return text;
}

Value dossier_of(std::size_t number, std::size_t bytes)
{
    Value dossier = Value::object();
    dossier["id"] = "session-" + std::to_string(number);
    dossier["process_id"] = 1;
    dossier["opened"]
        = Value { { "cwd", "/work" }, { "additional", Value::array() }, { "mcp_servers", Value::array() } };
    dossier["roots"] = Value::array();
    dossier["applied"] = Value { { "mode", nullptr }, { "options", Value { { "notes", std::string(bytes, 'd') } } } };
    dossier["briefing"] = nullptr;
    dossier["config"] = Value { { "config_options", nullptr }, { "modes", nullptr } };
    dossier["instance"] = "i";
    return dossier;
}

// A full journal: 1,024 entries (the first 769 released, the others running with full replay
// buffers and prompts of `prompt_bytes`) and 1,024 contexts of `dossier_bytes` each.
void fill(JournalState& state, std::uint64_t now, std::size_t prompt_bytes, std::size_t dossier_bytes, bool is_running)
{
    state.entries.clear();
    state.contexts.clear();
    auto event = std::make_shared<RetainedEvents>();
    for (std::uint64_t sequence = 1; sequence <= 128; ++sequence)
        event->push_back(std::make_shared<RetainedEvent const>(
            RetainedEvent { Value(std::string(4'080, 'e')), sequence, 4'096 - 4 }));
    for (std::size_t i = 0; i < 1'024; ++i) {
        auto entry = std::make_shared<Entry>();
        entry->agent = "agent";
        entry->conversation = "conv-" + std::to_string(i);
        entry->turn = "turn-" + std::to_string(i);
        entry->result_id = id_of(i);
        entry->generation = 1;
        entry->payload_hash = id_of(i) + id_of(i);
        entry->issued_at_ms = now - 1'000 + i;
        entry->created = now - 1'000 + i;
        entry->tools = Checkpoint { .observed = true, .truncated = false, .calls = {} };
        if (i < 769) {
            entry->ended = now;
            entry->released = "acknowledged";
        } else {
            entry->prompt = std::string(prompt_bytes, 'p');
            if (is_running) {
                entry->started = now;
                entry->last_sequence = 128;
                entry->replay = ReplayBuffer {
                    .events = event, .floor_sequence = 0, .retained_bytes = 128 * 4'092, .events_available = true
                };
            } else {
                entry->ended = now;
                entry->terminal = Value { { "text", "" }, { "text_truncated", false }, { "stop_reason", "end_turn" } };
            }
        }
        state.entries.push_back(std::move(entry));
        state.contexts.push_back(std::make_shared<Context>(Context { .agent = "agent",
            .conversation = "conv-" + std::to_string(i),
            .binding = id_of(i) + id_of(i),
            .dossier = dossier_of(i, dossier_bytes),
            .touched_ms = now }));
    }
}

struct FullJournal {
    FullJournal()
        : folder(bench_folder("full"))
        , registry(JournalOptions { .clock = std::make_shared<zarn::common::SystemClock const>() })
    {
        journal = *registry.open(folder);
        auto const now = journal->now_ms();
        journal->change_in_place([&](JournalState& state) { fill(state, now, 16'384, 16'384 - 320, true); });
        // One no-change-free write so that state.json holds the full state.
        journal->mutate([](JournalState& state) -> std::expected<void, std::string> {
            state.admission_floor_ms = 1;
            return {};
        });
        snapshot_bytes = encode_journal_snapshot(journal->snapshot());
    }

    std::filesystem::path folder;
    JournalRegistry registry;
    std::shared_ptr<TurnJournal> journal;
    std::string snapshot_bytes;
};

FullJournal& full_journal()
{
    static FullJournal made;
    return made;
}

void AdmissionOnFullJournal(benchmark::State& state)
{
    auto& full = full_journal();
    std::size_t turn = 0;
    for (auto _ : state) {
        auto const now = full.journal->now_ms();
        TurnAdmission request { .agent = "agent",
            .conversation = "bench",
            .turn = "bench-" + std::to_string(turn++),
            .prompt = "one more turn",
            .issued_at_ms = now,
            .generation = 1 };
        auto admitted = admit_turn(full.journal, request);
        if (!admitted || !std::holds_alternative<TurnRecorder>(*admitted)) {
            state.SkipWithError(admitted ? "not admitted" : admitted.error().c_str());
            return;
        }
        state.PauseTiming();
        std::string const result_id = std::get<TurnRecorder>(*admitted).result_id();
        // Keep the journal full and at 255 unreleased: the new turn ends and is released.
        (void)record_turn_outcome(std::get<TurnRecorder>(*admitted), TurnFailure { "bench" });
        full.journal->mutate([&](JournalState& journal_state) -> std::expected<void, std::string> {
            for (auto& entry : journal_state.entries) {
                if (entry->result_id == result_id)
                    release_turn_entry(own_entry(entry), "acknowledged");
            }
            return {};
        });
        state.ResumeTiming();
    }
    state.counters["snapshot_bytes"] = static_cast<double>(full.snapshot_bytes.size());
}

void BareAtomicWriteOfSameSnapshot(benchmark::State& state)
{
    auto& full = full_journal();
    auto const target = full.folder / "bare.json";
    for (auto _ : state) {
        auto written = zarn::common::files::write_file_atomically(target, full.snapshot_bytes);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
    }
    state.counters["snapshot_bytes"] = static_cast<double>(full.snapshot_bytes.size());
}

// The encoding alone, for where the admission's time goes.
void EncodeOfFullSnapshot(benchmark::State& state)
{
    auto& full = full_journal();
    auto const snapshot = full.journal->snapshot();
    for (auto _ : state) {
        auto bytes = encode_journal_snapshot(snapshot);
        benchmark::DoNotOptimize(bytes);
    }
}

void RepeatedAcknowledgement(benchmark::State& state)
{
    auto& full = full_journal();
    for (auto _ : state) {
        auto acknowledged = full.journal->mutate([](JournalState& journal_state) -> std::expected<void, std::string> {
            prune_expired_entries(journal_state, JournalLimits {}, 0);
            for (auto& entry : journal_state.entries) {
                if (entry_matches_turn(*entry, "agent", "conv-0", "turn-0") && entry->released != "acknowledged")
                    release_turn_entry(own_entry(entry), "acknowledged");
            }
            return {};
        });
        benchmark::DoNotOptimize(acknowledged);
    }
}

std::string const& snapshot_of_40_mib()
{
    static std::string const bytes = [] {
        JournalState state;
        fill(state, 1'700'000'000'000, 90'000, 16'384 - 320, false);
        return encode_journal_snapshot(state);
    }();
    return bytes;
}

// Leaves `bytes` as the journal's snapshot in `folder`, on the disk and with no lock file, as an
// earlier run of the program leaves it: a snapshot written just before the open and still waiting
// in the page cache would have the disk write it back while the open writes and flushes its own,
// and then be thrown away by the open's rename, a cost no real first open pays.
std::expected<void, std::string> place_snapshot(std::filesystem::path const& folder, std::string const& bytes)
{
    std::filesystem::remove(folder / "journal.lock");
    return zarn::common::files::write_file_atomically(folder / "state.json", bytes);
}

// The open closes the snapshot file it replaced on a thread of its own, and that close is where
// the kernel drops the old file's cached pages. Waited for outside the timings, so that the next
// side timed does not meet it.
void wait_for_replaced_files()
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        bool is_held = false;
        for (auto const& link : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            auto const target = std::filesystem::read_symlink(link.path(), error);
            is_held = is_held || (!error && target.native().ends_with(" (deleted)"));
        }
        if (!is_held)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FirstOpenOf40MibSnapshot(benchmark::State& state)
{
    auto const& bytes = snapshot_of_40_mib();
    auto const folder = bench_folder("open");
    std::filesystem::create_directories(folder);
    for (auto _ : state) {
        state.PauseTiming();
        if (auto placed = place_snapshot(folder, bytes); !placed) {
            state.SkipWithError(placed.error().c_str());
            return;
        }
        JournalRegistry registry(JournalOptions { .clock = std::make_shared<zarn::common::SystemClock const>() });
        state.ResumeTiming();
        auto opened = registry.open(folder);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            return;
        }
        state.PauseTiming();
        opened->reset();
        wait_for_replaced_files();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// As the open decodes: the records refer to their parts of the text read instead of copying them.
// The decoded state is freed outside the timing, as the open hands it on.
void DecodeOf40MibSnapshot(benchmark::State& state)
{
    auto const bytes = std::make_shared<std::string const>(snapshot_of_40_mib());
    for (auto _ : state) {
        auto decoded = deserialize_journal_state(bytes);
        benchmark::DoNotOptimize(decoded);
        state.PauseTiming();
        decoded = std::unexpected(std::string());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}

void BareParseOf40MibSnapshot(benchmark::State& state)
{
    auto const& bytes = snapshot_of_40_mib();
    for (auto _ : state) {
        auto parsed = zarn::common::json::parse(bytes);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["snapshot_bytes"] = static_cast<double>(bytes.size());
}

// The open writes the snapshot back (and flushes it) before it hands the journal out: the bare
// parse plus a bare atomic write of the same bytes is the floor of what it can cost.
void BareParseAndWriteOf40MibSnapshot(benchmark::State& state)
{
    auto const& bytes = snapshot_of_40_mib();
    auto const target = bench_folder("bare-open") / "state.json";
    std::filesystem::create_directories(target.parent_path());
    for (auto _ : state) {
        auto parsed = zarn::common::json::parse(bytes);
        benchmark::DoNotOptimize(parsed);
        auto written = zarn::common::files::write_file_atomically(target, bytes);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The first open and its peer, the bare parse plus one atomic write of the same bytes, taken in
// turns within one run (the order swapped every round) so that both meet the same load on a
// shared machine: counters give the median time of each and the ratio of the medians.
void FirstOpenBesideBareParseAndWrite(benchmark::State& state)
{
    auto const& bytes = snapshot_of_40_mib();
    auto const folder = bench_folder("open-alternated");
    auto const bare_target = bench_folder("bare-alternated") / "state.json";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(bare_target.parent_path());
    // Besides the open's own time, the time until the replaced file it closes apart is closed
    // (polled every millisecond): the open hands the journal out before that close, whose cost
    // the peer's rename pays inside its time.
    std::vector<double> ours_with_close_ms;
    auto const ours = [&]() -> std::expected<double, std::string> {
        if (auto placed = place_snapshot(folder, bytes); !placed)
            return std::unexpected(placed.error());
        JournalRegistry registry(JournalOptions { .clock = std::make_shared<zarn::common::SystemClock const>() });
        auto const start = std::chrono::steady_clock::now();
        auto opened = registry.open(folder);
        auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        if (!opened)
            return std::unexpected(opened.error());
        wait_for_replaced_files();
        ours_with_close_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        return took.count();
    };
    auto const peer = [&]() -> std::expected<double, std::string> {
        auto const start = std::chrono::steady_clock::now();
        auto parsed = zarn::common::json::parse(bytes);
        benchmark::DoNotOptimize(parsed);
        auto written = zarn::common::files::write_file_atomically(bare_target, bytes);
        auto const took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        if (!written)
            return std::unexpected(written.error());
        return took.count();
    };
    std::vector<double> ours_ms;
    std::vector<double> peer_ms;
    for (auto _ : state) {
        bool const is_ours_first = ours_ms.size() % 2 == 0;
        auto first = is_ours_first ? ours() : peer();
        auto second = is_ours_first ? peer() : ours();
        if (!first || !second) {
            state.SkipWithError((first ? second : first).error().c_str());
            return;
        }
        ours_ms.push_back(is_ours_first ? *first : *second);
        peer_ms.push_back(is_ours_first ? *second : *first);
    }
    auto const median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    state.counters["ours_ms"] = median(ours_ms);
    state.counters["peer_ms"] = median(peer_ms);
    state.counters["ratio"] = median(peer_ms) > 0 ? median(ours_ms) / median(peer_ms) : 0.0;
    state.counters["ours_with_close_ms"] = median(ours_with_close_ms);
    state.counters["ratio_with_close"] = median(peer_ms) > 0 ? median(ours_with_close_ms) / median(peer_ms) : 0.0;
}

BENCHMARK(AdmissionOnFullJournal)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BareAtomicWriteOfSameSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(EncodeOfFullSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(RepeatedAcknowledgement)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstOpenOf40MibSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(DecodeOf40MibSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BareParseOf40MibSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BareParseAndWriteOf40MibSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstOpenBesideBareParseAndWrite)->Unit(benchmark::kMillisecond)->Iterations(9);

}
