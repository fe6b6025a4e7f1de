/*
 * Connects Logger objects to spdlog and creates both on demand. A record passes the Logger's
 * level, then the message pattern, and goes through a per-target spdlog logger into one shared
 * sink, which formats the line and hands it to a writer function. install() builds the shared part
 * once, and attach() links each logger to it, whether the logger was made before or after the
 * install. Loggers read their link through atomics, so writing a record does not take the
 * registry's mutex.
 */
#include "common/logging/log_registry.h"

#include <cerrno>
#include <cstdlib>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>
#include <vector>

#include "common/logging/log_filter.h"
#include "common/logging/log_line_format.h"

namespace zarn::common::logging {

namespace detail {

// What an installed Logger writes through: its own spdlog logger (named after the target) over the
// shared sink, and the installation's filter and clock.
struct LoggerBackend {
    std::shared_ptr<spdlog::logger> output;
    // This and `now` point into the Installation, which must outlive the backend and keep its
    // address.
    LogFilter const* filter;
    std::function<std::chrono::system_clock::time_point()> const* now;
};

}

namespace {

spdlog::level::level_enum to_spdlog(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return spdlog::level::err;
    case LogLevel::Warn:
        return spdlog::level::warn;
    case LogLevel::Info:
        return spdlog::level::info;
    case LogLevel::Debug:
        return spdlog::level::debug;
    case LogLevel::Trace:
        return spdlog::level::trace;
    case LogLevel::Off:
        break;
    }
    return spdlog::level::off;
}

// Needed because the sink receives spdlog's level, while the line is written with the names of
// LogLevel.
LogLevel from_spdlog(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return LogLevel::Trace;
    case spdlog::level::debug:
        return LogLevel::Debug;
    case spdlog::level::info:
        return LogLevel::Info;
    case spdlog::level::warn:
        return LogLevel::Warn;
    case spdlog::level::err:
    // LogLevel has nothing above Error, so critical is folded into it.
    case spdlog::level::critical:
        return LogLevel::Error;
    default:
        return LogLevel::Off;
    }
}

// Formats a record as the line of log_line_format.h.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(LineColour colour)
        : colour_(colour)
    {
    }

    void format(spdlog::details::log_msg const& message, spdlog::memory_buf_t& destination) override
    {
        // The spdlog logger is named after the target, so logger_name supplies the target column.
        auto const line = format_log_line(message.time, from_spdlog(message.level),
            std::string_view(message.logger_name.data(), message.logger_name.size()),
            std::string_view(message.payload.data(), message.payload.size()), colour_);
        destination.append(line.data(), line.data() + line.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    LineColour colour_;
};

// Hands each formatted line to a writer, one line at a time (the base sink's mutex keeps lines
// from several threads whole).
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LineSink(std::function<void(std::string_view)> write)
        : write_(std::move(write))
    {
    }

protected:
    // Called by base_sink with its mutex held, so the writer must not log through the same sink.
    void sink_it_(spdlog::details::log_msg const& message) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        write_(std::string_view(line.data(), line.size()));
    }

    // Nothing is buffered here; each line has already gone to the writer.
    void flush_() override { }

private:
    std::function<void(std::string_view)> write_;
};

void write_to_stderr(std::string_view text)
{
    // Unbuffered, like the standard error stream: a line is out before the next statement runs.
    while (!text.empty()) {
        ssize_t const written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return; // nowhere left to report a failing standard error stream
        // write() may accept only part of the text, so the loop continues with the rest.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::optional<std::string> read_process_environment(std::string_view name)
{
    char const* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

}

// Lives behind a unique_ptr and stays in place once built, because the backends hold pointers to
// `filter` and `now`. Members are destroyed in reverse order, so the backends go before what they
// point to.
struct LogRegistry::Installation {
    LogFilter filter;
    std::function<std::chrono::system_clock::time_point()> now;
    std::shared_ptr<LineSink> sink;
    std::vector<std::unique_ptr<detail::LoggerBackend>> backends;
};

Logger::Logger(std::string target)
    : target_(std::move(target))
{
}

void Logger::write(LogLevel level, std::string_view message) const
{
    if (!is_enabled(level))
        return;
    // The level is stored with relaxed order, so a thread may see it before the backend pointer;
    // the null check covers that moment. The acquire pairs with the release in attach() and makes
    // the backend's contents visible.
    auto const* backend = backend_.load(std::memory_order_acquire);
    if (backend == nullptr)
        return;
    if (!backend->filter->matches_message(message))
        return;
    // An empty `now` means the system clock. The time is passed on explicitly so that spdlog does
    // not take its own.
    auto const time = *backend->now ? (*backend->now)() : std::chrono::system_clock::now();
    backend->output->log(
        time, spdlog::source_loc {}, to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

LogRegistry::LogRegistry() = default;

LogRegistry::~LogRegistry() = default;

Logger& LogRegistry::logger(std::string_view target)
{
    // Held across lookup, insertion and attach, so an install on another thread either finds the
    // new logger in the map or has finished before it is attached here.
    std::lock_guard lock(mutex_);
    if (auto found = loggers_.find(target); found != loggers_.end())
        return *found->second;
    // The Logger constructor is private and open to this class as a friend, which std::make_unique
    // is not; hence the plain new.
    auto& logger = *loggers_.emplace(std::string(target), std::unique_ptr<Logger>(new Logger(std::string(target))))
                        .first->second;
    if (installation_)
        attach(logger);
    return logger;
}

// Needs mutex_ held and installation_ set.
void LogRegistry::attach(Logger& logger)
{
    auto output = std::make_shared<spdlog::logger>(logger.target(), installation_->sink);
    // The Logger has already filtered by level and message; spdlog passes everything on.
    output->set_level(spdlog::level::trace);
    auto backend = std::make_unique<detail::LoggerBackend>(
        detail::LoggerBackend { std::move(output), &installation_->filter, &installation_->now });
    // Publishes the backend only once it is complete. Moving the unique_ptr into the list
    // afterwards does not change the address stored here.
    logger.backend_.store(backend.get(), std::memory_order_release);
    installation_->backends.push_back(std::move(backend));
    logger.level_.store(
        static_cast<std::uint8_t>(installation_->filter.level_for(logger.target())), std::memory_order_relaxed);
}

bool LogRegistry::install(LoggingSettings const& settings)
{
    // An absent ZARN_LOG is read as "info", but one set to an empty text yields no directive and
    // so lets only errors through.
    auto const environment = settings.environment ? settings.environment : read_process_environment;
    auto const write = settings.write_stderr ? settings.write_stderr : write_to_stderr;

    // The filter text is read and its warnings shown before the install can be refused.
    auto parse = LogFilter::parse(environment("ZARN_LOG").value_or("info"));
    for (auto const& warning : parse.warnings)
        write(warning + "\n");

    // From here on the settings' callbacks run with mutex_ held, so they must not call back into
    // this registry.
    std::lock_guard lock(mutex_);
    if (installation_)
        return false;

    auto const style_text = environment("ZARN_LOG_STYLE");
    auto const style = parse_log_style(style_text ? std::optional<std::string_view>(*style_text) : std::nullopt);
    bool const is_terminal = settings.stderr_is_terminal ? settings.stderr_is_terminal() : ::isatty(STDERR_FILENO) == 1;
    auto const colour
        = choose_line_colour(style, is_terminal, environment("TERM"), environment("NO_COLOR").has_value());

    auto sink = std::make_shared<LineSink>(write);
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    // Has to be set before the loop below, since attach() takes the sink, filter and clock from
    // it.
    installation_
        = std::make_unique<Installation>(Installation { std::move(parse.filter), settings.now, std::move(sink), {} });
    for (auto& [target, logger] : loggers_)
        attach(*logger);
    return true;
}

}
