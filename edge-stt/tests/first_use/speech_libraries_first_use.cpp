// sherpa-onnx and ONNX Runtime are loaded when speech is first used, not at start, and then
// exactly once: one copy of each, the same for every caller and thread.
//
// A binary of its own: the check that nothing is loaded at start needs a process in which no
// other test has used speech yet. It links the speech library the way the program does, so a
// library linked in again (or loaded by a static initialiser) fails here.
#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include "edge-stt/onnx/ort_api.h"
#include "edge-stt/onnx/runtime.h"
#include "edge-stt/sherpa/linear_resampler.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace zarn::stt;

// How many objects of the process have `file_name` in their path, whatever name they were
// loaded under.
int loaded_copies(std::string_view file_name)
{
    struct Search {
        std::string_view file_name;
        int count = 0;
    } search { file_name };
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            if (info->dlpi_name != nullptr
                && std::string_view(info->dlpi_name).find(search->file_name) != std::string_view::npos)
                ++search->count;
            return 0;
        },
        &search);
    return search.count;
}

// The handle of an already loaded library, never loading it.
void* already_loaded(char const* name)
{
    return ::dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
}

TEST(SpeechLibrariesFirstUse, LoadedAtTheFirstUseOnceAndPrivately)
{
    // At start: neither library is mapped.
    ASSERT_EQ(loaded_copies("libsherpa-onnx-c-api.so"), 0);
    ASSERT_EQ(loaded_copies("libonnxruntime.so"), 0);
    ASSERT_EQ(already_loaded(sherpa::sherpa_onnx_library_name), nullptr);
    ASSERT_EQ(already_loaded(onnx::detail::onnx_runtime_library_name), nullptr);

    // The first use comes from several threads at once; all of them get a working resampler.
    constexpr int thread_count = 8;
    std::vector<std::string> errors(thread_count);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&errors, i] {
                auto resampler = sherpa::LinearResampler::create(48000, 16000, 0.0f, 0);
                if (!resampler) {
                    errors[i] = resampler.error();
                    return;
                }
                auto out = resampler->resample(std::vector<float>(480, 0.25f), sherpa::InputEnd::Last);
                if (!out || out->size() != 160)
                    errors[i] = out ? "wrong output length " + std::to_string(out->size()) : out.error();
            });
    }
    for (int i = 0; i < thread_count; ++i)
        EXPECT_EQ(errors[i], "") << "thread " << i;

    // Now both are mapped, once each; ONNX Runtime came in with sherpa-onnx.
    EXPECT_EQ(loaded_copies("libsherpa-onnx-c-api.so"), 1);
    EXPECT_EQ(loaded_copies("libonnxruntime.so"), 1);
    void* const sherpa_handle = already_loaded(sherpa::sherpa_onnx_library_name);
    void* const runtime_handle = already_loaded(onnx::detail::onnx_runtime_library_name);
    ASSERT_NE(sherpa_handle, nullptr);
    ASSERT_NE(runtime_handle, nullptr);

    // Privately: the process's global scope does not see their symbols.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "SherpaOnnxCreateLinearResampler"), nullptr);
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "OrtGetApiBase"), nullptr);

    // A second load gives the same table, whose functions are those of the loaded library.
    ASSERT_TRUE(sherpa::load_sherpa_onnx().has_value());
    sherpa::Library const& first = sherpa::library();
    ASSERT_TRUE(sherpa::load_sherpa_onnx().has_value());
    EXPECT_EQ(&sherpa::library(), &first);
    EXPECT_EQ(reinterpret_cast<void*>(first.SherpaOnnxCreateLinearResampler),
        ::dlsym(sherpa_handle, "SherpaOnnxCreateLinearResampler"));
    EXPECT_EQ(
        reinterpret_cast<void*>(first.SherpaOnnxGetVersionStr), ::dlsym(sherpa_handle, "SherpaOnnxGetVersionStr"));

    // Our own ONNX Runtime code uses the runtime sherpa-onnx loaded, and loads no second one.
    auto base = onnx::detail::ort_api_base();
    ASSERT_TRUE(base.has_value()) << base.error();
    auto* const get_api_base = reinterpret_cast<decltype(&::OrtGetApiBase)>(::dlsym(runtime_handle, "OrtGetApiBase"));
    ASSERT_NE(get_api_base, nullptr);
    EXPECT_EQ(*base, get_api_base());
    auto runtime = onnx::Runtime::create();
    EXPECT_TRUE(runtime.has_value()) << runtime.error();
    EXPECT_EQ(loaded_copies("libonnxruntime.so"), 1);

    ::dlclose(sherpa_handle);
    ::dlclose(runtime_handle);
}

}
