/*
 * Checks the built-in ONNX model for the CUDA probe, the probe itself and the shortening of its
 * failure texts. The model is run on the CPU, where its output can be compared with known numbers.
 * The probe gets its runtime from an OnnxRuntimeSetup, and each stage hands back either a value or
 * an error text. That text is long and varies by machine, so shorten_probe_failure cuts it down to
 * the part that tells the cause.
 */
#include "edge-stt/device/cuda_probe.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using namespace zarn::stt;

TEST(DeviceCudaProbe, TheBuiltInModelIsTheSpecifiedGraph)
{
    // Pins the length of the embedded bytes, so a change to the model that alters its size has to
    // be made here too.
    ASSERT_EQ(cuda_probe_model().size(), 208u);

    // On the CPU (no execution provider) the model loads and computes Conv then MatMul of ones.
    auto runtime = onnx::Runtime::create();
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    auto session = runtime->load_session(cuda_probe_model(), onnx::SessionSettings {});
    ASSERT_TRUE(session.has_value()) << session.error();
    auto metadata = session->metadata();
    ASSERT_TRUE(metadata.has_value()) << metadata.error();
    EXPECT_EQ(metadata->producer_name, "zarn-edge");
    EXPECT_EQ(metadata->graph_name, "cuda_probe");
    ASSERT_EQ(session->inputs().size(), 1u);
    EXPECT_EQ(session->inputs()[0].name, "x");
    EXPECT_EQ(session->inputs()[0].shape, (std::vector<std::int64_t> { 1, 1, 8 }));
    ASSERT_EQ(session->outputs().size(), 1u);
    EXPECT_EQ(session->outputs()[0].name, "y");
    EXPECT_EQ(session->outputs()[0].shape, (std::vector<std::int64_t> { 1, 1, 2 }));

    // The dimensions multiply to 8, the number of floats supplied, and must agree with the input
    // shape checked above.
    std::array<std::int64_t, 3> const shape { 1, 1, 8 };
    std::array<float, 8> ones;
    ones.fill(1.0f);
    auto x = onnx::Tensor::create(shape, ones);
    ASSERT_TRUE(x.has_value()) << x.error();
    // The names tie the tensors to the graph: "x" and "y" are the input and output names checked
    // above.
    std::array<onnx::SessionInput, 1> const inputs { onnx::SessionInput { "x", *x } };
    std::array<std::string_view, 1> const outputs { "y" };
    auto y = session->run(inputs, outputs);
    ASSERT_TRUE(y.has_value()) << y.error();
    auto values = (*y)[0].floats();
    ASSERT_TRUE(values.has_value()) << values.error();
    // Both outputs are small whole numbers, which a float holds exactly, so no tolerance is
    // needed.
    EXPECT_EQ(std::vector<float>(values->begin(), values->end()), (std::vector<float> { 18.0f, 18.0f }));
}

TEST(DeviceCudaProbe, FailsWithoutACudaRuntime)
{
    // The ONNX Runtime shipped here is built for the CPU only, so registering CUDA must fail
    // quickly, with the runtime's own reason, and never fall back silently.
    OnnxRuntimeSetup onnx;
    auto probe = run_cuda_probe(onnx);
    ASSERT_FALSE(probe.has_value());
    EXPECT_TRUE(probe.error().starts_with("CUDA execution provider: ")) << probe.error();
}

// The setup is given a function that fails in place of the one that creates a runtime. Its text
// must arrive unchanged, without the "CUDA execution provider: " prefix that a failed registration
// gets.
TEST(DeviceCudaProbe, AFailedSetUpIsTheProbeFailure)
{
    OnnxRuntimeSetup onnx([]() -> std::expected<onnx::Runtime, std::string> {
        return std::unexpected(std::string("no runtime library"));
    });
    auto probe = run_cuda_probe(onnx);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error(), "no runtime library");
}

TEST(DeviceCudaProbe, ShortensFailureTexts)
{
    struct Case {
        char const* text;
        char const* short_text;
    };
    // Surrounding white space goes in each case. A text with "CUDA failure" starts there and ends
    // before the first " ; ". Otherwise what follows "with error: " is kept, and a library path
    // ending in ".so: " loses its folders: the fourth case drops both "with error: " parts and
    // /usr/lib/x86_64-linux-gnu/, leaving libcudnn.so and its reason. A text with none of these
    // marks is just trimmed.
    for (auto const& c :
        {
            Case { "  CUDA failure 100: no CUDA-capable device is detected ; GPU=0 ; hostname=box ; file=x.cc  ",
                "CUDA failure 100: no CUDA-capable device is detected" },
            Case { "[ONNXRuntimeError] : 1 : FAIL : CUDA failure 35: driver too old   ",
                "CUDA failure 35: driver too old" },
            Case { "Failed to load library libonnxruntime_providers_cuda.so with error: libcublasLt.so.12: cannot open "
                   "shared object file: No such file or directory",
                // A versioned name has no ".so: ", so the text after the error stays whole.
                "libcublasLt.so.12: cannot open shared object file: No such file or directory" },
            Case { "load failed with error: first with error: /usr/lib/x86_64-linux-gnu/libcudnn.so: undefined symbol: "
                   "cudnnCreate",
                "libcudnn.so: undefined symbol: cudnnCreate" },
            Case { "provider with error: libcudart.so: version mismatch", "libcudart.so: version mismatch" },
            Case { "provider with error:   device busy  ", "device busy" },
            Case { "\tsomething else went wrong\n", "something else went wrong" },
        }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shorten_probe_failure(c.text), c.short_text);
    }
}

}
