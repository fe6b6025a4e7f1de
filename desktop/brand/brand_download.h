// The web interface's download commands, over the bridge's client (brand_net_client.h):
//   brand_download_url {url, headers, suggestedName} -> the new file's path, in the Downloads folder
//   brand_fetch_bytes  {url, headers}                -> the body in Base64
//   brand_save_url     {url, headers, suggestedName} -> true when written, false when the user
//                                                       cancelled the save dialog
// Failures besides the "brand_net:" texts of the client, passed on unchanged:
//   "brand_download_url: no downloads dir: unknown path"
//   "brand_download_url: create {path}: {cause}" / "write {path}: {cause}" / "no free name …"
//   "brand_download_url: write task: {cause}"
//   "brand_save_url: non-path pick: URL is not a valid path"
//   "brand_save_url: write {path}: {cause}", "brand_save_url: write task: {cause}"
// A download never opens an existing file: it creates a new name ("report (1).pdf"). Save-as
// replaces the chosen file atomically, so a failed fetch or write leaves it as it was. Nothing is
// logged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/brand/brand_net_client.h"
#include "desktop/dispatcher/command_request.h"

namespace zarn::platform::shell {
class Shell;
}

namespace zarn::desktop {

// One relative file name from a suggested one: the last path component, control and reserved
// characters replaced by "_", trailing dots and spaces removed, "download" when nothing is left,
// "_" after a Windows device-name stem ("CON_.txt"). Never empty.
std::string brand_sanitize_file_name(std::string_view suggested);

// Creates `name`, else "stem (n).ext" for n = 1 … candidates - 1, exclusively, in `folder`, and
// writes `bytes` into it. Errors: "create {path}: {cause}", "write {path}: {cause}" (the new file
// removed), "no free name for \"{name}\" in {folder} after {candidates} candidates". Blocking.
std::expected<std::filesystem::path, std::string> brand_write_unique_file(std::filesystem::path const& folder,
    std::string_view name, std::string_view bytes, std::uint32_t candidates = 1000);

// The user's Downloads folder, or "unknown path".
using DownloadsDir = std::function<std::expected<std::filesystem::path, std::string>()>;
std::expected<std::filesystem::path, std::string> downloads_dir();

// Replaces `path` with `bytes` atomically. Error: "write {path}: {cause}". Blocking.
std::expected<void, std::string> brand_write_file(std::filesystem::path const& path, std::string_view bytes);

struct BrandDownloadServices {
    std::shared_ptr<BrandNetClient> client;
    DownloadsDir downloads_dir = &desktop::downloads_dir;
    platform::shell::Shell* shell = nullptr;
};

boost::asio::awaitable<CommandResult> brand_download_url(
    std::shared_ptr<BrandDownloadServices const> services, CommandRequest request);
boost::asio::awaitable<CommandResult> brand_fetch_bytes(
    std::shared_ptr<BrandDownloadServices const> services, CommandRequest request);
boost::asio::awaitable<CommandResult> brand_save_url(
    std::shared_ptr<BrandDownloadServices const> services, CommandRequest request);

}
