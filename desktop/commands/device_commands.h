// The installation's identity for the cloud: the stable device identifier kept in the local data
// folder, and the device's name and operating system.
//
// The identifier lives in "device-id" as bare UTF-8 text (no line end, no quotes). It is chosen
// once (the web interface's fallback, else a random version-4 UUID) and read back ever after;
// white space around it is ignored. The file is replaced atomically, so a write cut short by a
// crash leaves at most a stray temporary file beside it, which never counts as the identifier.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/files/atomic_write.h"
#include "common/files/data_folders.h"
#include "common/json/json_fwd.h"

namespace zarn::desktop {

inline constexpr std::string_view device_id_file_name = "device-id";

// The command `device_id`. Errors: "create data dir: {cause}" when the local data folder cannot be
// created, "persist device id: {cause}" when the chosen identifier cannot be written (it is then
// not returned), and the random generator's error when no UUID can be made. `faults` is a test
// seam for the write.
std::expected<std::string, std::string> device_id(common::files::DataFolders const& folders,
    std::optional<std::string> const& fallback, common::files::AtomicWriteFaults const* faults = nullptr);

// The 36-character lowercase form of a version-4 UUID made from 16 random bytes (the version and
// variant bits are set here).
std::string format_uuid_v4(std::array<std::byte, 16> bytes);

// The host name, or nullopt when the system gives none.
using HostNameLookup = std::function<std::optional<std::string>()>;
std::optional<std::string> system_host_name();

// "{system} ({architecture})" for the system and processor this program is built for:
// "Linux (x86_64)".
std::string device_os();

// The reply of `device_info`: {"device_name", "os"}; "Unknown device" when the host name is
// missing, empty or not valid UTF-8.
common::json::Value device_info(HostNameLookup const& host_name = system_host_name);

}
