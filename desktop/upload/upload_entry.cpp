/*
 * Builds fresh queue entries and supplies the time and status text that go with them, keeping no
 * state of its own.
 */
#include "desktop/upload/upload_entry.h"

#include "common/time/clock.h"

namespace zarn::desktop {

UnixMillis desktop_unix_time_ms_now(common::Clock const& clock)
{
    std::int64_t const now = clock.now_unix_ms();
    // The check must come before the cast: -1 converted to unsigned 64 bits would be
    // 18446744073709551615, a time in the far future.
    return now < 0 ? 0 : static_cast<UnixMillis>(now);
}

std::string_view upload_status_name(UploadStatus status)
{
    return status == UploadStatus::Uploaded ? "uploaded" : "pending";
}

// The texts are taken by value and moved into the entry, so a caller that passes temporaries or
// moves its own strings pays for no copy.
UploadEntry new_upload_entry(std::string id, std::string wav_path, UnixMillis created_at_ms, double duration_secs,
    std::uint64_t bytes, std::optional<std::string> detected_platform, std::optional<std::string> detected_title,
    std::optional<std::string> explicit_title)
{
    return UploadEntry {
        .id = std::move(id),
        .wav_path = std::move(wav_path),
        .created_at_ms = created_at_ms,
        .duration_secs = duration_secs,
        .bytes = bytes,
        .detected_platform = std::move(detected_platform),
        .detected_title = std::move(detected_title),
        .explicit_title = std::move(explicit_title),
        .status = UploadStatus::Pending,
        .attempts = 0,
        .last_error = std::nullopt,
        .last_attempt_at_ms = std::nullopt,
        .uploaded_capture_id = std::nullopt,
        .uploaded_at_ms = std::nullopt,
    };
}

}
