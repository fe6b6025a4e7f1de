/*
 * Pins two small steps that come before a llama-server is used: picking a device out of the
 * program's text listing, and finding the program file itself. The listing tests pass text
 * straight to the parser. The search tests build up a folder file by file, so each call shows
 * which candidate wins over those already there.
 */
#include "edge-core/llama/llama_discovery.h"

#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zarn::edge {
namespace {

using test::TempFolder;
using test::write_file;

TEST(LlamaDeviceListing, FirstQualifyingLineWins)
{
    struct Row {
        char const* name;
        char const* listing;
        std::optional<LlamaDeviceInfo> expected;
    };
    // The name runs from ": " to " (" and is trimmed; the first number is the size, and the free
    // memory after it is ignored. 8192 MiB gives 8192 * 1,048,576 = 8,589,934,592 bytes. A line
    // with no usable size, a size of 0 or one that overflows is passed over and the search goes
    // on.
    Row const rows[] = {
        { "indented Vulkan line", "Available devices:\n  Vulkan0: Example GPU (8192 MiB, 7000 MiB free)\n",
            LlamaDeviceInfo { "Example GPU", 8'589'934'592 } },
        { "a device with 0 MiB is skipped", "CUDA0: Zero Card (0 MiB, 0 MiB free)\r\nCUDA1: Real Card (+24 MiB)\r\n",
            LlamaDeviceInfo { "Real Card", 24 * 1'048'576ull } },
        { "a line without ': ' or ' (' goes on", "MTL0:Apple (1 MiB)\nROCm0: no paren here\nSYCL0: Arc  (16 MiB)\n",
            LlamaDeviceInfo { "Arc", 16 * 1'048'576ull } },
        { "no number, a lone sign, other characters", "CUDA0: A ( MiB)\nCUDA1: B (- MiB)\nCUDA2: C (12x MiB)\n",
            std::nullopt },
        { "an overflowing size", "CUDA0: Huge (99999999999999999999 MiB)\n", std::nullopt },
        { "unknown back ends are ignored", "CPU: Host (65536 MiB)\nMetal0: X (1 MiB)\n", std::nullopt },
        { "nothing at all", "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_llama_device_listing(row.listing), row.expected);
    }
}

TEST(LlamaLocate, EnvironmentThenPlainThenTargetName)
{
    TempFolder folder;
    auto const exe = folder / "zarn-edge";
    // Empty files are enough throughout, as the search asks only whether a file is there.
    write_file(exe, "");
    auto const plain = folder / "llama-server";
    auto const target = folder / "llama-server-x86_64-unknown-linux-gnu";

    // With no candidate present, the error names both paths that were tried, the plain name first.
    auto const missing = locate_llama_server_from(std::nullopt, exe);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
        "llama-server binary not found next to " + exe.string() + " \u2014 looked for " + plain.string() + " and "
            + target.string());

    write_file(target, "");
    EXPECT_EQ(locate_llama_server_from(std::nullopt, exe), target);
    // The file with the target name is still there, so this shows that the plain name goes first.
    write_file(plain, "");
    EXPECT_EQ(locate_llama_server_from(std::nullopt, exe), plain);

    // The variable wins, and a missing file there is an error even with servers beside us.
    auto const named = folder / "elsewhere";
    write_file(named, "");
    EXPECT_EQ(locate_llama_server_from(named.string(), exe), named);
    auto const gone = locate_llama_server_from((folder / "gone").string(), exe);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "ZARN_EDGE_LLAMA_SERVER points at a missing file: " + (folder / "gone").string());

    // The path of the running program may itself be an error. It is passed on with a prefix, as
    // there is no folder to search.
    auto const unreadable
        = locate_llama_server_from(std::nullopt, std::unexpected(std::string("Permission denied (os error 13)")));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "locate current exe: Permission denied (os error 13)");
}

}
}
