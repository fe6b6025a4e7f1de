/*
 * Checks compute_log_mel(), which cuts a recording into blocks of frames, runs the preprocessor
 * graph on them and joins the rows into one matrix. Golden rows from a binary file are compared at
 * the default block size and at a tiny one, so that block edges are covered. Other graphs return
 * too few or too many values, or have wrong names or types, to pin down the error texts. The last
 * tests show when a failure leaves the preprocessor lock unusable.
 */
#include "edge-stt/diarize/nemotron/log_mel.h"

#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The preprocessor stand-in (tests/data/diarize/make_fixtures.py) projects each 512-sample frame on
// 128 windowed cosines, so every input position shows in the output. The golden rows come from the
// generator's own float64 computation of the framing (pre-emphasis, 256 leading zeros, trailing
// zeros, zeroed last row), not from the graph: a frame shifted by one sample, a block that drops
// the sample before its start or pre-emphasised zeros all move the numbers well beyond the
// tolerance.

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

fs::path const data = fs::path(ZARN_TEST_DATA_DIR) / "diarize";
constexpr std::size_t bins = 128;

// The static keeps the outcome of the first call, success or failure, so a failed creation throws
// the same text on each later call. The throw ends the calling test with that message.
onnx::Runtime const& runtime()
{
    static auto const created = onnx::Runtime::create();
    if (!created)
        throw std::runtime_error(created.error());
    return *created;
}

// The diarizer owns two sessions, so the model has to load even though these tests vary only the
// preprocessor. If both loads fail, the preprocessor's error is the one thrown.
std::unique_ptr<NemotronDiarizer> diarizer_with(fs::path const& preprocessor)
{
    auto graph = runtime().load_session(preprocessor, {});
    auto model = runtime().load_session(data / "nemotron" / "model.int8.onnx", {});
    if (!graph || !model)
        throw std::runtime_error(graph ? model.error() : graph.error());
    return std::make_unique<NemotronDiarizer>(DiarizationConstants {}, std::move(*graph), std::move(*model));
}

// The golden rows of the second and third case belong to exactly this signal, so changing a
// coefficient breaks the match. The sines are computed in double and rounded to float once at the
// end.
std::vector<float> formula_signal(std::size_t n)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        double const t = static_cast<double>(i);
        x[i] = static_cast<float>(
            0.3 * std::sin(0.0173 * t) + 0.2 * std::sin(0.000731 * t + 0.5) + 0.1 * std::sin(1.3 * t));
    }
    return x;
}

// One recording with the matrix rows to compare, each stored with its row index. The list needn't
// cover every row of the matrix.
struct GoldenCase {
    std::size_t samples = 0;
    std::vector<std::pair<std::size_t, std::vector<float>>> rows;
    std::vector<float> signal; // only stored for the noise case
};

// The file holds three cases back to back: sample count, row count, then per row an index and 128
// floats. The first case is followed by its samples; the others rebuild theirs from the formula.
// The lambdas advance the shared offset `at`, so the order of the calls is the file layout.
std::vector<GoldenCase> read_reference()
{
    std::ifstream file(data / "log_mel_reference.bin", std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    auto u32 = [&] {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        at += 4;
        return value;
    };
    auto floats = [&](std::size_t count) {
        std::vector<float> values(count);
        std::memcpy(values.data(), bytes.data() + at, count * 4);
        at += count * 4;
        return values;
    };
    std::vector<GoldenCase> cases;
    for (int c = 0; c < 3; ++c) {
        GoldenCase golden;
        golden.samples = u32();
        std::uint32_t const rows = u32();
        for (std::uint32_t r = 0; r < rows; ++r) {
            // The index is read in its own statement because the evaluation order of function
            // arguments is unspecified; with both reads inside the call, the floats could be taken
            // first.
            std::size_t const index = u32();
            golden.rows.emplace_back(index, floats(bins));
        }
        golden.signal = c == 0 ? floats(golden.samples) : formula_signal(golden.samples);
        cases.push_back(std::move(golden));
    }
    // Ending exactly at the file size shows that the layout assumed here accounts for each byte.
    EXPECT_EQ(at, bytes.size());
    return cases;
}

void expect_rows_match(std::vector<float> const& matrix, GoldenCase const& golden)
{
    // A recording gives one row per full 160 samples plus one: 1000 samples give 1000 / 160 = 6,
    // so 7 rows. A wrong size must stop here, as the loop below indexes by row.
    ASSERT_EQ(matrix.size(), (golden.samples / 160 + 1) * bins);
    for (auto const& [index, expected] : golden.rows) {
        SCOPED_TRACE(index);
        for (std::size_t b = 0; b < bins; ++b) {
            float const want = expected[b];
            // The tolerance has a fixed and a relative part: for a wanted value of -10 it is 0.002
            // + 0.002 = 0.004. A failed ASSERT leaves only this helper, so the calling test goes
            // on to its next case.
            ASSERT_NEAR(matrix[index * bins + b], want, 2e-3f + 2e-4f * std::fabs(want)) << "bin " << b;
        }
    }
}

TEST(DiarizeLogMel, MatchesTheReferenceFramingWithinAndAcrossBlocks)
{
    auto const diarizer = diarizer_with(data / "nemotron" / "preprocessor_core.onnx");
    for (auto const& golden : read_reference()) {
        SCOPED_TRACE(golden.samples);
        auto matrix = compute_log_mel(*diarizer, golden.signal);
        ASSERT_TRUE(matrix.has_value()) << matrix.error();
        expect_rows_match(*matrix, golden);
    }
}

TEST(DiarizeLogMel, ShortRecordingsGiveOneZeroRow)
{
    auto const diarizer = diarizer_with(data / "nemotron" / "preprocessor_core.onnx");
    // Below 160 samples the row count is 0 + 1, and that single row is the last one, which is
    // zeroed. The constant 0.5 input makes sure the zeros don't come from silence.
    for (std::size_t n : { 0u, 1u, 159u }) {
        SCOPED_TRACE(n);
        std::vector<float> const samples(n, 0.5f);
        auto matrix = compute_log_mel(*diarizer, samples);
        ASSERT_TRUE(matrix.has_value()) << matrix.error();
        EXPECT_EQ(*matrix, std::vector<float>(bins, 0.0f));
    }
}

TEST(DiarizeLogMel, BlocksHoldAtMostSixThousandFrames)
{
    // The stand-in that returns one frame fewer than asked names the frame count of the first
    // block it gets.
    auto const short_graph = diarizer_with(data / "log_mel_short.onnx");
    struct Case {
        std::size_t samples;
        char const* error;
    };
    // 959,999 samples give 5999 + 1 = 6000 frames, which just fill one block. 960,000 give 6001,
    // so the last frame moves to a second block and the first still asks for 6000. No samples at
    // all still ask for one frame.
    for (auto const& c : { Case { 0, "log-mel graph returned 0 frames for a 1-frame window" },
             Case { 959'999, "log-mel graph returned 5999 frames for a 6000-frame window" },
             Case { 960'000, "log-mel graph returned 5999 frames for a 6000-frame window" } }) {
        SCOPED_TRACE(c.samples);
        auto matrix = compute_log_mel(*short_graph, std::vector<float>(c.samples, 0.1f));
        ASSERT_FALSE(matrix.has_value());
        EXPECT_EQ(matrix.error(), c.error);
    }

    // With the block size at 2 frames, the short graph fails on the first block already.
    LogMelSettings small_blocks;
    small_blocks.block_frames = 2;
    // 1000 samples make 7 rows, far below the default block size, so the 2-frame window in the
    // error can only come from the setting.
    auto matrix = compute_log_mel(*short_graph, std::vector<float>(1000, 0.1f), small_blocks);
    ASSERT_FALSE(matrix.has_value());
    EXPECT_EQ(matrix.error(), "log-mel graph returned 1 frames for a 2-frame window");
}

TEST(DiarizeLogMel, SmallBlocksGiveTheSameMatrix)
{
    auto const diarizer = diarizer_with(data / "nemotron" / "preprocessor_core.onnx");
    auto const golden = read_reference().front();
    LogMelSettings small_blocks;
    // An edge after every second frame tests the carrying of samples across blocks, including the
    // earlier sample that pre-emphasis needs. The same golden rows and tolerance apply as for
    // large blocks.
    small_blocks.block_frames = 2;
    auto matrix = compute_log_mel(*diarizer, golden.signal, small_blocks);
    ASSERT_TRUE(matrix.has_value()) << matrix.error();
    expect_rows_match(*matrix, golden);
}

TEST(DiarizeLogMel, ExtraValuesFromTheGraphAreIgnored)
{
    auto const golden = read_reference().front();
    auto normal = compute_log_mel(*diarizer_with(data / "nemotron" / "preprocessor_core.onnx"), golden.signal);
    auto extra = compute_log_mel(*diarizer_with(data / "log_mel_extra.onnx"), golden.signal);
    ASSERT_TRUE(normal.has_value()) << normal.error();
    ASSERT_TRUE(extra.has_value()) << extra.error();
    // The comparison is exact, without tolerance: surplus output must be dropped and must not
    // shift later rows.
    EXPECT_EQ(*extra, *normal);
}

TEST(DiarizeLogMel, GraphFaults)
{
    std::vector<float> const samples(1000, 0.1f);

    auto renamed_output = compute_log_mel(*diarizer_with(data / "log_mel_renamed_output.onnx"), samples);
    ASSERT_FALSE(renamed_output.has_value());
    EXPECT_EQ(renamed_output.error(), "log-mel graph has no `log_mel` output");

    auto renamed_input = compute_log_mel(*diarizer_with(data / "log_mel_renamed_input.onnx"), samples);
    ASSERT_FALSE(renamed_input.has_value());
    // Only the prefix is fixed here; what follows it may vary, so it is printed on failure instead
    // of compared.
    EXPECT_TRUE(renamed_input.error().starts_with("log-mel graph: ")) << renamed_input.error();

    auto doubles = compute_log_mel(*diarizer_with(data / "log_mel_double.onnx"), samples);
    ASSERT_FALSE(doubles.has_value());
    EXPECT_TRUE(doubles.error().starts_with("log-mel output: ")) << doubles.error();
}

TEST(DiarizeLogMel, APoisonedPreprocessorLockRefusesEveryLaterCall)
{
    auto const diarizer = diarizer_with(data / "nemotron" / "preprocessor_core.onnx");
    try {
        // The guard is destroyed while the exception leaves the block, and that is what poisons
        // the lock. Returning from the block normally would leave it usable.
        auto guard = diarizer->preprocessor().lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("fault while holding the lock");
    } catch (std::runtime_error const&) {
    }
    // The second call shows that a refused call doesn't clear the poisoned state.
    for (int call = 0; call < 2; ++call) {
        auto matrix = compute_log_mel(*diarizer, std::vector<float>(1000, 0.1f));
        ASSERT_FALSE(matrix.has_value());
        EXPECT_EQ(matrix.error(), "preprocessor lock poisoned");
    }
    // The model's lock is a different one.
    EXPECT_TRUE(diarizer->model().lock().has_value());
}

TEST(DiarizeLogMel, AnErrorReturnReleasesTheLockNormally)
{
    auto const diarizer = diarizer_with(data / "log_mel_renamed_output.onnx");
    // The missing output is reported as a returned error, with no exception in flight when the
    // guard goes, so the lock can be taken again.
    EXPECT_FALSE(compute_log_mel(*diarizer, std::vector<float>(10, 0.1f)).has_value());
    EXPECT_TRUE(diarizer->preprocessor().lock().has_value());
}

}
