#include "edge-stt/sherpa/library_versions.h"

#include "edge-stt/onnx/runtime.h"

#include <gtest/gtest.h>

#include <link.h>

#include <string_view>

namespace {

int count_loaded_onnxruntime_copies()
{
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr
                && std::string_view(info->dlpi_name).find("libonnxruntime.so") != std::string_view::npos)
                ++*static_cast<int*>(data);
            return 0;
        },
        &count);
    return count;
}

TEST(SherpaLibraryVersions, ReportTheLibrariesTheDeclarationsWereWrittenFor)
{
    auto const versions = zarn::stt::sherpa::sherpa_onnx_versions();
    // Our struct declarations describe 1.13.8 exactly; another version must fail here before
    // it misreads a config.
    EXPECT_EQ(versions.sherpa_onnx, "1.13.8");
    EXPECT_FALSE(versions.git_sha1.empty());
    EXPECT_FALSE(versions.git_date.empty());
    // sherpa-onnx and our own ONNX Runtime code must share the one runtime library.
    EXPECT_EQ(versions.onnxruntime, zarn::stt::onnx::onnx_runtime_version());
    EXPECT_EQ(count_loaded_onnxruntime_copies(), 1);
}

}
