// A private logger whose lines the test can read, for the bridge's warnings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/logging/log_registry.h"

namespace zarn::desktop::test {

class LogCapture {
public:
    explicit LogCapture(std::string_view target)
    {
        common::logging::LoggingSettings settings;
        // Hides the real environment, so a developer's own variables cannot change what is logged.
        settings.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        // The sink holds this object's address, so a capture has to stay where it was built.
        settings.write_stderr = [this](std::string_view text) { output_ += text; };
        settings.stderr_is_terminal = [] { return false; };
        registry_.install(settings);
        logger_ = &registry_.logger(target);
    }

    common::logging::Logger const& logger() const { return *logger_; }
    std::string const& output() const { return output_; }
    // Searches everything written so far for a substring, so a test need not know the prefix of a
    // log line.
    bool has(std::string_view text) const { return output_.find(text) != std::string::npos; }

private:
    common::logging::LogRegistry registry_;
    common::logging::Logger* logger_ = nullptr;
    std::string output_;
};

}
