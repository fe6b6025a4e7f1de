/*
 * Turns the user's JSON map of addresses to digests and sizes into a catalogue whose files can be
 * verified. load_pinned_speech_model_catalog reads the file and hands its text to
 * apply_speech_model_pins, which copies matching digests into its own catalogue and collects
 * warnings about entries it drops. Bad input costs digests, not the catalogue: a result is
 * returned either way. missing_pin_address later names the first digest an id still lacks, using
 * the same pin_address keys under which files were matched.
 */
#include "edge-stt/model/speech_model_pins.h"

#include "common/files/path_text.h"
#include "common/files/whole_file.h"
#include "common/json/json_reader.h"
#include "common/json/object_reader.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace zarn::stt {

namespace {

auto& log()
{
    return common::logging::logger("zarn_edge_stt::model");
}

struct Pin {
    std::string sha256;
    std::uint64_t size = 0;
};

// Upper-case digits are refused, not converted. The length test also rejects empty text, which
// all_of alone would accept.
bool is_lower_case_sha256(std::string_view text)
{
    return text.size() == 64
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<Pin, std::string> read_pin(common::json::Value const& value)
{
    auto const entry = common::json::ObjectReader::create(value, "a pin {\"sha256\", \"size\"}");
    if (!entry)
        return std::unexpected(entry.error());
    auto sha256 = entry->required<std::string>("sha256");
    if (!sha256)
        return std::unexpected(fmt::format("sha256: {}", sha256.error()));
    if (!is_lower_case_sha256(*sha256))
        return std::unexpected(std::string("sha256: expected 64 lower-case hexadecimal digits"));
    auto const size = entry->required<std::uint64_t>("size");
    if (!size)
        return std::unexpected(fmt::format("size: {}", size.error()));
    return Pin { .sha256 = std::move(*sha256), .size = *size };
}

// Every file of the catalogue (the archives too) as its pin address, its digest and its size.
template <typename Visit>
void for_each_pinnable(SpeechModelCatalog& catalog, Visit const& visit)
{
    for (auto& model : catalog.transcription_models) {
        if (model.archive_url) {
            // `visit` needs a plain string to write to, but this field is optional. The copy is
            // stored back only when non-empty, so an archive without a pin keeps none.
            std::string digest = model.archive_sha256.value_or(std::string());
            visit(*model.archive_url, digest, model.archive_size);
            if (!digest.empty())
                model.archive_sha256 = std::move(digest);
        }
        for (auto& file : model.files)
            visit(pin_address(file, &model), file.sha256, file.size);
    }
    for (auto& model : catalog.diarization_models) {
        for (auto& file : model.files)
            visit(pin_address(file, nullptr), file.sha256, file.size);
    }
    auto& vad = catalog.voice_activity_file;
    visit(pin_address(vad, nullptr), vad.sha256, vad.size);
}

}

// The '#' suffix gives files of one archive separate keys: tokens.txt becomes "{archive
// address}#tokens.txt", while the plain address stands for the archive itself.
std::string pin_address(ModelFileSpec const& file, TranscriptionModelSpec const* model)
{
    if (model && model->archive_url && file.url == *model->archive_url)
        return fmt::format("{}#{}", file.url, file.name);
    return file.url;
}

PinnedSpeechModelCatalog apply_speech_model_pins(
    SpeechModelCatalog compiled, std::string_view text, std::filesystem::path const& pins_file)
{
    PinnedSpeechModelCatalog result { .catalog = std::move(compiled), .warnings = {} };
    auto const file_text = common::files::path_text(pins_file);
    result.catalog.pins_file = file_text;

    common::json::ParseOptions options;
    // An address given twice fails the whole document, so neither digest is picked silently and no
    // pins apply.
    options.duplicates = common::json::DuplicateMembers::Reject;
    auto const document = common::json::parse(text, options);
    if (!document) {
        result.warnings.push_back(
            fmt::format("speech model pins {}: {}; no digest is configured", file_text, document.error().to_string()));
        return result;
    }
    auto const entries = common::json::read_map(*document);
    if (!entries) {
        result.warnings.push_back(
            fmt::format("speech model pins {}: {}; no digest is configured", file_text, entries.error()));
        return result;
    }

    std::map<std::string, Pin, std::less<>> pins;
    for (auto const& [address, value] : **entries) {
        auto pin = read_pin(value);
        if (!pin) {
            result.warnings.push_back(
                fmt::format("speech model pins {}: entry {}: {}; entry ignored", file_text, address, pin.error()));
            continue;
        }
        pins.emplace(address, std::move(*pin));
    }

    std::set<std::string, std::less<>> known;
    for_each_pinnable(result.catalog, [&](std::string const& address, std::string& sha256, std::uint64_t size) {
        auto const found = pins.find(address);
        if (found == pins.end())
            return;
        // Recorded before the size test, so an entry with a wrong size gets that one warning and
        // not also the "no catalogue file" one below.
        known.insert(address);
        // A pin of size 643855 for the 643854-byte voice-activity file is dropped and the digest
        // stays as it was.
        if (found->second.size != size) {
            result.warnings.push_back(
                fmt::format("speech model pins {}: entry {}: size {} differs from the catalogue's {}; entry ignored",
                    file_text, address, found->second.size, size));
            return;
        }
        // Writes through the reference into the catalogue, or into the local copy for an archive.
        // It copies because several files may share an address.
        sha256 = found->second.sha256;
    });
    for (auto const& [address, pin] : pins) {
        if (!known.contains(address))
            result.warnings.push_back(
                fmt::format("speech model pins {}: entry {}: no catalogue file has this address; entry ignored",
                    file_text, address));
    }
    return result;
}

PinnedSpeechModelCatalog load_pinned_speech_model_catalog(
    std::filesystem::path const& pins_file, SpeechModelCatalog const& compiled)
{
    auto const text = common::files::read_whole_file(pins_file);
    PinnedSpeechModelCatalog result;
    // `text` holds an error or an optional: the first test excludes a failed read, the second a
    // missing file.
    if (text && *text) {
        result = apply_speech_model_pins(compiled, **text, pins_file);
    } else {
        result.catalog = compiled;
        result.catalog.pins_file = common::files::path_text(pins_file);
        // A missing file is the usual case: nothing is pinned yet.
        if (!text)
            result.warnings.push_back(fmt::format(
                "speech model pins {}: {}; no digest is configured", result.catalog.pins_file, text.error()));
    }
    for (auto const& warning : result.warnings)
        ZARN_LOG_WARN(log(), "{}", warning);
    return result;
}

std::optional<std::string> missing_pin_address(std::string_view id, SpeechModelCatalog const& catalog)
{
    // An unknown id gives the same answer as a fully pinned model, so callers must check the id
    // separately.
    auto const files = stt_model_files(id, catalog);
    if (!files)
        return std::nullopt;
    auto const* model = stt_catalog_lookup(id, catalog);
    // The archive is checked before its files; a digest that is none and one that is empty both
    // count as missing.
    if (model && model->archive_url && model->archive_sha256.value_or(std::string()).empty())
        return *model->archive_url;
    for (auto const& file : files->files) {
        if (file.sha256.empty())
            return pin_address(file, model);
    }
    if (files->is_catalogue_model && catalog.voice_activity_file.sha256.empty())
        return pin_address(catalog.voice_activity_file, nullptr);
    return std::nullopt;
}

}
