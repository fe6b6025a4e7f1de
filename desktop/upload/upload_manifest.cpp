/*
 * Turns the upload queue's manifest into its file text and back. Writing builds one JSON value for
 * the whole manifest and lays it out with a recursive printer. Reading parses the whole text
 * first, then takes the fields out one by one and stops at the first fault. Faults found after
 * parsing get their line and column by looking up the record's path in the text again. The member
 * names in read_entry and upload_entry_json must agree, or a saved manifest does not load as it
 * was.
 */
#include "desktop/upload/upload_manifest.h"

#include <limits>

#include "common/json/json_messages.h"
#include "common/json/json_position.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "common/try.h"
#include "desktop/upload/upload_json.h"

namespace zarn::desktop {

namespace json = common::json;

namespace {

// The match is exact and case-sensitive, and any other name fails the entry and with it the whole
// load. A new status therefore has to be added here as well as to upload_status_name.
std::expected<UploadStatus, std::string> read_status(json::Value const& value)
{
    auto name = TRY(json::read_as<std::string>(value));
    if (name == "pending")
        return UploadStatus::Pending;
    if (name == "uploaded")
        return UploadStatus::Uploaded;
    return std::unexpected(json::unknown_variant(name, { "pending", "uploaded" }));
}

// A required member that must not be null.
std::expected<json::Value const*, std::string> required_member(json::ObjectReader const& reader, std::string_view name)
{
    // Absence alone is refused here. A member present as JSON null is handed back, which
    // read_entry relies on for a null duration; the other callers leave null to the reader they
    // pass it to.
    json::Value const* member = reader.find(name);
    if (member == nullptr)
        return std::unexpected(json::missing_field(name));
    return member;
}

// Each TRY returns at once, so the order of the reads decides which fault is reported when an
// entry has several.
std::expected<UploadEntry, std::string> read_entry(json::Value const& value)
{
    auto reader = TRY(json::ObjectReader::create(value, "struct UploadEntry"));
    UploadEntry entry;
    entry.id = TRY(reader.required<std::string>("id"));
    entry.wav_path = TRY(reader.required<std::string>("wav_path"));
    entry.created_at_ms = TRY(upload_json::read_millis(*TRY(required_member(reader, "created_at_ms"))));
    // The writer puts null for a duration that is not finite; reading it back as NaN keeps such an
    // entry (and with it the whole manifest) readable.
    json::Value const* duration = TRY(required_member(reader, "duration_secs"));
    entry.duration_secs
        = duration->is_null() ? std::numeric_limits<double>::quiet_NaN() : TRY(json::read_as<double>(*duration));
    entry.bytes = TRY(reader.required<std::uint64_t>("bytes"));
    entry.detected_platform = TRY(reader.optional<std::string>("detected_platform"));
    entry.detected_title = TRY(reader.optional<std::string>("detected_title"));
    entry.explicit_title = TRY(reader.optional<std::string>("explicit_title"));
    entry.status = TRY(read_status(*TRY(required_member(reader, "status"))));
    entry.attempts = TRY(reader.required<std::uint32_t>("attempts"));
    entry.last_error = TRY(reader.optional<std::string>("last_error"));
    entry.last_attempt_at_ms = TRY(upload_json::read_optional_millis(reader.find("last_attempt_at_ms")));
    entry.uploaded_capture_id = TRY(reader.optional<std::string>("uploaded_capture_id"));
    entry.uploaded_at_ms = TRY(upload_json::read_optional_millis(reader.find("uploaded_at_ms")));
    return entry;
}

void append_indent(std::string& out, std::size_t depth)
{
    out.append(depth * 2, ' ');
}

// Pretty form: each member and element on its own line, two spaces per level, "key": value, empty
// containers as [] and {}.
void append_pretty(std::string& out, json::Value const& value, std::size_t depth)
{
    // Empty containers fail this test and the array test below, and reach json::append together
    // with the scalars. At depth 0, {"a":[1,2]} gives "{", then "a": [ indented by two spaces, 1
    // and 2 on lines indented by four, "]" by two and "}" by none.
    if (value.is_object() && !value.empty()) {
        out += "{\n";
        bool first = true;
        for (auto const& [key, member] : value.items()) {
            // The separator goes before each member except the first, so no comma is left after
            // the last one.
            if (!first)
                out += ",\n";
            first = false;
            append_indent(out, depth + 1);
            json::append_string(out, key);
            out += ": ";
            append_pretty(out, member, depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += '}';
        return;
    }
    if (value.is_array() && !value.empty()) {
        out += "[\n";
        bool first = true;
        for (auto const& element : value) {
            if (!first)
                out += ",\n";
            first = false;
            append_indent(out, depth + 1);
            append_pretty(out, element, depth + 1);
        }
        out += '\n';
        append_indent(out, depth);
        out += ']';
        return;
    }
    json::append(out, value);
}

}

json::Value upload_entry_json(UploadEntry const& entry)
{
    json::Value object = json::Value::object();
    object["id"] = entry.id;
    object["wav_path"] = entry.wav_path;
    object["created_at_ms"] = entry.created_at_ms;
    // A duration that is not finite is still a number at this point; it becomes null when the text
    // is written.
    object["duration_secs"] = entry.duration_secs;
    object["bytes"] = entry.bytes;
    object["detected_platform"] = upload_json::or_null(entry.detected_platform);
    object["detected_title"] = upload_json::or_null(entry.detected_title);
    object["explicit_title"] = upload_json::or_null(entry.explicit_title);
    object["status"] = std::string(upload_status_name(entry.status));
    object["attempts"] = entry.attempts;
    object["last_error"] = upload_json::or_null(entry.last_error);
    object["last_attempt_at_ms"] = upload_json::or_null(entry.last_attempt_at_ms);
    object["uploaded_capture_id"] = upload_json::or_null(entry.uploaded_capture_id);
    object["uploaded_at_ms"] = upload_json::or_null(entry.uploaded_at_ms);
    return object;
}

std::string encode_upload_manifest(Manifest const& manifest)
{
    json::Value entries = json::Value::array();
    for (auto const& entry : manifest.entries)
        entries.push_back(upload_entry_json(entry));
    json::Value object = json::Value::object();
    object["version"] = manifest.version;
    object["entries"] = std::move(entries);
    std::string out;
    append_pretty(out, object, 0);
    return out;
}

namespace {

// A fault found in the value read from `bytes`, placed at the end of the value at `path` (the
// record that holds it), as a reader that reads records straight from the text would place it.
std::string fault_at(std::string_view bytes, std::vector<json::PathStep> const& path, std::string message)
{
    // When the path leads to no value, as with a missing "version", the fault is placed at the end
    // of the text.
    std::size_t const end = json::value_end(bytes, path).value_or(bytes.size());
    return json::error_at(bytes, end, std::move(message)).to_string();
}

}

std::expected<Manifest, std::string> load_upload_manifest(std::string_view bytes)
{
    // Syntax errors and repeated members end here with the parser's own text; fault_at serves the
    // faults found later in the parsed value.
    auto value = TRY(upload_json::parse_rejecting_duplicates(bytes));
    auto reader = json::ObjectReader::create(value, "struct Manifest");
    if (!reader)
        return std::unexpected(fault_at(bytes, {}, std::move(reader).error()));
    Manifest manifest;
    // The number is not compared with anything, so the entries are read in the same way whatever
    // version the file states.
    auto version = reader->required<std::uint32_t>("version");
    if (!version)
        return std::unexpected(fault_at(bytes, { std::string("version") }, std::move(version).error()));
    manifest.version = *version;
    auto entries = reader->required_array("entries");
    if (!entries)
        return std::unexpected(fault_at(bytes, {}, std::move(entries).error()));
    manifest.entries.reserve((*entries)->size());
    for (std::size_t index = 0; index < (*entries)->size(); ++index) {
        // One bad entry refuses the whole manifest. For a fault in the third entry the path is
        // "entries", 2, so the message points to the end of that record and not to the member at
        // fault.
        auto entry = read_entry((**entries)[index]);
        if (!entry)
            return std::unexpected(fault_at(bytes, { std::string("entries"), index }, std::move(entry).error()));
        manifest.entries.push_back(std::move(*entry));
    }
    return manifest;
}

}
