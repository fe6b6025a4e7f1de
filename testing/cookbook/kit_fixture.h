// What the kit installer's C++ suites share: the fake kit's archive, built by make_kit_archive.py
// with the real python3, and a look at the receipts a run leaves, so that a suite can wait for every
// supervisor it started before its folder goes.
#pragma once

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/process/run_to_completion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarn::test {

// testing/cookbook: the fake kit, the fake interpreters and the archive builder.
inline std::filesystem::path kit_testing_folder()
{
    return std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "cookbook";
}

inline std::string read_kit_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The bytes of an archive holding fake_kit.py as the installer of <name>-<version>, built in `scratch`.
inline std::string fake_kit_archive(
    std::filesystem::path const& scratch, std::string const& name = "demo", std::string const& version = "1.0.0")
{
    std::filesystem::path const out = scratch / ("archive-" + name + "-" + version + ".zip");
    auto made = common::process::run_to_completion({ .program = "python3",
        .arguments = { (kit_testing_folder() / "make_kit_archive.py").string(), out.string(), name, version,
            (kit_testing_folder() / "fake_kit.py").string() } });
    EXPECT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error());
    return read_kit_file(out);
}

// Whether any receipt below `folder` still says "running" (its steps may say so too).
inline bool has_running_receipt(std::filesystem::path const& folder)
{
    std::error_code error;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.path().filename() != "receipt.json")
            continue;
        auto receipt = common::json::parse(read_kit_file(entry.path()));
        if (receipt && receipt->is_object() && receipt->value("state", "") == "running")
            return true;
    }
    return false;
}

}
