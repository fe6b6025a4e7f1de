// The process-wide log as a test reads it: the first use installs the process's logging (filter
// "debug") with an output that keeps every line in memory, so that a test can check what the code
// under test logged through its module loggers.
//
// Logging is installed once per process and nothing else in the test binaries installs it, so the
// first use here always wins; is_installed() tells when something did after all. Lines pile up
// across the tests of one process: take a mark() first and read the records after it.
//
//     auto& log = zarn::test::ProcessLog::capture();
//     auto const mark = log.mark();
//     ... run the code ...
//     EXPECT_EQ(log.records_since(mark, "zarn_edge_core::acp::approval"),
//         (std::vector<std::string> { "INFO acp: 3 permission request(s) fall back ..." }));
//
// Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::test {

class ProcessLog {
public:
    static ProcessLog& capture();

    bool is_installed() const { return is_installed_; }
    // Everything written so far.
    std::string text() const;
    // A position in the text; records_since reads what comes after it.
    std::size_t mark() const;
    // The records of `target` written after `mark`, each as "LEVEL message", in order.
    std::vector<std::string> records_since(std::size_t mark, std::string_view target) const;

private:
    ProcessLog();

    mutable std::mutex mutex_; // guards text_
    std::string text_;
    bool is_installed_ = false;
};

}
