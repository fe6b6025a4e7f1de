/*
 * Fetches a URL through the shared client and delivers the body in one of three ways: as a new
 * file in the downloads folder, as Base64 text, or over a path the user picks. Each command
 * validates its headers before any request, waits for the complete body, and moves disk work to
 * the blocking executor. Suggested names pass through brand_sanitize_file_name before they reach a
 * path or a dialog. New files are created under the first unused name, while a picked path is
 * replaced.
 */
#include "desktop/brand/brand_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/async/one_shot.h"
#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/system_error_text.h"
#include "common/error/task_error.h"
#include "common/files/atomic_write.h"
#include "common/files/path_text.h"
#include "common/files/user_dirs.h"
#include "common/text/ascii.h"
#include "common/text/base64.h"
#include "common/text/utf8.h"
#include "desktop/brand/brand_http.h"
#include "desktop/brand/brand_net.h"
#include "desktop/brand/brand_window_dialogs.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

using common::json::Value;

namespace {

// Code points replaced by "_": controls, the characters Windows forbids in names, and invisible
// format characters that could disguise a name (bidirectional overrides, zero widths).
bool is_replaced(char32_t c)
{
    // The two slashes are missing from this list because brand_sanitize_file_name has already cut
    // the name after the last one.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x22 || c == 0x2A || c == 0x3A || c == 0x3C || c == 0x3E
        || c == 0x3F || c == 0x7C || c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F)
        || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Windows treats these stems as devices whatever their case or extension, so the caller passes the
// part before the first dot.
bool is_reserved_device_name(std::string_view stem)
{
    static constexpr std::string_view plain[] = { "con", "prn", "aux", "nul" };
    std::string const lower = common::text::ascii_lower(stem);
    for (auto name : plain) {
        if (lower == name)
            return true;
    }
    // The fourth character must be 1 to 9: "com1" and "LPT9" match, while "com0" and "com10" do
    // not.
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1'
        && lower[3] <= '9';
}

// Creates one exact path and fills it. The exists flag separates a taken name, for which the
// caller tries the next one, from a real failure, which ends the search.
std::expected<std::filesystem::path, std::string> create_candidate(
    std::filesystem::path const& path, std::string_view bytes, bool& exists)
{
    exists = false;
    int fd;
    // O_EXCL makes creation and the test for an existing entry one step, so a file that appears
    // between two candidates is not overwritten. A signal can interrupt open, hence the retry on
    // EINTR.
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EEXIST) {
            exists = true;
            // The text is empty because brand_write_unique_file looks at exists and drops this
            // error.
            return std::unexpected(std::string());
        }
        return std::unexpected(
            fmt::format("create {}: {}", common::files::path_text(path), common::system_error_text(errno)));
    }
    // write may accept fewer bytes than asked, so the loop drops the written prefix and goes on
    // with the rest. Empty input skips the loop and leaves an empty file.
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // errno is saved first because close and unlink can change it. A return of zero sets
            // no errno, so EIO stands in for the cause.
            int const error = written < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return std::unexpected(
                fmt::format("write {}: {}", common::files::path_text(path), common::system_error_text(error)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write only at close, so this result counts as part of the
    // write. EINTR is accepted, since on Linux the descriptor is already released and must not be
    // closed again.
    if (::close(fd) != 0 && errno != EINTR) {
        int const error = errno;
        ::unlink(path.c_str());
        return std::unexpected(
            fmt::format("write {}: {}", common::files::path_text(path), common::system_error_text(error)));
    }
    return path;
}

std::expected<BrandHeaders, std::string> headers_argument(CommandRequest& request)
{
    // The reader's reason is wrapped with the argument and command names, so the page can tell
    // which input was malformed.
    auto headers = read_brand_headers(request.args.get<Value>("headers"));
    if (!headers)
        return std::unexpected(argument_error("headers", request.command, headers.error()));
    return headers;
}

}

std::string brand_sanitize_file_name(std::string_view suggested)
{
    // Both separators count on any platform: "a/b\c.txt" gives "c.txt". A suggestion ending in a
    // separator leaves nothing and becomes "download".
    auto const separator = suggested.find_last_of("/\\");
    if (separator != std::string_view::npos)
        suggested = suggested.substr(separator + 1);

    std::string name;
    name.reserve(suggested.size());
    while (!suggested.empty()) {
        // Decoding by code point lets a multi-byte character be replaced as a whole, by one
        // underscore, and keeps other characters' bytes intact.
        auto const [c, length] = common::text::next_code_point(suggested);
        if (is_replaced(c))
            name.push_back('_');
        else
            name.append(suggested.substr(0, length));
        suggested.remove_prefix(length);
    }
    // Windows drops trailing dots and spaces, so they are removed before the device check. This
    // also turns "." and ".." into an empty name, which the next test replaces.
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
    if (name.empty())
        return "download";
    // The first dot ends the stem here: "con.tar.gz" becomes "con_.tar.gz". Without a dot, find
    // gives npos and substr takes the whole name.
    auto const dot = name.find('.');
    auto const stem = std::string_view(name).substr(0, dot);
    if (is_reserved_device_name(stem))
        name.insert(stem.size(), "_");
    return name;
}

std::expected<std::filesystem::path, std::string> brand_write_unique_file(
    std::filesystem::path const& folder, std::string_view name, std::string_view bytes, std::uint32_t candidates)
{
    // The last dot starts the extension, so "a.tar.gz" is followed by "a.tar (1).gz". A dot in
    // first place does not count: ".env" is followed by ".env (1)".
    auto const dot = name.rfind('.');
    bool const has_extension = dot != std::string_view::npos && dot != 0;
    std::string_view const stem = has_extension ? name.substr(0, dot) : name;
    std::string_view const extension = has_extension ? name.substr(dot) : std::string_view();
    // The plain name is attempt 0 and uses up one of the candidates. With candidates at 0 nothing
    // is tried and the error below is returned.
    for (std::uint32_t n = 0; n < candidates; ++n) {
        std::string const candidate = n == 0 ? std::string(name) : fmt::format("{} ({}){}", stem, n, extension);
        bool exists = false;
        auto created = create_candidate(folder / candidate, bytes, exists);
        if (created)
            return created;
        // A failure other than a taken name, such as a missing folder or a full disk, would most
        // likely meet the next name too, so it is returned at once.
        if (!exists)
            return std::unexpected(std::move(created).error());
    }
    return std::unexpected(fmt::format(
        "no free name for \"{}\" in {} after {} candidates", name, common::files::path_text(folder), candidates));
}

std::expected<std::filesystem::path, std::string> downloads_dir()
{
    auto folder = common::files::user_downloads_dir();
    if (!folder)
        return std::unexpected(std::string("unknown path"));
    return folder;
}

std::expected<void, std::string> brand_write_file(std::filesystem::path const& path, std::string_view bytes)
{
    return common::files::write_user_file_atomically(path, bytes);
}

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<CommandResult> brand_download_url(
    std::shared_ptr<BrandDownloadServices const> services, CommandRequest request)
{
    auto headers = headers_argument(request);
    if (!headers)
        co_return std::unexpected(std::move(headers).error());
    // The folder is looked up before the request, so a missing one fails the command without a
    // transfer.
    auto folder = services->downloads_dir();
    if (!folder)
        co_return std::unexpected(fmt::format("brand_download_url: no downloads dir: {}", folder.error()));
    auto const name = brand_sanitize_file_name(request.args.get<std::string>("suggestedName"));
    auto const& client = services->client;
    auto const timeout = client->limits().timeouts.download;
    auto body = co_await client->send(std::move(request.args.get<std::string>("url")), std::move(*headers), timeout);
    if (!body)
        co_return std::unexpected(std::move(body).error());
    // The closure owns the folder, name and body because it runs on another executor. The
    // candidate limit is copied from the client for the same reason.
    auto write = [folder = std::move(*folder), name, bytes = std::move(*body),
                     candidates = client->limits().unique_name_candidates] {
        return brand_write_unique_file(folder, name, bytes, candidates);
    };
    auto written
        = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(write));
    // Two results are nested here: the outer one says whether the task ran, the inner one whether
    // the file was written. The inner value may be read only after the outer test.
    if (!written)
        co_return std::unexpected(fmt::format("brand_download_url: write task: {}", written.error().to_string()));
    if (!*written)
        co_return std::unexpected(fmt::format("brand_download_url: {}", written->error()));
    co_return Value(common::files::path_text(**written));
}

boost::asio::awaitable<CommandResult> brand_fetch_bytes(
    std::shared_ptr<BrandDownloadServices const> services, CommandRequest request)
{
    auto headers = headers_argument(request);
    if (!headers)
        co_return std::unexpected(std::move(headers).error());
    auto const& client = services->client;
    auto const timeout = client->limits().timeouts.fetch_bytes;
    auto body = co_await client->send(std::move(request.args.get<std::string>("url")), std::move(*headers), timeout);
    if (!body)
        co_return std::unexpected(std::move(body).error());
    // A JSON string cannot carry arbitrary bytes, so the body is encoded, which makes it about a
    // third larger: 3 bytes become 4 characters.
    co_return Value(common::text::base64_encode(*body));
}

boost::asio::awaitable<CommandResult> brand_save_url(
    std::shared_ptr<BrandDownloadServices const> services, CommandRequest request)
{
    // The window is checked first because the save dialog is attached to it by label further down.
    auto window = co_await check_calling_window(*services->shell, request.window_label);
    if (!window)
        co_return std::unexpected(std::move(window).error());
    auto headers = headers_argument(request);
    if (!headers)
        co_return std::unexpected(std::move(headers).error());
    auto const& client = services->client;
    std::string url = std::move(request.args.get<std::string>("url"));
    // The address is tested against the policy before the dialog opens, so the user is not asked
    // to choose a place for a URL that will be refused.
    if (auto checked = brand_net_precheck_url(client->policy(), url); !checked)
        co_return std::unexpected(std::move(checked).error());

    platform::dialogs::FileDialogOptions options;
    // This is a bare file name without a folder, and it is just a proposal: the file is written to
    // the path the user chooses.
    options.default_path
        = std::filesystem::path(brand_sanitize_file_name(request.args.get<std::string>("suggestedName")));
    options.parent_label = request.window_label;
    auto chosen = co_await show_save_dialog_from_task(*services->shell, std::move(options));
    if (!chosen)
        co_return std::unexpected(std::move(chosen).error());
    // An empty choice means the dialog was cancelled. This is an answer rather than an error, and
    // no request has been sent yet.
    if (!*chosen)
        co_return Value(false);

    auto const timeout = client->limits().timeouts.save;
    // The fetch starts after the dialog closes, so the user's time in it does not count against
    // the time-out. The chosen file is untouched until the whole body has arrived.
    auto body = co_await client->send(std::move(url), std::move(*headers), timeout);
    if (!body)
        co_return std::unexpected(std::move(body).error());
    auto write = [path = **chosen, bytes = std::move(*body)] { return brand_write_file(path, bytes); };
    auto written
        = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(write));
    if (!written)
        co_return std::unexpected(fmt::format("brand_save_url: write task: {}", written.error().to_string()));
    if (!*written)
        co_return std::unexpected(fmt::format("brand_save_url: {}", written->error()));
    co_return Value(true);
}

#pragma GCC diagnostic pop

}
