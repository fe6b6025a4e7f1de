// The web interface's file commands over the picked-path registry (picked_paths.h):
//   brand_pick_files {filters, title?} -> [PickedFile…] chosen in the open dialog (with the title
//                                        when given) over the calling window, each registered; []
//                                        when cancelled
//   brand_read_picked_file {path}     -> the whole file in Base64, up to 100 MiB
//   brand_upload {req}                -> {"status", "body"}: one multipart/form-data request of
//                                        text fields, in-memory files (Base64) and picked files
//
// Uploads stream picked files from disk while the request is sent, counting the bytes actually
// read: the 500 MiB cap is checked once by the files' sizes before anything is read and again by
// the bytes read, so a file that grows meanwhile cannot slip past it. Each picked file is opened
// once, during validation and before anything is sent (open_picked_file: no link followed in its
// last component), and that descriptor is both measured and streamed, so a file swapped after the
// check is not the one sent and a file that cannot be opened fails the upload with "stat" before
// the request starts. At most two uploads of
// picked files run at once (ProgramServices::upload_path_gate); the others wait their turn.
// Files are read on the blocking pool, where the client's transfers run.
//
// Failures, besides the registry's texts and the client's "brand_net:" texts:
//   "brand_pick_files: …"                 (the calling window's check: see brand_window_dialogs.h)
//   "brand_read_picked_file: read {path}: {cause}"
//   "brand_read_picked_file: file exceeds the upload cap"
//   "brand_upload: {filename} needs exactly one of content_base64/path"
//   "brand_upload: stat {path}: {cause}", "brand_upload: read {path}: {cause}"
//   "brand_upload: bad base64 for {filename}: {cause}", "brand_upload: bad mime: {cause}"
//   "brand_upload: upload too large ({total} bytes exceeds the {cap}-byte limit)"
// Nothing is logged; no text carries a header value or file content.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json_value.h"
#include "desktop/brand/brand_net_client.h"
#include "desktop/dispatcher/command_request.h"

namespace zarn::common::async {
class Semaphore;
}
namespace zarn::platform::shell {
class Shell;
}

namespace zarn::desktop {

class PickedPaths;

struct UploadFile {
    std::string field;
    std::string filename;
    std::optional<std::string> content_type;
    std::optional<std::string> content_base64;
    std::optional<std::string> path;
};

struct BrandUploadRequest {
    std::string url;
    std::optional<std::string> method;
    BrandHeaders headers;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<UploadFile> files;
};

std::expected<BrandUploadRequest, std::string> read_brand_upload_request(common::json::Value const& value);

// "type/subtype" with optional "; name=value" parameters (tokens, or quoted values): the media
// types a part may carry. Error: a short reason.
std::expected<void, std::string> check_media_type(std::string_view text);

// The request's time-out for this many picked-file bytes.
std::chrono::seconds brand_upload_timeout(BrandNetTimeouts const& timeouts, std::uint64_t picked_bytes);

struct BrandFileServices {
    std::shared_ptr<BrandNetClient> client;
    std::shared_ptr<PickedPaths> picked;
    std::shared_ptr<common::async::Semaphore> upload_gate;
    platform::shell::Shell* shell = nullptr;
};

boost::asio::awaitable<CommandResult> brand_pick_files(
    std::shared_ptr<BrandFileServices const> services, CommandRequest request);
boost::asio::awaitable<CommandResult> brand_read_picked_file(
    std::shared_ptr<BrandFileServices const> services, CommandRequest request);
boost::asio::awaitable<CommandResult> brand_upload(
    std::shared_ptr<BrandFileServices const> services, CommandRequest request);

}
