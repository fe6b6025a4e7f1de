/*
 * Checks the figures used to judge whether a model fits on the GPU: the free memory reported by
 * nvidia-smi, the size of a model folder and the GiB text shown to users. The fixture makes a
 * temporary folder the search path, so tests decide what the tool prints, how it exits or whether
 * it exists. The query returns bytes, or nothing when the tool gives no usable answer.
 */
#include "edge-stt/device/gpu_memory.h"

#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

using namespace zarn::stt;
namespace fs = std::filesystem;

// A folder that stands for the search path, holding a fake nvidia-smi script (or none).
class DeviceNvidiaSmi : public ::testing::Test {
protected:
    zarn::test::TempFolder bin_ { "zarn-fake-nvidia-smi" };

    // The file name has to equal `program` in the settings, and without the execute permission the
    // script could not be started. A second call within a test replaces the script.
    void install(std::string const& body)
    {
        auto const script = bin_ / "nvidia-smi";
        zarn::test::write_file(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
    }

    // The default limit is generous so that a slow machine does not turn a good answer into none;
    // the test of a hanging tool passes a short one.
    NvidiaSmiSettings settings(std::chrono::milliseconds limit = std::chrono::milliseconds(5'000)) const
    {
        return NvidiaSmiSettings { .program = "nvidia-smi", .search_path = bin_.path().string(), .time_limit = limit };
    }
};

TEST_F(DeviceNvidiaSmi, ReadsTheFreeMemoryInMiBWithTheQueryArguments)
{
    // The script saves its arguments before it answers. The leading space in the answer checks
    // that the number is trimmed, and 3000 MiB must come back as 3145728000 bytes.
    install("echo \"$@\" > '" + (bin_ / "arguments").string() + "'\nprintf ' 3000\\n'\n");
    EXPECT_EQ(query_free_gpu_memory_bytes(settings()), 3000ull * 1048576);
    EXPECT_EQ(
        zarn::test::read_file(bin_ / "arguments"), "--query-gpu=memory.free --format=csv,noheader,nounits -i 0\n");
}

TEST_F(DeviceNvidiaSmi, AbsentFailingOrChattyToolsSkipTheCheck)
{
    EXPECT_EQ(query_free_gpu_memory_bytes(settings()), std::nullopt) << "no tool on the search path";

    // The output alone would be valid; the exit status makes it unusable.
    install("echo 3000\nexit 9\n");
    EXPECT_EQ(query_free_gpu_memory_bytes(settings()), std::nullopt) << "failure status";

    install("printf '3000\\n2000\\n'\n");
    EXPECT_EQ(query_free_gpu_memory_bytes(settings()), std::nullopt) << "two GPUs";

    install("echo 'No devices were found'\n");
    EXPECT_EQ(query_free_gpu_memory_bytes(settings()), std::nullopt) << "words";
}

TEST_F(DeviceNvidiaSmi, AToolThatHangsIsStoppedAtTheTimeLimit)
{
    // `exec` turns the shell itself into sleep, so stopping that one process leaves no child
    // running. The absolute path does not depend on the search path.
    install("exec /bin/sleep 30\n");
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(query_free_gpu_memory_bytes(settings(std::chrono::milliseconds(200))), std::nullopt);
    // Far above the 200 ms limit to allow for a busy machine, yet far below the 30 seconds of the
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(DeviceGpuMemory, ParsesOnlyAPlainDecimalNumber)
{
    struct Case {
        char const* output;
        std::optional<std::uint64_t> mib;
    };
    // One plus sign and white space around the digits are accepted. The largest 64-bit value still
    // parses, while one more gives nothing instead of wrapping to 0.
    for (auto const& c : { Case { "3000", 3000 }, Case { " 3000 \n", 3000 }, Case { "+12", 12 }, Case { "0", 0 },
             Case { "18446744073709551615", 18446744073709551615ull }, Case { "18446744073709551616", std::nullopt },
             Case { "", std::nullopt }, Case { "+", std::nullopt }, Case { "-5", std::nullopt },
             Case { "3000 MiB", std::nullopt }, Case { "3000\n2000", std::nullopt }, Case { "3.5", std::nullopt },
             Case { "++1", std::nullopt } }) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(parse_free_memory_mib(c.output), c.mib);
    }
}

TEST(DeviceGpuMemory, FolderSizeCountsWhatCanBeRead)
{
    zarn::test::TempFolder folder("zarn-model-folder");
    zarn::test::write_file(folder / "encoder.onnx", std::string(1000, 'e'));
    zarn::test::write_file(folder / "tokens.txt", std::string(24, 't'));
    // An entry whose metadata cannot be read counts 0.
    fs::create_symlink(folder / "missing-target", folder / "dangling");
    // A subfolder counts with the length its own metadata reports, not with its content.
    fs::create_directory(folder / "sub");
    zarn::test::write_file(folder / "sub" / "weights", std::string(5000, 'w'));
    // The length of a directory entry depends on the file system, so it is read here and not
    // written as a constant. The 5000 bytes inside the subfolder must not show up in the sum.
    struct stat sub { };
    ASSERT_EQ(::stat((folder / "sub").c_str(), &sub), 0);

    EXPECT_EQ(model_folder_size_bytes(folder.path()), 1000u + 24u + static_cast<std::uint64_t>(sub.st_size));
    EXPECT_EQ(model_folder_size_bytes(folder / "absent"), 0u);
}

TEST(DeviceGpuMemory, FormatsGiBWithOneDecimal)
{
    // 3000 / 1024 is 2.93, shown as 2.9.
    EXPECT_EQ(format_gib(3000ull * 1048576), "2.9 GiB");
    EXPECT_EQ(format_gib(4ull << 30), "4.0 GiB");
    EXPECT_EQ(format_gib(0), "0.0 GiB");
}

}
