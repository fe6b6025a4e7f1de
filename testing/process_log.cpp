/*
 * Installs logging that appends to a string in memory and picks the records of one target back out
 * of it. Loggers write and tests read under the same mutex. The text only ever grows, so a mark,
 * which is its length at that moment, stays valid.
 */
#include "testing/process_log.h"

#include "common/logging/log_registry.h"
#include "common/logging/logging.h"

#include <optional>
#include <sstream>

namespace zarn::test {

ProcessLog& ProcessLog::capture()
{
    // Never destroyed: the process's loggers write to it until the very end.
    static ProcessLog* const log = new ProcessLog();
    return *log;
}

ProcessLog::ProcessLog()
{
    common::logging::LoggingSettings settings;
    // Other variables read as unset, so the settings of the user's shell do not reach the tests'
    // log.
    settings.environment = [](std::string_view name) -> std::optional<std::string> {
        if (name == "ZARN_LOG")
            return "debug";
        return std::nullopt;
    };
    settings.write_stderr = [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        text_ += line;
    };
    settings.stderr_is_terminal = [] { return false; };
    is_installed_ = common::logging::install_logging(settings);
}

std::string ProcessLog::text() const
{
    std::lock_guard lock(mutex_);
    return text_;
}

std::size_t ProcessLog::mark() const
{
    std::lock_guard lock(mutex_);
    return text_.size();
}

std::vector<std::string> ProcessLog::records_since(std::size_t mark, std::string_view target) const
{
    std::string tail;
    {
        std::lock_guard lock(mutex_);
        // substr throws when it starts past the end, hence the min. Working on a copy lets loggers
        // go on writing during the parsing.
        tail = text_.substr(std::min(mark, text_.size()));
    }
    // Each line reads "[time LEVEL target] message".
    std::vector<std::string> records;
    std::istringstream lines(tail);
    std::string line;
    while (std::getline(lines, line)) {
        auto const close = line.find("] ");
        // Lines without this head, such as the later lines of a message, are skipped. "[12:00 INFO
        // acp] hi" has its close at 15, so the head is "12:00 INFO acp" and the record "INFO hi".
        if (!line.starts_with('[') || close == std::string::npos)
            continue;
        std::istringstream head(line.substr(1, close - 1));
        std::string time;
        std::string level;
        std::string written_target;
        head >> time >> level >> written_target;
        if (written_target == target)
            records.push_back(level + " " + line.substr(close + 2));
    }
    return records;
}

}
