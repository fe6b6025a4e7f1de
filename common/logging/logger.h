// The logger of one module target ("zarn_edge_core::ws::client"). Light on purpose: any header may
// include it; the output machinery (spdlog) stays behind it in logging.cpp.
//
// A Logger is owned by its LogRegistry and lives as long as it, so references to it may be kept (the
// process registry is never destroyed). Until logging is installed it writes nothing; once
// installed, its level comes from the filter. All members are safe from any thread.
//
// Call sites use the macros, which skip formatting (and evaluating the arguments) when the level is
// off for this target:
//
//     static auto& log = zarn::common::logging::logger("zarn_edge_core::ws::client");
//     ZARN_LOG_WARN(log, "reconnect in {} ms: {}", delay_ms, error);
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "common/logging/log_level.h"

namespace zarn::common::logging {

class LogRegistry;

namespace detail {
struct LoggerBackend;
}

class Logger {
public:
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

    std::string const& target() const { return target_; }

    bool is_enabled(LogLevel level) const noexcept
    {
        return level != LogLevel::Off && static_cast<std::uint8_t>(level) <= level_.load(std::memory_order_relaxed);
    }

    // Writes an already formatted message if the level is enabled and the message passes the
    // filter's regular expression.
    void write(LogLevel level, std::string_view message) const;

    template <typename... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (is_enabled(level))
            write(level, fmt::format(format, std::forward<Args>(args)...));
    }

private:
    friend class LogRegistry;
    explicit Logger(std::string target);

    std::string target_;
    // The most verbose LogLevel enabled for this target; Off until installed.
    std::atomic<std::uint8_t> level_ { 0 };
    // Set once, when logging is installed; owned by the registry.
    std::atomic<detail::LoggerBackend const*> backend_ { nullptr };
};

}

#define ZARN_LOG_AT(logger_expression, level, ...)                                     \
    do {                                                                               \
        const ::zarn::common::logging::Logger& zarn_log_target_ = (logger_expression); \
        if (zarn_log_target_.is_enabled(level))                                        \
            zarn_log_target_.write(level, ::fmt::format(__VA_ARGS__));                 \
    } while (false)

#define ZARN_LOG_ERROR(logger_expression, ...) \
    ZARN_LOG_AT(logger_expression, ::zarn::common::logging::LogLevel::Error, __VA_ARGS__)
#define ZARN_LOG_WARN(logger_expression, ...) \
    ZARN_LOG_AT(logger_expression, ::zarn::common::logging::LogLevel::Warn, __VA_ARGS__)
#define ZARN_LOG_INFO(logger_expression, ...) \
    ZARN_LOG_AT(logger_expression, ::zarn::common::logging::LogLevel::Info, __VA_ARGS__)
#define ZARN_LOG_DEBUG(logger_expression, ...) \
    ZARN_LOG_AT(logger_expression, ::zarn::common::logging::LogLevel::Debug, __VA_ARGS__)
#define ZARN_LOG_TRACE(logger_expression, ...) \
    ZARN_LOG_AT(logger_expression, ::zarn::common::logging::LogLevel::Trace, __VA_ARGS__)
