/*
 * Tests the parsers of cpuinfo and meminfo text on fixed strings, then the snapshot that reads
 * both files and puts the results together. The paths can be passed in, so the test can supply
 * small files, missing ones, or none at all to read the real system.
 */
#include "platform/system/system_snapshot.h"

#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace zarn::platform::system {
namespace {

TEST(SystemSnapshotCpuinfo, OneBrandPerProcessorBlock)
{
    // The flags line holds a second colon and the first model name ends in blanks, so a key ends
    // at the first colon and values are trimmed.
    std::string const x86 = "processor\t: 0\n"
                            "vendor_id\t: GenuineIntel\n"
                            "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz  \n"
                            "flags\t\t: fpu vme: de\n"
                            "\n"
                            "processor\t: 1\n"
                            "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\n"
                            "\n";
    EXPECT_EQ(parse_cpuinfo_brands(x86),
        (std::vector<std::string> {
            "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz" }));

    // Some kernels write no model name (arm64) or a blank one.
    std::string const without_names = "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nmodel name\t:   \n\n";
    // A block without a usable name still gives an empty string, so the list length stays the
    // number of processors.
    EXPECT_EQ(parse_cpuinfo_brands(without_names), (std::vector<std::string> { "", "" }));

    EXPECT_TRUE(parse_cpuinfo_brands("").empty());
    // A model name before any processor line belongs to no block and adds nothing.
    EXPECT_TRUE(parse_cpuinfo_brands("model name : lonely\n").empty());
}

TEST(SystemSnapshotMeminfo, TotalAndAvailableInBytes)
{
    auto figures
        = parse_meminfo("MemTotal:       16318480 kB\nMemFree:         1000 kB\nMemAvailable:    8000000 kB\n");
    EXPECT_EQ(figures.total_bytes, 16318480ull * 1024);
    EXPECT_EQ(figures.available_bytes, 8000000ull * 1024);

    // 12x is refused whole rather than read as 12, and MemFree does not fill in for a missing
    // MemAvailable.
    auto partial = parse_meminfo("MemTotal: 12x kB\nMemFree: 5 kB\n");
    EXPECT_EQ(partial.total_bytes, std::nullopt);
    EXPECT_EQ(partial.available_bytes, std::nullopt);
}

TEST(SystemSnapshotRead, FilesFirstThenSysinfo)
{
    zarn::test::TempFolder folder { "zarn-system" };
    // The last block has no blank line after it and must still be counted.
    zarn::test::write_file(folder / "cpuinfo", "processor : 0\nmodel name : Test CPU\n\nprocessor : 1\n");
    zarn::test::write_file(folder / "meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
    auto snapshot = read_system_snapshot({ .cpuinfo = folder / "cpuinfo", .meminfo = folder / "meminfo" });
    EXPECT_EQ(snapshot.processor_brands, (std::vector<std::string> { "Test CPU", "" }));
    EXPECT_EQ(snapshot.ram_total_bytes, 2048u * 1024);
    EXPECT_EQ(snapshot.ram_available_bytes, 1024u * 1024);

    auto fallback = read_system_snapshot({ .cpuinfo = folder / "missing", .meminfo = folder / "missing" });
    EXPECT_TRUE(fallback.processor_brands.empty());
    // With neither file readable the memory figures come from the system, so only their presence
    // and order can be checked; the brands have no such second source.
    EXPECT_GT(fallback.ram_total_bytes, 0u);
    EXPECT_GT(fallback.ram_available_bytes, 0u);
    EXPECT_LE(fallback.ram_available_bytes, fallback.ram_total_bytes);

    auto real = read_system_snapshot();
    EXPECT_FALSE(real.processor_brands.empty());
    EXPECT_GT(real.ram_total_bytes, 0u);
}

}
}
