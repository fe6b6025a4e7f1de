#include "desktop/commands/open_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/system_error_text.h"
#include "common/error/task_error.h"
#include "common/process/owned_fd.h"
#include "common/text/ascii.h"
#include "common/try.h"

namespace zarn::desktop {

namespace {

using common::json::Value;
using common::text::ascii_lower;

constexpr std::string_view allowed_schemes[] = { "http", "https", "mailto", "tel" };
constexpr std::size_t tel_number_limit_bytes = 40;

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_plain_phone_number(std::string_view number)
{
    if (number.size() > tel_number_limit_bytes)
        return false;
    if (number.starts_with('+'))
        number.remove_prefix(1);
    if (number.empty())
        return false;
    bool has_digit = false;
    for (char c : number) {
        if (is_ascii_digit(c))
            has_digit = true;
        else if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.')
            return false;
    }
    return has_digit;
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size()
        && common::text::equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// Where an open descriptor really leads, for a launcher reached through a link.
std::string resolved_path(int fd)
{
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0)
        return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Runs the opener call on the blocking pool; the result is the command's result.
template <typename Call>
boost::asio::awaitable<CommandResult> open_on_blocking_pool(common::async::Runtime& runtime, Call call)
{
    auto opened = co_await common::async::spawn_blocking(runtime.blocking_executor(), std::move(call));
    if (!opened)
        co_return std::unexpected(common::task_failure_text("open", common::TaskFailureWording::Failed, opened.error()));
    if (!*opened)
        co_return std::unexpected(std::move(*opened).error());
    co_return Value(nullptr);
}

boost::asio::awaitable<CommandResult> open_in_default_browser(
    std::shared_ptr<const OpenServices> services, CommandRequest request)
{
    std::string url = std::move(request.args.get<std::string>("url"));
    auto allowed = check_url_to_open(url);
    if (!allowed)
        co_return std::unexpected(std::move(allowed).error());
    auto call = [services, url = std::move(url)] { return services->opener->open(url); };
    co_return co_await open_on_blocking_pool(request.context.runtime, std::move(call));
}

boost::asio::awaitable<CommandResult> open_path(std::shared_ptr<const OpenServices> services, CommandRequest request)
{
    std::string path = std::move(request.args.get<std::string>("path"));
    // The check reads the file system, so it runs on the blocking pool with the opener call.
    auto call = [services, path = std::move(path)]() -> std::expected<void, std::string> {
        TRY(check_path_to_open(path));
        return services->opener->open(path);
    };
    co_return co_await open_on_blocking_pool(request.context.runtime, std::move(call));
}

boost::asio::awaitable<CommandResult> open_screen_recording_settings(
    std::shared_ptr<const OpenServices> services, CommandRequest request)
{
    auto call = [services] { return services->opener->open_microphone_settings(); };
    co_return co_await open_on_blocking_pool(request.context.runtime, std::move(call));
}

}

std::expected<void, std::string> check_url_to_open(std::string_view url)
{
    auto refuse_scheme = [&] { return std::unexpected("refused to open URL with disallowed scheme: " + std::string(url)); };
    auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return refuse_scheme();
    std::string_view scheme = url.substr(0, colon);
    if (scheme.empty() || !is_ascii_letter(scheme.front()))
        return refuse_scheme();
    for (char c : scheme.substr(1)) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return refuse_scheme();
    }
    std::string const lowered = ascii_lower(scheme);
    if (lowered == "tel") {
        if (!is_plain_phone_number(url.substr(colon + 1)))
            return std::unexpected("refused to open tel: URL that is not a plain number: " + std::string(url));
        return {};
    }
    for (std::string_view allowed : allowed_schemes) {
        if (lowered == allowed)
            return {};
    }
    return refuse_scheme();
}

std::expected<void, std::string> check_path_to_open(std::string_view path)
{
    std::string const text(path);
    if (!path.starts_with('/'))
        return std::unexpected("refused to open a non-absolute path: " + text);
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected("open_path: " + text + ": the path holds a NUL byte");

    // O_PATH opens files and folders alike without any access right; links are followed.
    common::process::OwnedFd opened(::open(text.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.is_valid()) {
        int const error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return std::unexpected("refused to open a path that does not exist: " + text);
        return std::unexpected("open_path: " + text + ": " + common::system_error_text(error));
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0)
        return std::unexpected("open_path: " + text + ": " + common::system_error_text(errno));

    // The desktop's handlers run executables and .desktop entries instead of showing them.
    if (S_ISREG(status.st_mode)) {
        if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            return std::unexpected("refused to open an executable file: " + text);
        if (ends_with_ignoring_ascii_case(path, ".desktop")
            || ends_with_ignoring_ascii_case(resolved_path(opened.get()), ".desktop"))
            return std::unexpected("refused to open a desktop launcher file: " + text);
    }
    return {};
}

std::expected<void, std::string> register_open_commands(
    CommandBodies& bodies, std::shared_ptr<const OpenServices> services)
{
    TRY(bodies.set_async("open_in_default_browser", [services](CommandRequest request) {
        return open_in_default_browser(services, std::move(request));
    }));
    TRY(bodies.set_async("open_path", [services](CommandRequest request) {
        return open_path(services, std::move(request));
    }));
    TRY(bodies.set_async("open_screen_recording_settings", [services](CommandRequest request) {
        return open_screen_recording_settings(services, std::move(request));
    }));
    return {};
}

}
