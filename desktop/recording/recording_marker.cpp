/*
 * Turns a recording's description into a small JSON file and back, and finds such files again.
 * Writing encodes the marker, makes sure the folder exists and replaces the file atomically;
 * reading loads the bytes and checks each member before a marker is returned. Paths pass through a
 * percent encoding in both directions, because JSON text cannot carry arbitrary path bytes.
 * Failures come back as text that names the step and, for bad content, the member. No state is
 * kept between calls.
 */
#include "desktop/recording/recording_marker.h"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "common/crypto/hex.h"
#include "common/error/system_error_text.h"
#include "common/files/atomic_write.h"
#include "common/files/path_text.h"
#include "common/files/private_folder.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "desktop/upload/upload_json.h"

namespace zarn::desktop::recording {

namespace {

// Written by the encoder and the only value the decoder accepts, so raising it makes markers
// already on disk unreadable unless the decoder learns both.
constexpr std::uint32_t marker_version = 1;

// Excludes the space (0x20), control bytes, 0x7F and everything above, which leaves printable
// ASCII. The percent sign is excluded too, since a literal one would be read back as the start of
// an escape.
bool is_kept_as_is(unsigned char byte)
{
    return byte > 0x20 && byte < 0x7f && byte != '%';
}

// Works on bytes, not characters: the two bytes C3 A9 become "%C3%A9", and "50%" becomes "50%25".
// The reserved size is a lower bound, as each escaped byte grows to three characters.
std::string percent_encode(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char const c : bytes) {
        // Without the unsigned cast a byte such as 0xC3 could be negative, and the shift below
        // would give a negative index into hex.
        auto const byte = static_cast<unsigned char>(c);
        if (is_kept_as_is(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xf]);
        }
    }
    return out;
}

// The inverse of percent_encode, but more lenient: lower-case digits are subject only to
// hex_digit_value, and unescaped bytes pass through even where the encoder would have escaped
// them.
std::expected<std::string, std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text. In "%41" at i = 0, 2 < 3 holds; in "%4", 2 < 2
        // does not, so both digits become -1 and the escape is refused.
        bool const complete = i + 2 < text.size();
        int const high = complete ? common::crypto::hex_digit_value(text[i + 1]) : -1;
        int const low = complete ? common::crypto::hex_digit_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::unexpected(std::string("invalid percent escape in a path"));
        // For "%C3" this is 12 * 16 + 3 = 195, the byte 0xC3. The loop's own increment skips the
        // percent sign, the line below the two digits.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::expected<std::filesystem::path, std::string> read_path(
    common::json::ObjectReader const& reader, std::string_view name)
{
    auto text = reader.required<std::string>(name);
    if (!text)
        return std::unexpected(fmt::format("{}: {}", name, text.error()));
    auto bytes = percent_decode(*text);
    // An empty path is refused here, so later file work does not start with a path that names
    // nothing.
    if (!bytes || bytes->empty())
        return std::unexpected(fmt::format("{}: {}", name, bytes ? "empty path" : bytes.error()));
    return std::filesystem::path(std::move(*bytes));
}

}

std::filesystem::path recording_marker_path(std::filesystem::path const& local_data_dir, std::string_view session_id)
{
    return local_data_dir / recording_markers_folder_name / fmt::format("{}.json", session_id);
}

std::string encode_recording_marker(RecordingMarker const& marker)
{
    common::json::Value out = common::json::Value::object();
    out["version"] = marker_version;
    out["session_id"] = marker.session_id;
    out["started_at_ms"] = marker.started_at_ms;
    // The native form is used so that the exact bytes of the path are encoded, without a
    // conversion to another character set.
    out["wav_path"] = percent_encode(marker.wav_path.native());
    out["mic_wav_path"] = percent_encode(marker.mic_wav_path.native());
    out["sys_wav_path"] = percent_encode(marker.sys_wav_path.native());
    out["system_audio"] = marker.has_system_audio;
    out["detected_platform"] = upload_json::or_null(marker.detected_platform);
    out["detected_title"] = upload_json::or_null(marker.detected_title);
    out["explicit_title"] = upload_json::or_null(marker.explicit_title);
    return common::json::write(out);
}

// Checks run in a fixed order and the first failure is returned, so a caller gets either a fully
// filled marker or one error, never a partial marker.
std::expected<RecordingMarker, std::string> decode_recording_marker(std::string_view bytes)
{
    auto value = upload_json::parse_rejecting_duplicates(bytes);
    if (!value)
        return std::unexpected(std::move(value).error());
    auto reader = common::json::ObjectReader::create(*value, "struct RecordingMarker");
    if (!reader)
        return std::unexpected(std::move(reader).error());
    auto version = reader->required<std::uint32_t>("version");
    if (!version)
        return std::unexpected(fmt::format("version: {}", version.error()));
    // Tested before the other members, so a marker with another layout is reported by its version
    // and not by whichever member happens to differ.
    if (*version != marker_version)
        return std::unexpected(fmt::format("unknown marker version {}", *version));

    RecordingMarker marker;
    auto session_id = reader->required<std::string>("session_id");
    // The id names the marker file and identifies the upload entry, so an empty one is as bad as a
    // missing one.
    if (!session_id || session_id->empty())
        return std::unexpected(fmt::format("session_id: {}", session_id ? "empty" : session_id.error()));
    marker.session_id = std::move(*session_id);
    auto started = reader->required<std::uint64_t>("started_at_ms");
    if (!started)
        return std::unexpected(fmt::format("started_at_ms: {}", started.error()));
    marker.started_at_ms = *started;
    // Each member name is paired with the field it fills; a new path member needs a pair here and
    // a line in encode_recording_marker.
    for (auto [name, path] : { std::pair { "wav_path", &marker.wav_path },
             std::pair { "mic_wav_path", &marker.mic_wav_path }, std::pair { "sys_wav_path", &marker.sys_wav_path } }) {
        auto read = read_path(*reader, name);
        if (!read)
            return std::unexpected(std::move(read).error());
        *path = std::move(*read);
    }
    auto system_audio = reader->required<bool>("system_audio");
    if (!system_audio)
        return std::unexpected(fmt::format("system_audio: {}", system_audio.error()));
    marker.has_system_audio = *system_audio;
    for (auto [name, text] : { std::pair { "detected_platform", &marker.detected_platform },
             std::pair { "detected_title", &marker.detected_title },
             std::pair { "explicit_title", &marker.explicit_title } }) {
        auto read = reader->optional<std::string>(name);
        if (!read)
            return std::unexpected(fmt::format("{}: {}", name, read.error()));
        *text = std::move(*read);
    }
    return marker;
}

std::expected<std::filesystem::path, std::string> write_recording_marker(
    std::filesystem::path const& local_data_dir, RecordingMarker const& marker)
{
    std::filesystem::path const path = recording_marker_path(local_data_dir, marker.session_id);
    // The folder has to exist before the atomic write, which puts its file there.
    if (auto folder = common::files::ensure_private_folder(path.parent_path()); !folder)
        return std::unexpected(fmt::format("write recording marker: {}", folder.error()));
    if (auto written = common::files::write_file_atomically(path, encode_recording_marker(marker)); !written)
        return std::unexpected(fmt::format("write recording marker: {}", written.error()));
    return path;
}

std::expected<RecordingMarker, std::string> read_recording_marker(std::filesystem::path const& marker_path)
{
    auto bytes = upload_json::read_whole_file(marker_path);
    if (!bytes)
        return std::unexpected(
            fmt::format("read recording marker {}: {}", common::files::path_text(marker_path), bytes.error()));
    // The read can succeed and still hold no content, which stands for a missing file; it is
    // reported with the system's ENOENT text like any other read failure.
    if (!*bytes)
        return std::unexpected(fmt::format(
            "read recording marker {}: {}", common::files::path_text(marker_path), common::system_error_text(ENOENT)));
    auto marker = decode_recording_marker(**bytes);
    if (!marker)
        return std::unexpected(
            fmt::format("recording marker {}: {}", common::files::path_text(marker_path), marker.error()));
    return marker;
}

std::expected<std::vector<std::filesystem::path>, std::string> list_recording_markers(
    std::filesystem::path const& local_data_dir)
{
    std::filesystem::path const folder = local_data_dir / recording_markers_folder_name;
    std::vector<std::filesystem::path> markers;
    std::error_code failure;
    std::filesystem::directory_iterator entries(folder, failure);
    // A folder that was never created means no markers, which is a normal result and not an error.
    if (failure == std::errc::no_such_file_or_directory)
        return markers;
    if (failure)
        return std::unexpected(fmt::format("list recording markers: {}", common::system_error_text(failure.value())));
    // When increment fails it sets the iterator to the end, so the loop stops and the check after
    // it reports the failure instead of returning a partial list.
    for (; entries != std::filesystem::directory_iterator(); entries.increment(failure)) {
        // Only finished markers: the atomic writer's temporary file ("….tmp") is not one.
        std::error_code not_regular;
        if (entries->path().extension() == ".json" && entries->is_regular_file(not_regular))
            markers.push_back(entries->path());
    }
    if (failure)
        return std::unexpected(fmt::format("list recording markers: {}", common::system_error_text(failure.value())));
    // Directory order is unspecified; sorting gives callers the same order on each run.
    std::ranges::sort(markers);
    return markers;
}

}
