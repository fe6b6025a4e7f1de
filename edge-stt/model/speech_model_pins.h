// The speech models' digests, configured by the user. The compiled-in catalogue carries each
// file's address and size but no SHA-256 digest: we ship no digest we could not check against the
// file's own hosting. The user supplies them in a JSON file of pins in the configuration folder,
// "speech-model-pins.json", one entry per file address:
//
//   {
//     "https://huggingface.co/.../resolve/main/tokens.txt": {"sha256": "<64 lower-case hex>", "size": 93939},
//     "https://github.com/.../model.tar.bz2": {"sha256": "...", "size": 475276334},
//     "https://github.com/.../model.tar.bz2#encoder.int8.onnx": {"sha256": "...", "size": 657601521}
//   }
//
// A file published only inside an archive is pinned under the archive's address, "#" and its name
// (pin_address). Each pin's size must equal the catalogue's size for that file, which catches a
// digest copied for the wrong file. The file is read with duplicate members refused; a file that
// cannot be read or parsed gives no pins at all, a wrong entry is left out; each is a warning that
// names the file and the entry, and none stops the program. A catalogue file without a pin keeps an
// empty digest: it never counts as installed and its download is refused before any transfer
// (missing_pin_address).
//
// Start-up builds the program's catalogue once (load_pinned_speech_model_catalog) and passes it
// down. Plain data and pure functions apart from the one file read; safe from any thread.
#pragma once

#include "edge-stt/model/speech_model_catalog.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt {

inline constexpr std::string_view speech_model_pins_file_name = "speech-model-pins.json";

// The address `file` is pinned under: its download address, or for a file of `model`'s archive,
// the archive's address followed by "#" and the file's name.
std::string pin_address(ModelFileSpec const& file, TranscriptionModelSpec const* model);

struct PinnedSpeechModelCatalog {
    SpeechModelCatalog catalog {};
    // One text per problem, naming the pins file and the entry.
    std::vector<std::string> warnings {};
};

// `compiled` with the digests of the pins text `text` read from `pins_file` (which is only named in
// the warnings and remembered as the catalogue's pins_file).
PinnedSpeechModelCatalog apply_speech_model_pins(
    SpeechModelCatalog compiled, std::string_view text, std::filesystem::path const& pins_file);

// Reads `pins_file` (a missing file gives no pins and no warning) and applies it to `compiled`.
// The warnings are also written to the log.
PinnedSpeechModelCatalog load_pinned_speech_model_catalog(
    std::filesystem::path const& pins_file, SpeechModelCatalog const& compiled = default_speech_model_catalog());

// The pin address of the first file that a download of `id` needs and whose digest is missing (in
// download order, the archive of an archive model first, the voice-activity file last); none when
// every digest is there or the id is unknown.
std::optional<std::string> missing_pin_address(std::string_view id, SpeechModelCatalog const& catalog);

}
