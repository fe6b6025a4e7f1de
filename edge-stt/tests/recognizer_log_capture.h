// A private log registry for the speech tests: what the code under test logs through it is kept
// as records "LEVEL target: message", one per line, so tests can check the exact texts.
#pragma once

#include "common/logging/log_registry.h"
#include "edge-stt/recognizer/loaded_speech_models.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt::test {

class LogCapture {
public:
    LogCapture()
    {
        common::logging::LoggingSettings settings;
        settings.environment = [](std::string_view name) -> std::optional<std::string> {
            if (name == "ZARN_LOG")
                return "info";
            return std::nullopt;
        };
        settings.write_stderr = [this](std::string_view text) {
            std::lock_guard lock(mutex_);
            output_ += text;
        };
        settings.stderr_is_terminal = [] { return false; };
        settings.now = [] { return std::chrono::system_clock::time_point {}; };
        registry_.install(settings);
    }

    common::logging::Logger& logger(std::string_view target) { return registry_.logger(target); }

    LoggerLookup lookup()
    {
        return [this](std::string_view target) -> common::logging::Logger& { return registry_.logger(target); };
    }

    // "WARN zarn_edge_stt::diarize: diarization: …", in the order written.
    std::vector<std::string> records()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> records;
        std::istringstream lines(output_);
        std::string line;
        while (std::getline(lines, line)) {
            // "[time LEVEL target] message"
            auto const space = line.find(' ');
            auto const close = line.find("] ");
            if (space == std::string::npos || close == std::string::npos)
                continue;
            std::istringstream head(line.substr(space + 1, close - space - 1));
            std::string level;
            std::string target;
            head >> level >> target;
            records.push_back(level + " " + target + ": " + line.substr(close + 2));
        }
        return records;
    }

private:
    common::logging::LogRegistry registry_;
    std::mutex mutex_;
    std::string output_;
};

}
