/*
 * Checks that models load, describe themselves and run, and that bad models, inputs and tensors
 * come back as errors in std::expected. A test makes a Runtime, loads a Session from it, builds
 * input tensors and passes them to Session::run, which returns output tensors in the order of the
 * names requested. The helpers cover these steps for valid input, from make_runtime through to
 * expect_add_one_results. Tests share no state: one that needs a runtime creates its own.
 */
#include "edge-stt/onnx/runtime.h"

#include "edge-stt/onnx/ort_api.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <vector>

// Loads and runs add_one.onnx (y = x + 1 over float [1, frames], next_step = step + 1 over an
// int64 scalar; see tests/data/bindings/make_fixtures.py) through the wrapper.

namespace {

using namespace zarn::stt::onnx;

char const* const add_one_path = ZARN_TEST_DATA_DIR "/bindings/add_one.onnx";

// A file that can't be opened gives an empty vector rather than an error, so the caller has to
// check for that. The bytes pass through a char vector because std::byte has no implicit
// conversion from char.
std::vector<std::byte> read_bytes(char const* path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> chars { std::istreambuf_iterator<char>(file), {} };
    std::vector<std::byte> bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    return bytes;
}

// An ASSERT macro returns without a value, so a function that returns one has to use EXPECT. On
// failure the message is recorded, then value() throws and ends the test. The streamed error() is
// evaluated only when the check fails, which matters because it may not be called on an expected
// that holds a value.
Runtime make_runtime()
{
    auto runtime = Runtime::create();
    EXPECT_TRUE(runtime.has_value()) << runtime.error();
    return std::move(runtime).value();
}

Session load_add_one(Runtime const& runtime)
{
    auto session = runtime.load_session(add_one_path, SessionSettings {});
    EXPECT_TRUE(session.has_value()) << session.error();
    return std::move(session).value();
}

// Runs add_one on x and step, asking for the outputs in the order given.
std::expected<std::vector<Tensor>, std::string> run_add_one(
    Session const& session, std::vector<float> const& x, int64_t step, std::span<const std::string_view> outputs)
{
    // The model fixes the first dimension at 1, so the length goes in the second: four values give
    // [1, 4] and none give [1, 0].
    const std::array<int64_t, 2> x_shape { 1, static_cast<int64_t>(x.size()) };
    auto x_tensor = Tensor::create(x_shape, std::span<float const>(x));
    if (!x_tensor)
        return std::unexpected(x_tensor.error());
    const std::array<int64_t, 1> step_value { step };
    // An empty shape means a scalar. Its element count is the empty product, 1, hence exactly one
    // value.
    auto step_tensor = Tensor::create(std::span<const int64_t>(), std::span<const int64_t>(step_value));
    if (!step_tensor)
        return std::unexpected(step_tensor.error());
    const std::array<SessionInput, 2> inputs { SessionInput { "x", *x_tensor }, SessionInput { "step", *step_tensor } };
    return session.run(inputs, outputs);
}

// expect_add_one_results reads y at index 0 and next_step at index 1, so this order has to match
// it.
constexpr std::array<std::string_view, 2> both_outputs { "y", "next_step" };

// A failed ASSERT returns from this helper only, and the calling test carries on. With x {0, 1.5,
// -2, 41} and step 41 it wants y {1, 2.5, -1, 42} and next_step 42.
void expect_add_one_results(std::vector<Tensor> const& outputs, std::vector<float> const& x, int64_t step)
{
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].element_type(), ElementType::Float);
    EXPECT_EQ(outputs[0].shape(), (std::vector<int64_t> { 1, static_cast<int64_t>(x.size()) }));
    auto y = outputs[0].floats();
    ASSERT_TRUE(y.has_value()) << y.error();
    std::vector<float> expected = x;
    for (float& value : expected)
        value += 1.0f;
    // Exact comparison works because the values the tests pass, and those values plus one, are
    // exact in float.
    EXPECT_EQ(std::vector<float>(y->begin(), y->end()), expected);

    EXPECT_EQ(outputs[1].element_type(), ElementType::Int64);
    EXPECT_TRUE(outputs[1].shape().empty());
    auto next = outputs[1].int64s();
    ASSERT_TRUE(next.has_value()) << next.error();
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0], step + 1);
}

TEST(OnnxRuntime, ApiVersionAndLibraryVersion)
{
    // The library is 1.28: it offers API 28 and not the header's 29, which is why we ask for 28.
    auto base = zarn::stt::onnx::detail::ort_api_base();
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_NE((*base)->GetApi(28), nullptr);
    // GetApi returns null for a version the library doesn't offer, so this pins the header as
    // newer than the library. Moving either to another version means revisiting these checks.
    EXPECT_EQ((*base)->GetApi(ORT_API_VERSION), nullptr);
    EXPECT_TRUE(onnx_runtime_version().starts_with("1.28.")) << onnx_runtime_version();
    EXPECT_TRUE(Runtime::create().has_value());
}

TEST(OnnxRuntime, ListsInputsAndOutputs)
{
    const Runtime runtime = make_runtime();
    const Session session = load_add_one(runtime);
    ASSERT_EQ(session.inputs().size(), 2u);
    EXPECT_EQ(session.inputs()[0].name, "x");
    EXPECT_EQ(session.inputs()[0].element_type, ElementType::Float);
    EXPECT_EQ(session.inputs()[0].shape, (std::vector<int64_t> { 1, -1 })); // "frames" is open
    EXPECT_EQ(session.inputs()[1].name, "step");
    EXPECT_EQ(session.inputs()[1].element_type, ElementType::Int64);
    // A scalar has rank 0, so its shape is an empty list and not [1].
    EXPECT_TRUE(session.inputs()[1].shape.empty());
    ASSERT_EQ(session.outputs().size(), 2u);
    EXPECT_EQ(session.outputs()[0].name, "y");
    EXPECT_EQ(session.outputs()[0].shape, (std::vector<int64_t> { 1, -1 }));
    EXPECT_EQ(session.outputs()[1].name, "next_step");
    EXPECT_EQ(session.outputs()[1].element_type, ElementType::Int64);
}

TEST(OnnxRuntime, ReadsMetadata)
{
    const Runtime runtime = make_runtime();
    const Session session = load_add_one(runtime);
    auto metadata = session.metadata();
    ASSERT_TRUE(metadata.has_value()) << metadata.error();
    EXPECT_EQ(metadata->producer_name, "zarn-edge");
    EXPECT_EQ(metadata->graph_name, "add_one");
    EXPECT_EQ(metadata->domain, "zarn.test");
    EXPECT_EQ(metadata->description, "Adds one to every input.");
    EXPECT_EQ(metadata->version, 3);
    // The whole map is compared, so an extra custom entry fails the test just as a missing one
    // does.
    EXPECT_EQ(metadata->custom,
        (std::map<std::string, std::string> { { "purpose", "bindings test" }, { "sample_rate", "16000" } }));
}

TEST(OnnxRuntime, RunsFromAFileAndFromMemory)
{
    const Runtime runtime = make_runtime();
    const std::vector<float> x { 0.0f, 1.5f, -2.0f, 41.0f };

    const Session from_file = load_add_one(runtime);
    auto outputs = run_add_one(from_file, x, 41, both_outputs);
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    expect_add_one_results(*outputs, x, 41);

    const std::vector<std::byte> bytes = read_bytes(add_one_path);
    // Catches read_bytes failing to open the file before an empty buffer reaches the loader.
    ASSERT_FALSE(bytes.empty());
    auto from_memory = runtime.load_session(bytes, SessionSettings { .intra_op_threads = 1 });
    ASSERT_TRUE(from_memory.has_value()) << from_memory.error();
    auto memory_outputs = run_add_one(*from_memory, x, -7, both_outputs);
    ASSERT_TRUE(memory_outputs.has_value()) << memory_outputs.error();
    expect_add_one_results(*memory_outputs, x, -7);
}

TEST(OnnxRuntime, OutputsComeInTheOrderAsked)
{
    const Runtime runtime = make_runtime();
    const Session session = load_add_one(runtime);
    // next_step is the model's second output, yet it must come back at index 0 as the only one
    // requested. Step 9 gives 10.
    constexpr std::array<std::string_view, 1> only_step { "next_step" };
    auto outputs = run_add_one(session, { 1.0f }, 9, only_step);
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(outputs->front().element_type(), ElementType::Int64);
    EXPECT_EQ(outputs->front().int64s().value()[0], 10);
}

TEST(OnnxRuntime, EmptyTensorsRun)
{
    // A dimension of 0 is a real case (an empty context on the first step of a stream).
    const Runtime runtime = make_runtime();
    const Session session = load_add_one(runtime);
    // The empty x becomes a [1, 0] tensor, whose product 0 agrees with having no values, and y
    // must keep that shape.
    auto outputs = run_add_one(session, {}, 0, both_outputs);
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    EXPECT_EQ((*outputs)[0].shape(), (std::vector<int64_t> { 1, 0 }));
    auto y = (*outputs)[0].floats();
    ASSERT_TRUE(y.has_value()) << y.error();
    EXPECT_TRUE(y->empty());
}

TEST(OnnxRuntime, SessionOutlivesItsRuntime)
{
    // The optional lets the session be declared outside the block without being built yet. The
    // runtime is destroyed at the closing brace, so the run below shows that the session works
    // without the Runtime object.
    std::optional<Session> session;
    {
        const Runtime runtime = make_runtime();
        session.emplace(load_add_one(runtime));
    }
    auto outputs = run_add_one(*session, { 2.0f }, 1, both_outputs);
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    expect_add_one_results(*outputs, { 2.0f }, 1);
}

TEST(OnnxRuntime, ConcurrentRunsOfOneSession)
{
    const Runtime runtime = make_runtime();
    const Session session = load_add_one(runtime);
    std::vector<std::thread> threads;
    // std::array<bool> gives each thread its own memory location to write. A std::vector<bool>
    // packs its bits, so writes to neighbouring flags would race.
    std::array<bool, 4> ok {};
    for (size_t t = 0; t < ok.size(); ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads because they are joined below.
        threads.emplace_back([&, t] {
            ok[t] = true;
            for (int round = 0; round < 50; ++round) {
                // Rounds stay below 100, so no two runs share an input: thread 2 in round 7 sends
                // 207 and expects 208. A result mixed up between threads therefore shows.
                const std::vector<float> x(16, static_cast<float>(t * 100 + round));
                auto outputs = run_add_one(session, x, round, both_outputs);
                bool good = outputs.has_value();
                if (good) {
                    auto y = (*outputs)[0].floats();
                    good = y.has_value() && (*y)[15] == x[15] + 1.0f;
                }
                // Once false, the flag stays false, so a later good round can't hide a failure.
                ok[t] = ok[t] && good;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(ok, (std::array<bool, 4> { true, true, true, true }));
}

TEST(OnnxRuntime, LoadFailuresAreErrors)
{
    const Runtime runtime = make_runtime();

    auto missing = runtime.load_session("/nonexistent/model.onnx", SessionSettings {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("/nonexistent/model.onnx"), std::string::npos) << missing.error();

    const std::array<std::byte, 4> garbage { std::byte { 1 }, std::byte { 2 }, std::byte { 3 }, std::byte { 4 } };
    auto not_a_model = runtime.load_session(garbage, SessionSettings {});
    ASSERT_FALSE(not_a_model.has_value());
    EXPECT_FALSE(not_a_model.error().empty());

    using namespace std::string_literals;
    // The s suffix keeps the NUL and the text after it in the string. The part before the NUL
    // names a file that exists, so a loader that cut the path there would load add_one.onnx and
    // succeed. The test thus tells refusal from truncation.
    auto cut = runtime.load_session(std::filesystem::path(add_one_path + "\0.txt"s), SessionSettings {});
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), "model path holds a NUL character");
}

TEST(OnnxRuntime, CudaProviderFailureIsAnErrorNotAFallBack)
{
    // The shipped runtime is a CPU build, so asking for CUDA must fail, and must say so
    // rather than quietly run on the CPU.
    const Runtime runtime = make_runtime();
    auto session = runtime.load_session(add_one_path, SessionSettings { .cuda_device_id = 0 });
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(session.error().starts_with("CUDA execution provider: ")) << session.error();
}

TEST(OnnxRuntime, RunFailuresAreErrors)
{
    const Runtime runtime = make_runtime();
    const Session session = load_add_one(runtime);
    const std::array<int64_t, 2> shape { 1, 2 };
    const std::array<float, 2> values { 1.0f, 2.0f };
    auto x = Tensor::create(shape, std::span<float const>(values));
    ASSERT_TRUE(x.has_value()) << x.error();

    // An input the model does not have, and a missing required input.
    const std::array<SessionInput, 1> unknown { SessionInput { "nope", *x } };
    auto bad_name = session.run(unknown, both_outputs);
    ASSERT_FALSE(bad_name.has_value());
    // The message must name the unknown input, even though x and step are missing as well.
    EXPECT_NE(bad_name.error().find("nope"), std::string::npos) << bad_name.error();

    // The right name with the wrong element type.
    const std::array<int64_t, 2> ints { 1, 2 };
    // The shape equals that of the float tensor, so the element type is the only thing wrong.
    auto int_x = Tensor::create(shape, std::span<const int64_t>(ints));
    ASSERT_TRUE(int_x.has_value());
    const std::array<int64_t, 1> step { 0 };
    auto step_tensor = Tensor::create(std::span<const int64_t>(), std::span<const int64_t>(step));
    ASSERT_TRUE(step_tensor.has_value());
    const std::array<SessionInput, 2> wrong_type { SessionInput { "x", *int_x },
        SessionInput { "step", *step_tensor } };
    auto bad_type = session.run(wrong_type, both_outputs);
    ASSERT_FALSE(bad_type.has_value());
    EXPECT_FALSE(bad_type.error().empty());
}

TEST(OnnxRuntime, TensorShapeAndTypeChecks)
{
    struct Row {
        std::vector<int64_t> shape;
        size_t value_count;
        std::string error;
    };
    // The rows cover a count that differs from the product, a negative dimension, a scalar without
    // its one value, and a product that overflows. In the last, 2^62 times 2^62 is 2^124, which
    // unsigned 64-bit arithmetic would wrap to 0, so a plain product can't be relied on to give
    // this message.
    const Row rows[] = {
        { { 1, 4 }, 3, "tensor shape [1, 4] needs 4 values, got 3" },
        { { 2, -1 }, 2, "tensor shape [2, -1] has a negative dimension" },
        { {}, 0, "tensor shape [] needs 1 values, got 0" },
        { { 1LL << 62, 1LL << 62 }, 1, "tensor shape [4611686018427387904, 4611686018427387904] is too large" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.error);
        const std::vector<float> values(row.value_count, 1.0f);
        auto tensor = Tensor::create(row.shape, std::span<float const>(values));
        ASSERT_FALSE(tensor.has_value());
        EXPECT_EQ(tensor.error(), row.error);
    }

    const std::array<int64_t, 1> shape { 2 };
    const std::array<int64_t, 2> values { 5, 6 };
    auto ints = Tensor::create(shape, std::span<const int64_t>(values));
    ASSERT_TRUE(ints.has_value()) << ints.error();
    EXPECT_EQ(ints->element_count(), 2u);
    // Reading through the wrong accessor is an error; the int64 values aren't converted to float.
    ASSERT_FALSE(ints->floats().has_value());
    EXPECT_EQ(ints->floats().error(), "tensor holds int64 values, not float");
    EXPECT_EQ(std::vector<int64_t>(ints->int64s()->begin(), ints->int64s()->end()), (std::vector<int64_t> { 5, 6 }));
}

}
