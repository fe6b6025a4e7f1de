// The web interface's openers: open_in_default_browser (a web, mail or telephone link),
// open_path (an existing local file or folder) and open_screen_recording_settings (the desktop's
// microphone settings). Each is an asynchronous command; the opener's call, which starts a child
// process, runs on the blocking pool.
//
// These checks are the whole guard between the page and the desktop's handlers: a URL passes only
// with the scheme http, https, mailto or tel (a tel link only as a plain number); a path only when
// it is absolute, exists, and is neither a program nor a desktop launcher by its content and type
// (platform/opener/runnable_content.h; never by its execute bits, which every file on a vfat or
// SMB mount has): opening documents and folders is the job, starting programs is not. After a refusal nothing is opened
// and nothing is logged. What passes reaches the opener exactly as the page sent it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/dispatcher/command_bodies.h"
#include "platform/opener/opener.h"

namespace zarn::desktop {

// Nothing when open_in_default_browser may open `url`, else the refusal text:
// "refused to open URL with disallowed scheme: {url}" or
// "refused to open tel: URL that is not a plain number: {url}".
std::expected<void, std::string> check_url_to_open(std::string_view url);

// Nothing when open_path may open `path`, else the refusal or failure text:
// "refused to open a non-absolute path: {path}", "refused to open a path that does not exist: {path}",
// "refused to open an executable file: {path}", "refused to open a desktop launcher file: {path}",
// or "open_path: {path}: {cause}" when the existence test itself fails. Reads the file system.
std::expected<void, std::string> check_path_to_open(std::string_view path);

struct OpenServices {
    std::shared_ptr<platform::opener::Opener> opener;
};

std::expected<void, std::string> register_open_commands(
    CommandBodies& bodies, std::shared_ptr<const OpenServices> services);

}
