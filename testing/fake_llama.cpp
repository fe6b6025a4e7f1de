/*
 * Prepares the files and environment variables through which a test steers the fake llama-server
 * and reads back what it recorded. The fixture's paths all lie in one temporary folder, and the
 * variables must be set before the server is launched. Two separate helpers check for a live
 * process and lay out a model file without its content.
 */
#include "testing/fake_llama.h"

#include "common/json/json_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zarn::test {

std::filesystem::path fake_llama_server_path()
{
    return ZARN_FAKE_LLAMA_SERVER_PATH;
}

FakeLlama::FakeLlama()
    : scenario_path_(folder_ / "scenario.json")
    , record_path_(folder_ / "record.jsonl")
    , model_path_(folder_ / "model.gguf")
{
    // An empty object keeps the scenario valid JSON for a test that never writes its own.
    write_file(scenario_path_, "{}");
    write_file(model_path_, "GGUF");
}

void FakeLlama::write_scenario(std::string_view json)
{
    write_file(scenario_path_, json);
}

void FakeLlama::point_environment(ScopedEnvironment& environment, std::filesystem::path const& executable) const
{
    environment.set("ZARN_EDGE_LLAMA_SERVER", executable.string());
    environment.set("ZARN_FAKE_LLAMA_SCENARIO", scenario_path_.string());
    environment.set("ZARN_FAKE_LLAMA_RECORD", record_path_.string());
}

std::vector<common::json::Value> FakeLlama::records(std::string_view event) const
{
    std::vector<common::json::Value> lines;
    std::istringstream in(read_file(record_path_));
    std::string line;
    while (std::getline(in, line)) {
        auto parsed = common::json::parse(line);
        // Lines that do not parse or are not objects are skipped without an error.
        if (parsed && parsed->is_object() && parsed->value("event", "") == event)
            lines.push_back(std::move(*parsed));
    }
    return lines;
}

bool process_is_running(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(status, content))
        return false;
    // The process name stands in parentheses and may itself contain ")", so the last one is
    // sought. In "42 (a) b) Z 1" the state is the "Z" two characters after it.
    auto const close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

void install_sparse_model(std::filesystem::path const& path, std::uint64_t size, std::string_view sha256)
{
    std::filesystem::create_directories(path.parent_path());
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    // Extending the empty file with ftruncate sets its size without writing data blocks.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    write_file(path.string() + ".verified", sha256);
}

}
