/*
 * Prepares the environment in which a started "op" resolves to the script, and reads back what the
 * script recorded. The constructor sets the search path and record file and clears the scripting
 * variables; set() and the latch methods then adjust them before or between runs. runs() parses
 * the record file anew on each call.
 */
#include "testing/fake_op.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace zarn::test {

FakeOp::FakeOp()
    : record_path_(folder_.path() / "record")
    , latch_path_(folder_.path() / "latch")
{
    char const* const path = std::getenv("PATH");
    std::string search_path = folder().string();
    // An unset or empty PATH adds no colon, since an empty entry would mean the current directory.
    if (path && *path)
        search_path += ":" + std::string(path);
    environment_.set("PATH", search_path);
    environment_.set("FAKE_OP_RECORD", record_path_.string());
    // Values inherited from outside would otherwise script the test's runs.
    for (char const* name : { "FAKE_OP_LATCH", "FAKE_OP_STDERR", "FAKE_OP_STDOUT", "FAKE_OP_STDOUT_FILE",
             "FAKE_OP_STDOUT_BYTES", "FAKE_OP_INVALID_UTF8", "FAKE_OP_TRAILING_LF", "FAKE_OP_HANG", "FAKE_OP_EXIT" })
        environment_.unset(name);
}

std::filesystem::path FakeOp::folder()
{
    return std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "fake_op";
}

void FakeOp::set(std::string const& name, std::optional<std::string> const& value)
{
    environment_.set(name, value);
}

void FakeOp::hold_at_latch()
{
    environment_.set("FAKE_OP_LATCH", latch_path_.string());
}

void FakeOp::open_latch()
{
    write_file(latch_path_, "");
}

std::vector<FakeOp::Run> FakeOp::runs() const
{
    // Fields end with a NUL byte: the process id, the number of arguments, then each argument.
    std::string const record = read_file(record_path_);
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Bytes after the last NUL are left out, as their field isn't finished.
    for (std::size_t end = record.find('\0'); end != std::string::npos; end = record.find('\0', start)) {
        fields.push_back(record.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Run> runs;
    // The fields "12", "2", "read", "x" give one run with pid 12 and two arguments.
    for (std::size_t i = 0; i + 1 < fields.size();) {
        Run run;
        run.pid = std::stoi(fields[i]);
        std::size_t const count = std::stoul(fields[i + 1]);
        i += 2;
        for (std::size_t n = 0; n < count && i < fields.size(); ++n, ++i)
            run.arguments.push_back(fields[i]);
        runs.push_back(std::move(run));
    }
    return runs;
}

bool process_exists(int pid)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid), error);
}

}
