/*
 * Decides whether a link or local path sent by the page may go to the desktop's opener, and
 * registers the commands that do so. A URL is judged on the calling coroutine because that is pure
 * text work; a path is judged on the blocking pool, in the same task as the opener call, because
 * it touches the file system. Both checks return an empty success or a refusal text, and the
 * opener runs only after success. The path check holds one descriptor and derives the type, first
 * bytes and resolved name from it, so its answers describe one file.
 */
#include "desktop/commands/open_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/system_error_text.h"
#include "common/error/task_error.h"
#include "common/process/owned_fd.h"
#include "common/text/ascii.h"
#include "common/try.h"
#include "platform/opener/runnable_content.h"

namespace zarn::desktop {

namespace {

using common::json::Value;
using common::text::ascii_lower;

constexpr std::string_view allowed_schemes[] = { "http", "https", "mailto", "tel" };
constexpr std::size_t tel_number_limit_bytes = 40;

constexpr bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Accepts digits with spaces, brackets, hyphens and dots, plus one leading plus sign. "+1 (555)
// 010" passes; "+" is empty once the sign is gone, "(-)" has no digit, and "1+2", "12;ext=3" and
// "%31" each hold a character outside the set.
bool is_plain_phone_number(std::string_view number)
{
    // The limit counts the leading plus too, since it is tested before the sign is removed.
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

// Where an open descriptor really leads, for a launcher reached through a link.
std::string resolved_path(int fd)
{
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    // readlink writes no terminator and reports the byte count, so the buffer is cut to that
    // length below. A failure gives an empty string, which leaves the caller with no resolved name
    // to judge.
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0)
        return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// The first bytes of the regular file behind an O_PATH descriptor; nullopt when it cannot be read.
std::optional<std::string> read_head(int path_fd)
{
    // An O_PATH descriptor cannot be read from, so the file is opened again through its /proc
    // entry. That reaches the file already held, even if its name has since been given to another
    // one.
    std::string const link = "/proc/self/fd/" + std::to_string(path_fd);
    common::process::OwnedFd file(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.is_valid())
        return std::nullopt;
    std::string head(platform::opener::runnable_content_sniff_bytes, '\0');
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the file ends. For a 10-byte file the first read brings 10, the next returns 0, and the
    // head shrinks to 10 bytes.
    while (filled < head.size()) {
        ssize_t const got = ::read(file.get(), head.data() + filled, head.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    head.resize(filled);
    return head;
}

// Runs the opener call on the blocking pool; the result is the command's result.
template <typename Call>
boost::asio::awaitable<CommandResult> open_on_blocking_pool(common::async::Runtime& runtime, Call call)
{
    // Two results are nested here: the outer one fails when the task itself failed, the inner one
    // when the call ran and returned an error text. The outer must be tested first, since the
    // inner exists only if the task completed.
    auto opened = co_await common::async::spawn_blocking(runtime.blocking_executor(), std::move(call));
    if (!opened)
        co_return std::unexpected(
            common::task_failure_text("open", common::TaskFailureWording::Failed, opened.error()));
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
    // The closure owns the URL and a share of the services, so both outlive the pool thread's use
    // of them.
    auto call = [services, url = std::move(url)] { return services->opener->open(url); };
    co_return co_await open_on_blocking_pool(request.context.runtime, std::move(call));
}

boost::asio::awaitable<CommandResult> open_path(std::shared_ptr<const OpenServices> services, CommandRequest request)
{
    std::string path = std::move(request.args.get<std::string>("path"));
    // The check reads the file system, so it runs on the blocking pool with the opener call.
    auto call = [services, path = std::move(path)]() -> std::expected<void, std::string> {
        // A refusal leaves the closure here, before the opener is reached, and comes back as the
        // inner result in open_on_blocking_pool.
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
    auto refuse_scheme
        = [&] { return std::unexpected("refused to open URL with disallowed scheme: " + std::string(url)); };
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
    // A telephone link is settled here because its scheme alone is not enough: "tel:+1555" hands
    // "+1555" to the number check.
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
    // open stops at the first NUL, so without this test a shorter path than the one given would be
    // examined.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected("open_path: " + text + ": the path holds a NUL byte");

    // O_PATH opens files and folders alike without any access right; links are followed.
    common::process::OwnedFd opened(::open(text.c_str(), O_PATH | O_CLOEXEC));
    if (!opened.is_valid()) {
        // errno is saved first because building the message may overwrite it.
        int const error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return std::unexpected("refused to open a path that does not exist: " + text);
        return std::unexpected("open_path: " + text + ": " + common::system_error_text(error));
    }
    struct stat status { };
    if (::fstat(opened.get(), &status) != 0)
        return std::unexpected("open_path: " + text + ": " + common::system_error_text(errno));

    // The desktop's handlers run programs and .desktop entries instead of showing them. What
    // the file holds decides, not its execute bits: on vfat, NTFS, exFAT and SMB mounts every
    // document has them.
    if (S_ISREG(status.st_mode)) {
        // Folders and other non-regular files skip this block. An unreadable head is kept as
        // nullopt, apart from the empty string given to the content test, because the execute-bit
        // rule below must tell an unreadable file from an empty one.
        auto const head = read_head(opened.get());
        auto runnable = platform::opener::runnable_content(path, head.value_or(std::string {}));
        if (runnable == platform::opener::RunnableContent::None
            && platform::opener::is_desktop_launcher_name(resolved_path(opened.get())))
            runnable = platform::opener::RunnableContent::DesktopLauncher;
        // A file that cannot be read cannot be judged by its content; with an execute bit it may
        // be a program that runs without being readable.
        if (runnable == platform::opener::RunnableContent::None && !head
            && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            runnable = platform::opener::RunnableContent::Program;
        // An unreadable file of mode 0111 arrives here as Program, while a readable document of
        // mode 0777 keeps the verdict of its content and name.
        switch (runnable) {
        case platform::opener::RunnableContent::Program:
            return std::unexpected("refused to open an executable file: " + text);
        case platform::opener::RunnableContent::DesktopLauncher:
            return std::unexpected("refused to open a desktop launcher file: " + text);
        case platform::opener::RunnableContent::None:
            break;
        }
    }
    return {};
}

// Each closure holds a share of the services and passes it by value into the coroutine, whose
// frame keeps it across suspension. Registration stops at the first failure; commands set before
// it stay set.
std::expected<void, std::string> register_open_commands(
    CommandBodies& bodies, std::shared_ptr<const OpenServices> services)
{
    TRY(bodies.set_async("open_in_default_browser",
        [services](CommandRequest request) { return open_in_default_browser(services, std::move(request)); }));
    TRY(bodies.set_async(
        "open_path", [services](CommandRequest request) { return open_path(services, std::move(request)); }));
    TRY(bodies.set_async("open_screen_recording_settings",
        [services](CommandRequest request) { return open_screen_recording_settings(services, std::move(request)); }));
    return {};
}

}
