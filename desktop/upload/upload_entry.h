// One finished recording in the upload queue, and the clock reading the queue and its journal stamp
// their records with.
//
// The JSON form of an entry (the manifest, the command replies) always carries all fourteen members
// in the declaration order below, absent optional members as null.
//
// Millisecond times: the stored form allows any unsigned decimal integer, but the JSON value type of
// this program holds 64 bits at most, so times are kept as unsigned 64-bit numbers (good for some
// 584 million years). A larger stored time is refused when read, like any other wrong value.
//
// Plain values; the usual rules for standard containers apply between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common {
class Clock;
}

namespace zarn::desktop {

// Unix milliseconds (since 1970-01-01T00:00:00Z).
using UnixMillis = std::uint64_t;

// The wall clock as whole Unix milliseconds; a clock set before 1970 gives 0.
UnixMillis desktop_unix_time_ms_now(common::Clock const& clock);

enum class UploadStatus {
    Pending,
    Uploaded,
};

// "pending" or "uploaded".
std::string_view upload_status_name(UploadStatus status);

struct UploadEntry {
    // Given by the recording stop; enqueueing an id that is present replaces that entry.
    std::string id;
    // The WAV file that is uploaded, and deleted by purge and remove.
    std::string wav_path;
    UnixMillis created_at_ms = 0;
    double duration_secs = 0.0;
    std::uint64_t bytes = 0;
    std::optional<std::string> detected_platform;
    std::optional<std::string> detected_title;
    std::optional<std::string> explicit_title;
    UploadStatus status = UploadStatus::Pending;
    // Failed upload attempts since the entry was added or last reset.
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
    std::optional<UnixMillis> last_attempt_at_ms;
    std::optional<std::string> uploaded_capture_id;
    std::optional<UnixMillis> uploaded_at_ms;

    friend bool operator==(UploadEntry const&, UploadEntry const&) = default;
};

// A fresh entry: "pending", 0 attempts, no error, attempt time, capture id or upload time.
UploadEntry new_upload_entry(std::string id, std::string wav_path, UnixMillis created_at_ms, double duration_secs,
    std::uint64_t bytes, std::optional<std::string> detected_platform, std::optional<std::string> detected_title,
    std::optional<std::string> explicit_title);

}
