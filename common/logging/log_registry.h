// The registry behind the process's logger: one Logger per module target, and the output that the
// install step sets up (filter from ZARN_LOG, colour from ZARN_LOG_STYLE, spdlog writing lines to
// standard error). See logging.h for the process-wide instance that the program uses.
//
// Loggers are owned by the registry and never removed, so a reference stays valid as long as the
// registry. Until install succeeds every Logger writes nothing; install attaches the output to the
// loggers that already exist and to every later one. Only the first successful install counts.
//
// Tests create their own LogRegistry with the seams of LoggingSettings. Every member is safe from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/logging/logger.h"

namespace zarn::common::logging {

struct LoggingSettings {
    // Reads ZARN_LOG, ZARN_LOG_STYLE, TERM and NO_COLOR. Empty: the process environment.
    std::function<std::optional<std::string>(std::string_view name)> environment;
    // Receives each log line and each filter warning, line end included. Empty: standard error.
    std::function<void(std::string_view text)> write_stderr;
    // Whether standard error is a terminal, for automatic colour. Empty: isatty(2).
    std::function<bool()> stderr_is_terminal;
    // The time stamp of a record. Empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

class LogRegistry {
public:
    LogRegistry();
    LogRegistry(LogRegistry const&) = delete;
    LogRegistry& operator=(LogRegistry const&) = delete;
    ~LogRegistry();

    // The logger of `target`, created on first use and the same object on every later call.
    Logger& logger(std::string_view target);

    // Reads the settings and installs the output, unless an earlier install succeeded: then the new
    // one is dropped and false is returned.
    bool install(LoggingSettings const& settings);

private:
    struct Installation;

    void attach(Logger& logger);

    std::mutex mutex_; // guards loggers_ and installation_
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
    std::unique_ptr<Installation> installation_;
};

}
