// Throughput of the project's JSON reader and writer against plain nlohmann ordered_json on the
// same documents. Compare bytes_per_second of the Ours and Nlohmann rows of one document.
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using zarn::common::json::Value;

// Many small records of strings, integers, floats and booleans: the common case.
std::string records_document()
{
    std::string text = "[";
    for (int i = 0; i < 20000; ++i) {
        if (i > 0)
            text += ',';
        // Every third record is inactive, starting with record 0, and the scores carry six
        // decimals. Record 978 gets "active":false, "score":361.860000 and, since 978 % 977 is 1,
        // "start_s":1.25.
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"user )" + std::to_string(i) + R"(","email":"user)"
            + std::to_string(i) + R"(@example.org","active":)" + (i % 3 ? "true" : "false") + R"(,"score":)"
            + std::to_string(i * 0.37) + R"(,"start_s":)" + std::to_string(i % 977) + ".25"
            + R"(,"tags":["alpha","beta"],"parent":null})";
    }
    return text + "]";
}

// A binary tree of objects and arrays twelve levels deep.
void append_tree(std::string& text, int depth)
{
    // Each call above depth 0 recurses twice, so depth 12 yields 4096 leaves under 4095 inner
    // nodes. Raising the depth by one doubles the text.
    if (depth == 0) {
        text += R"({"leaf":true,"weight":0.5})";
        return;
    }
    text += R"({"level":)" + std::to_string(depth) + R"(,"children":[)";
    append_tree(text, depth - 1);
    text += ',';
    append_tree(text, depth - 1);
    text += "]}";
}

std::string nested_document()
{
    std::string text;
    for (int i = 0; i < 8; ++i) {
        // The first pass opens the array and later passes write the separator, so the text starts
        // empty.
        text += i == 0 ? "[" : ",";
        append_tree(text, 12);
    }
    return text + "]";
}

// Long strings with escapes and non-ASCII text.
std::string strings_document()
{
    std::string paragraph;
    for (int i = 0; i < 40; ++i)
        paragraph += "The quick brown fox jumps over the lazy dog. ";
    // The raw literal keeps its backslashes, so the document holds JSON escapes for the parser to
    // decode, including a surrogate pair that becomes one character.
    std::string const escaped = R"(line one\nline two\t\"quoted\" caf\u00e9 \\ path\/to \ud83d\ude00 )";
    std::string const unicode = "Grüße aus Köln – 日本語のテキスト – 😀 ";
    std::string text = "[";
    for (int i = 0; i < 600; ++i) {
        if (i > 0)
            text += ',';
        // The paragraph is 45 characters repeated 40 times, so each plain string is 1800 bytes
        // with nothing to unescape.
        text += "{\"plain\":\"" + paragraph + "\",\"escaped\":\"" + escaped + escaped + "\",\"unicode\":\"" + unicode
            + unicode + "\"}";
    }
    return text + "]";
}

std::string const& document(int index)
{
    // All three texts are built on the first call and live until the program exits, so returned
    // references stay valid. The index must be 0 to 2.
    static std::string const documents[] = { records_document(), nested_document(), strings_document() };
    return documents[index];
}

// Must keep the order of the array in document(), because the same index picks both text and
// label.
char const* const document_names[] = { "records", "nested", "strings" };

void parse_ours(benchmark::State& state)
{
    // Fetched before the loop so that building the documents is not timed.
    std::string const& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = zarn::common::json::parse(text);
        // Keeps the compiler from discarding the otherwise unused parse.
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(document_names[state.range(0)]);
}

void parse_nlohmann(benchmark::State& state)
{
    std::string const& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel(document_names[state.range(0)]);
}

void write_ours(benchmark::State& state)
{
    // The parse stays outside the timed loop; dereferencing its result requires that it succeeded.
    Value const value = *zarn::common::json::parse(document(static_cast<int>(state.range(0))));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = zarn::common::json::write(value);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Counts output bytes, unlike the parse benchmarks, which count input bytes. Every pass writes
    // the same value, so the last size stands for all.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetLabel(document_names[state.range(0)]);
}

void write_nlohmann(benchmark::State& state)
{
    // Uses the same parser as write_ours, so both writers serialize an equal tree.
    Value const value = *zarn::common::json::parse(document(static_cast<int>(state.range(0))));
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = value.dump();
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetLabel(document_names[state.range(0)]);
}

// DenseRange includes both ends, so a new document needs a wider range here as well as a text and
// a name.
BENCHMARK(parse_ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(write_ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(write_nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}
