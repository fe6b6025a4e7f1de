// A private folder for one test, removed with everything in it when the object goes away, and the
// two file helpers that tests of file-writing code keep needing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::test {

class TempFolder {
public:
    // Creates a new folder under the system's temporary folder; `prefix` names it for a reader of
    // /tmp ("zarn-file-lock-XXXXXX"). Fails the current test if it cannot be created.
    explicit TempFolder(std::string_view prefix = "zarn-test");
    ~TempFolder();

    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    std::filesystem::path operator/(std::filesystem::path const& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// The whole content of a file as bytes; empty when it cannot be read.
std::string read_file(std::filesystem::path const& path);
// Replaces a file's content with `content` (created when missing).
void write_file(std::filesystem::path const& path, std::string_view content);

}
