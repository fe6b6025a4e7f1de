// The upload queue's file, `upload_queue.json` in the local data folder: its content (Manifest)
// and its format, pretty JSON whose entries carry all fourteen members (absent ones as null).
// Reading is strict (duplicate members refused) and names a fault with its line and column; the
// queue (upload_queue.h) owns the file and replaces it atomically. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "desktop/upload/upload_entry.h"

namespace zarn::desktop {

// The content of `upload_queue.json`.
struct Manifest {
    // 1 for a manifest this program creates; a loaded value is kept and written back as read.
    std::uint32_t version = 1;
    // Oldest enqueue first; a replaced entry keeps its place.
    std::vector<UploadEntry> entries;

    friend bool operator==(Manifest const&, Manifest const&) = default;
};

// The manifest file's name in the local data folder.
inline constexpr std::string_view upload_manifest_file_name = "upload_queue.json";

// The manifest's file bytes: pretty JSON, two spaces per level, no final line feed.
std::string encode_upload_manifest(Manifest const& manifest);

// Reads the manifest's bytes; the error names the fault with its line and column ("missing field
// `wav_path` at line 11 column 5"), a fault of a record's content at the end of that record.
std::expected<Manifest, std::string> load_upload_manifest(std::string_view bytes);

// The JSON form of an entry (all fourteen members, absent ones as null).
common::json::Value upload_entry_json(UploadEntry const& entry);

}
