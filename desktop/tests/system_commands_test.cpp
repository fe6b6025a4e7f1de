/*
 * Checks the system information and runtime version commands, first through their building blocks
 * and then through the dispatcher. The building blocks turn a machine snapshot and a GPU record
 * that probes once into a `SystemInfo` and then into JSON. The fixture registers the commands with
 * services chosen by each test, so `start` must come before any call. Runtime checks run small
 * shell scripts from a temporary folder that serves as the search path.
 */
#include "desktop/commands/system_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/json/json_writer.h"
#include "desktop/tests/system_command_harness.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using platform::system::SystemSnapshot;

TEST(SystemInfoCollect, BrandFallbackCoresAndMemory)
{
    GpuRecord no_gpu { GpuProbe {} };
    struct Case {
        std::vector<std::string> brands;
        std::string expected_brand;
    };
    // Only the first brand is considered, with surrounding blanks removed. `" \t "` followed by
    // `Second CPU` therefore gives `x86_64`, not the second name. The core count is the number of
    // brand entries whatever they contain: 2 in that case, 1 for a single empty string and 0 for
    // an empty list.
    Case const cases[] = {
        { { "  AMD Ryzen 7 5800X 8-Core Processor \t", "other" }, "AMD Ryzen 7 5800X 8-Core Processor" },
        { { " \t ", "Second CPU" }, "x86_64" },
        { { "" }, "x86_64" },
        { {}, "x86_64" },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected_brand);
        SystemSnapshot snapshot { .processor_brands = c.brands, .ram_total_bytes = 100, .ram_available_bytes = 40 };
        SystemInfo info = collect_system_info(snapshot, no_gpu);
        EXPECT_EQ(info.cpu_brand, c.expected_brand);
        EXPECT_EQ(info.cpu_cores, c.brands.size());
        EXPECT_EQ(info.ram_total_bytes, 100u);
        EXPECT_EQ(info.ram_available_bytes, 40u);
        EXPECT_FALSE(info.gpu);
    }
}

TEST(SystemInfoJson, MembersInOrderWithGpuBothOrNeither)
{
    // The comparison is on the written text, so the order of members counts. 17179869184 is 2^34
    // and does not fit in 32 bits, so a narrowed value would show up here.
    SystemInfo info { .cpu_brand = "CPU",
        .cpu_cores = 8,
        .ram_total_bytes = 17179869184u,
        .ram_available_bytes = 1,
        .gpu = std::nullopt };
    EXPECT_EQ(common::json::write(system_info_json(info)),
        R"({"cpu_brand":"CPU","cpu_cores":8,"ram_total_bytes":17179869184,"ram_available_bytes":1,"gpu_name":null,"gpu_budget_bytes":null})");
    info.gpu = GpuDevice { .name = "Example GPU", .budget_bytes = 8589934592u };
    EXPECT_EQ(common::json::write(system_info_json(info)),
        R"({"cpu_brand":"CPU","cpu_cores":8,"ram_total_bytes":17179869184,"ram_available_bytes":1,"gpu_name":"Example GPU","gpu_budget_bytes":8589934592})");
    EXPECT_EQ(common::json::write(system_info_json(SystemInfo {})),
        R"({"cpu_brand":"","cpu_cores":0,"ram_total_bytes":0,"ram_available_bytes":0,"gpu_name":null,"gpu_budget_bytes":null})");
}

// Overlapping first reads run the probe once; later reads never probe again, also when the probe
// found nothing.
TEST(SystemInfoGpuRecord, ProbesOncePerProcess)
{
    std::atomic<int> probes = 0;
    GpuRecord record { [&]() -> std::optional<GpuDevice> {
        ++probes;
        // The pause keeps the first probe running while the other threads arrive, so that their
        // reads overlap it. With an instant probe they might simply run one after another.
        std::this_thread::sleep_for(20ms);
        return std::nullopt;
    } };
    std::vector<std::thread> readers;
    for (int index = 0; index < 4; ++index)
        readers.emplace_back([&] { EXPECT_FALSE(record.get()); });
    for (auto& reader : readers)
        reader.join();
    EXPECT_FALSE(record.get());
    EXPECT_EQ(probes.load(), 1);
}

class SystemCommands : public testing::Test {
protected:
    void start(SystemServices services)
    {
        // The command bodies run after `start` has returned, so the services move into shared
        // ownership and are not left as a local that the bodies would outlive.
        auto shared = std::make_shared<const SystemServices>(std::move(services));
        harness_.emplace([shared](CommandBodies& bodies) { return register_system_commands(bodies, shared); });
    }

    // A fake runtime program in the test's own search path.
    void write_program(std::string const& name, std::string const& body)
    {
        auto path = bin_ / name;
        zarn::test::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }

    Value check(std::string runtime)
    {
        auto outcome = harness_->call("tools_check_runtime", Value { { "runtime", std::move(runtime) } });
        EXPECT_TRUE(outcome.is_resolved) << outcome.body;
        return outcome.body;
    }

    // Declared before the harness and so destroyed after it, which keeps the scripts' folder in
    // place for as long as commands can run.
    zarn::test::TempFolder bin_ { "zarn-runtime-bin" };
    std::optional<test::CommandHarness> harness_;
};

TEST_F(SystemCommands, SystemInfoReportsTheSnapshotAndTheProbedGpu)
{
    std::atomic<int> probes = 0;
    SystemServices services;
    services.read_snapshot = [] {
        return SystemSnapshot {
            .processor_brands = { "Test CPU", "Test CPU" }, .ram_total_bytes = 64, .ram_available_bytes = 32
        };
    };
    services.gpu = std::make_shared<GpuRecord>([&]() -> std::optional<GpuDevice> {
        ++probes;
        return GpuDevice { .name = "Vulkan GPU", .budget_bytes = 1048576 };
    });
    start(std::move(services));
    // The second round must give the same GPU from the stored result, leaving the probe count at
    // 1.
    for (int round = 0; round < 2; ++round) {
        auto reply = harness_->call("system_info", Value::object());
        EXPECT_TRUE(reply.is_resolved);
        EXPECT_EQ(common::json::write(reply.body),
            R"({"cpu_brand":"Test CPU","cpu_cores":2,"ram_total_bytes":64,"ram_available_bytes":32,"gpu_name":"Vulkan GPU","gpu_budget_bytes":1048576})");
    }
    EXPECT_EQ(probes.load(), 1);
}

TEST_F(SystemCommands, FaultingCollectionAnswersTheEmptyRecord)
{
    SystemServices services;
    // An exception while collecting does not fail the command: the call still resolves, with every
    // member at its empty value.
    services.read_snapshot = []() -> SystemSnapshot { throw std::runtime_error("cpuinfo exploded"); };
    start(std::move(services));
    auto reply = harness_->call("system_info", Value::object());
    EXPECT_TRUE(reply.is_resolved);
    EXPECT_EQ(common::json::write(reply.body),
        R"({"cpu_brand":"","cpu_cores":0,"ram_total_bytes":0,"ram_available_bytes":0,"gpu_name":null,"gpu_budget_bytes":null})");
}

TEST_F(SystemCommands, SystemInfoOnThisMachine)
{
    start(SystemServices {});
    auto reply = harness_->call("system_info", Value::object());
    ASSERT_TRUE(reply.is_resolved);
    EXPECT_FALSE(reply.body["cpu_brand"].get<std::string>().empty());
    EXPECT_GT(reply.body["cpu_cores"].get<std::uint64_t>(), 0u);
    EXPECT_GT(reply.body["ram_total_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(reply.body["gpu_name"].is_null());
}

TEST_F(SystemCommands, RuntimeCheckOutcomes)
{
    std::string const marker = (bin_ / "started").string();
    // The search path holds nothing but the test's folder, so a `node` or `uv` installed on the
    // machine cannot affect the result.
    start(SystemServices { .runtime_check = { .search_path = bin_.path().string(), .time_limit = 10s } });

    // Absent from the search path.
    EXPECT_EQ(common::json::write(check("node")), R"({"installed":false,"version":null})");

    write_program("node", "echo v22.11.0");
    EXPECT_EQ(common::json::write(check("node")), R"({"installed":true,"version":"v22.11.0"})");

    write_program("uv", "printf '  \\n\\t'");
    EXPECT_EQ(common::json::write(check("uv")), R"({"installed":true,"version":null})");

    write_program("uv", "echo 'uv 0.5.1' >&2");
    EXPECT_EQ(common::json::write(check("uv")), R"({"installed":true,"version":null})");

    // The exit code decides whether a program counts as installed. This one prints a usable
    // version but exits with 1, whereas the two before it exit with 0, print nothing usable on
    // standard output and count as installed without a version.
    write_program("uv", "echo 'uv 0.5.1'; exit 1");
    EXPECT_EQ(common::json::write(check("uv")), R"({"installed":false,"version":null})");

    // Octal 351 is the byte 0xE9, which is not valid UTF-8 before a space. It is replaced by
    // U+FFFD, the bytes EF BF BD, and the trailing CR LF is trimmed.
    write_program("uv", "printf 'caf\\351 1.0\\r\\n'");
    EXPECT_EQ(common::json::write(check("uv")), "{\"installed\":true,\"version\":\"caf\xef\xbf\xbd 1.0\"}");

    // Other names start nothing.
    write_program("Node", "touch '" + marker + "'; echo 1");
    write_program("uvx", "touch '" + marker + "'; echo 1");
    // `Node` and `uvx` exist as runnable scripts, so the negative answer must come from the name
    // itself. Matching is exact: neither case nor the trailing space in `node ` is forgiven. The
    // marker file would show that a script had run.
    for (std::string name : { "Node", "NODE", "uvx", "node ", "" }) {
        SCOPED_TRACE("runtime '" + name + "'");
        EXPECT_EQ(common::json::write(check(name)), R"({"installed":false,"version":null})");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A version query that never ends is killed at the time limit and counts as not installed.
TEST_F(SystemCommands, HangingRuntimeCheckEndsAtTheTimeLimit)
{
    start(SystemServices { .runtime_check = { .search_path = bin_.path().string(), .time_limit = 200ms } });
    // The version is printed before the hang, so output alone must not count as installed. `exec`
    // puts `sleep` in the shell's own process, and killing that process leaves no child behind.
    // The 5 s bound below is generous against the 200 ms limit yet far below the 30 s sleep.
    write_program("node", "echo v1; exec sleep 30");
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(common::json::write(check("node")), R"({"installed":false,"version":null})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}
}
