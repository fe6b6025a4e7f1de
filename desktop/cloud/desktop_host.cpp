#include "desktop/cloud/desktop_host.h"

#include "common/error/system_error_text.h"
#include "common/json/json_value.h"
#include "common/logging/logging.h"
#include "platform/shell/shell.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zarn::desktop {

namespace {

namespace json = common::json;

common::logging::Logger& host_log()
{
    return common::logging::logger("zarn_desktop_lib::cloud::host");
}

// Captures of the whole process share one temporary file name, so they take turns.
std::mutex& screenshot_lock()
{
    static std::mutex lock;
    return lock;
}

std::filesystem::path system_temp_dir()
{
    // The error_code overload reports failure instead of throwing. If TMPDIR names something that
    // is not a folder, for example, /tmp is used.
    std::error_code error;
    auto path = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : path;
}

// Reads the capture's file. It is opened without following a symbolic link: the temporary folder
// is shared with other users, and the image must be the one our capture wrote.
std::expected<std::vector<std::uint8_t>, std::string> read_capture(std::filesystem::path const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::unexpected(fmt::format("read screenshot: {}", common::system_error_text(errno)));
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    // Reads to the end without asking for the size first: a file of 100 KiB can arrive as 64 KiB
    // and 36 KiB, and then a read of 0 ends the loop. An interrupted read is repeated.
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since close may overwrite errno.
            int const error = errno;
            ::close(fd);
            return std::unexpected(fmt::format("read screenshot: {}", common::system_error_text(error)));
        }
        if (got == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

}

// The host keeps just the address of the shell, so the shell must outlive it.
DesktopHost::DesktopHost(
    platform::shell::Shell& app, std::filesystem::path const& data_dir, DesktopHostServices services)
    : app_(&app)
    , transcribe_dir_(data_dir / "transcribe")
    , services_(std::move(services))
{
}

std::shared_ptr<DesktopHost> desktop_host_new(
    platform::shell::Shell& app, std::filesystem::path const& data_dir, DesktopHostServices services)
{
    return std::make_shared<DesktopHost>(app, data_dir, std::move(services));
}

void DesktopHost::emit(std::string_view event, json::Value const& payload) const
{
    // A notification never fails towards the edge core; a refused emission is dropped.
    (void)app_->emit(event, payload);
}

void DesktopHost::ws_status(std::string_view status) const
{
    emit("zarn://ws-status", json::Value(std::string(status)));
}

void DesktopHost::ws_event(json::Value message) const
{
    emit("zarn://ws-event", message);
}

void DesktopHost::tool_call(json::Value record) const
{
    emit("zarn://tool-call", record);
}

void DesktopHost::inference_log(json::Value record) const
{
    emit("zarn://inference-log", record);
}

// This notice and the two empty ones below are accepted and dropped; no event goes out.
void DesktopHost::turn_started() const { }

void DesktopHost::acp_log(json::Value) const { }

void DesktopHost::inference_started() const { }

void DesktopHost::transcribe_start() const
{
    emit("zarn://transcribe-start", json::Value());
}

void DesktopHost::transcribe_status(std::string_view status) const
{
    emit("zarn://transcribe-status", json::Value(std::string(status)));
}

void DesktopHost::transcribe_log(json::Value record) const
{
    emit("zarn://transcribe-log", record);
}

void DesktopHost::realtime_transcription(json::Value message) const
{
    if (!services_.realtime_transcription) {
        ZARN_LOG_WARN(host_log(), "realtime_transcription: not available in this build yet; message dropped");
        return;
    }
    // Each message is handed the same folder and session object of this host, so the service can
    // carry state from one message to the next.
    services_.realtime_transcription(transcribe_dir_, realtime_sessions_, std::move(message));
}

// From here to update_agent no state is touched. The two list calls succeed with nothing in them,
// so a caller sees no agents rather than an error; the others fail with a fixed text.
std::expected<json::Value, std::string> DesktopHost::acp_profile(json::Value) const
{
    return std::unexpected("this host cannot manage ACP profiles");
}

std::vector<json::Value> DesktopHost::list_acp_agents() const
{
    return {};
}

std::vector<std::string> DesktopHost::acp_catalog() const
{
    return {};
}

std::expected<edge::InstallOutcome, std::string> DesktopHost::install_agent(json::Value const&) const
{
    return std::unexpected("this host cannot install ACP agents");
}

std::expected<bool, std::string> DesktopHost::uninstall_agent(std::string_view) const
{
    return std::unexpected("this host cannot manage ACP agents");
}

std::expected<void, std::string> DesktopHost::enable_agent(std::string_view, bool) const
{
    return std::unexpected("this host cannot manage ACP agents");
}

std::expected<json::Value, std::string> DesktopHost::edit_agent(std::string_view, json::Value const&) const
{
    return std::unexpected("this host cannot manage ACP agents");
}

std::expected<json::Value, std::string> DesktopHost::update_agent(std::string_view) const
{
    return std::unexpected("this host cannot update ACP agents");
}

std::expected<std::vector<std::uint8_t>, std::string> DesktopHost::capture_screenshot() const
{
    if (!services_.capture_screen_png)
        return std::unexpected("capture_screenshot: not available in this build yet");
    auto const folder = services_.temp_dir.empty() ? system_temp_dir() : services_.temp_dir;
    // Process 4321 gets zarn-screenshot-4321.png. Other running processes use other names, while
    // threads of this one rely on the lock below, held from the first unlink to the last.
    auto const path = folder / fmt::format("zarn-screenshot-{}.png", ::getpid());

    std::lock_guard lock(screenshot_lock());
    // Whatever an earlier run or another user left under this name is not our capture.
    (void)::unlink(path.c_str());
    auto captured = services_.capture_screen_png(path);
    if (!captured)
        return std::unexpected(std::move(captured).error());
    struct stat status { };
    // Catches a capture that reports success but leaves no file. lstat does not follow links, so a
    // link under this name passes here and is refused by O_NOFOLLOW in read_capture.
    if (::lstat(path.c_str(), &status) != 0)
        return std::unexpected("screenshot capture failed");
    // The result is kept while the file is removed, so the file goes whether or not the read
    // worked.
    auto bytes = read_capture(path);
    (void)::unlink(path.c_str());
    return bytes;
}

}
