// The compiled-in catalogue. The addresses are the models' public homes (Hugging Face repositories
// and the sherpa-onnx release assets); the sizes are those of the published files. No SHA-256
// digest is compiled in: we ship none we could not check against the file's own hosting, so the
// user configures them (speech_model_pins.h) and a file without one is never installed. A file
// whose upstream copy changes no longer matches its configured digest, and its download then fails
// with a checksum mismatch instead of installing something unverified.
#include "edge-stt/model/speech_model_catalog.h"

#include <string>
#include <utility>

namespace zarn::stt {

namespace {

// Joins the two parts with no separator, so `base_url` has to end in '/'. The digest stays empty,
// which missing_pin_address reads as "not configured".
ModelFileSpec file(std::string const& base_url, std::string name, std::uint64_t size)
{
    // Must come before the return: the initialisers there run in order, and `.name` moves `name`
    // away before `.url` is set.
    std::string url = base_url + name;
    return ModelFileSpec { .name = std::move(name), .url = std::move(url), .sha256 = {}, .size = size };
}

// A file that is only published inside an archive: its address is the archive's.
ModelFileSpec archived_file(std::string const& archive_url, std::string name, std::uint64_t size)
{
    return ModelFileSpec { .name = std::move(name), .url = archive_url, .sha256 = {}, .size = size };
}

// Both strings are constructed during start-up and build_catalog reads them, so no namespace-scope
// object in another source file may ask for the default catalogue in its own initialiser: the
// strings might not exist yet.
std::string const huggingface = "https://huggingface.co/";
std::string const sherpa_releases = "https://github.com/k2-fsa/sherpa-onnx/releases/download/";

// Ids must differ across both lists, since the lookups stop at the first match, and folders must
// differ because file names repeat: three models here have an "encoder.onnx" or
// "encoder.int8.onnx" of another size. The order of the push_back calls is the order in which
// models are listed.
SpeechModelCatalog build_catalog()
{
    SpeechModelCatalog catalog;

    // Loose files, so each address is this base plus the file name. The four sizes add up to
    // 670478772 bytes; stt_model_total_size adds the 643854 of the voice-activity file and returns
    // 671122626.
    std::string const parakeet_int8
        = huggingface + "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "parakeet-tdt-0.6b-v3",
        .label = "Parakeet TDT 0.6b v3 (multilingual)",
        .dir = "parakeet-tdt-0.6b-v3-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(parakeet_int8, "encoder.int8.onnx", 652184281),
            file(parakeet_int8, "decoder.int8.onnx", 11845275),
            file(parakeet_int8, "joiner.int8.onnx", 6355277),
            file(parakeet_int8, "tokens.txt", 93939),
        },
        .joiner = "joiner.int8.onnx",
        .kind = RecognizerKind::ParakeetTransducer,
    });

    // This model has no joiner part, so `.joiner` is left out and stays none; code that loads a
    // model must test it before use. Its three files make 207170046 bytes, or 207813900 with the
    // voice-activity file.
    std::string const canary
        = huggingface + "csukuangfj/sherpa-onnx-nemo-canary-180m-flash-en-es-de-fr-int8/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "canary-180m-flash",
        .label = "Canary 180m flash (EN/ES/DE/FR, forces language)",
        .dir = "canary-180m-flash-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(canary, "encoder.int8.onnx", 132678643),
            file(canary, "decoder.int8.onnx", 74437848),
            file(canary, "tokens.txt", 53555),
        },
        .kind = RecognizerKind::Canary,
    });

    // A separate repository from the int8 variant. tokens.txt has the same size in both, 93939,
    // but a different address, so each copy needs its own configured digest. The weights file
    // alone is above 2147483647 bytes, which is why sizes have to stay 64-bit.
    std::string const parakeet_fp32 = huggingface + "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "parakeet-tdt-0.6b-v3-fp32",
        .label = "Parakeet TDT 0.6b v3 fp32 (non-quantized, for an NVIDIA GPU)",
        .dir = "parakeet-tdt-0.6b-v3-fp32",
        .encoder = "encoder.onnx",
        .decoder = "decoder.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(parakeet_fp32, "encoder.onnx", 41766257),
            // The encoder's external weights; they must lie beside encoder.onnx.
            file(parakeet_fp32, "encoder.weights", 2435420160),
            file(parakeet_fp32, "decoder.onnx", 47233743),
            file(parakeet_fp32, "joiner.onnx", 25286330),
            file(parakeet_fp32, "tokens.txt", 93939),
        },
        .joiner = "joiner.onnx",
        .kind = RecognizerKind::ParakeetTransducer,
    });

    // The full address of the archive, not a base to append to. The same string goes into
    // `.archive_url` and into every file's `url`; pin_address compares the two and, when they are
    // equal, appends '#' and the file name. If they differed, all four files would share one pin
    // address.
    std::string const cohere_archive
        = sherpa_releases + "asr-models/sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2";
    // `.archive_size` is the compressed download, 1699791751 bytes, while the file sizes are those
    // after unpacking, 2888052036 together. stt_model_total_size counts the unpacked files, so its
    // result is not the number of bytes transferred. `.archive_sha256` stays none until a pin sets
    // it.
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "cohere-transcribe-03-2026",
        .label = "Cohere Transcribe (14 langues, forces language)",
        .dir = "cohere-transcribe-03-2026-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            archived_file(cohere_archive, "encoder.int8.onnx", 3090822),
            // The encoder's external weights; they must lie beside encoder.int8.onnx.
            archived_file(cohere_archive, "encoder.int8.onnx.data", 2731503072),
            archived_file(cohere_archive, "decoder.int8.onnx", 153250705),
            archived_file(cohere_archive, "tokens.txt", 207437),
        },
        .archive_url = cohere_archive,
        .archive_size = 1699791751,
        .kind = RecognizerKind::Cohere,
    });

    // Same scheme as the archive above: 475276334 bytes to fetch, 682215474 unpacked. Six digests
    // are needed before missing_pin_address has nothing to report for this model: the archive's,
    // one for each of the four files, and the voice-activity file's.
    std::string const nemotron_archive
        = sherpa_releases + "asr-models/sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-int8-2026-06-11.tar.bz2";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "nemotron-3.5-streaming-0.6b",
        .label = "Nemotron-3.5 streaming 0.6b (40 locales, forces language)",
        .dir = "nemotron-3.5-streaming-0.6b-1120ms-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            archived_file(nemotron_archive, "encoder.int8.onnx", 657601521),
            archived_file(nemotron_archive, "decoder.int8.onnx", 14978075),
            archived_file(nemotron_archive, "joiner.int8.onnx", 9504438),
            archived_file(nemotron_archive, "tokens.txt", 131440),
        },
        .joiner = "joiner.int8.onnx",
        .archive_url = nemotron_archive,
        .archive_size = 475276334,
        .kind = RecognizerKind::NemotronStreaming,
    });

    // Unlike the int8 variant, this one is published as loose files, so this is a base ending in
    // '/' and the archive fields keep their defaults: no address and size 0. The files total
    // 2594373378 bytes.
    std::string const nemotron_fp32
        = huggingface + "csukuangfj2/sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-2026-06-11/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "nemotron-3.5-streaming-0.6b-fp32",
        .label = "Nemotron-3.5 streaming 0.6b fp32 (non-quantized, for an NVIDIA GPU)",
        .dir = "nemotron-3.5-streaming-0.6b-1120ms-fp32",
        .encoder = "encoder.onnx",
        .decoder = "decoder.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(nemotron_fp32, "encoder.onnx", 42247583),
            // The encoder's external weights; they must lie beside encoder.onnx.
            file(nemotron_fp32, "encoder.data", 2454405120),
            file(nemotron_fp32, "decoder.onnx", 59764944),
            file(nemotron_fp32, "joiner.onnx", 37824291),
            file(nemotron_fp32, "tokens.txt", 131440),
        },
        .joiner = "joiner.onnx",
        .kind = RecognizerKind::NemotronStreaming,
    });

    // Diarization ids come from the header's constants because the id doubles as the folder name.
    // No voice-activity file is added for these models, so the total for this one is just its
    // three files, 103869029 bytes.
    std::string const nemotron_diarization = huggingface + "joosthel/Nemotron-3-Diarization-ONNX/resolve/main/";
    catalog.diarization_models.push_back(DiarizationModelSpec {
        .id = std::string(nemotron_diarization_id),
        .files = {
            file(nemotron_diarization, "model.int8.onnx", 103726888),
            file(nemotron_diarization, "preprocessor_core.onnx", 135897),
            file(nemotron_diarization, "constants.npz", 6244),
        },
    });

    // The two files come from different places and are stored under fixed names.
    catalog.diarization_models.push_back(DiarizationModelSpec {
        .id = std::string(speaker_diarization_id),
        .files = {
            ModelFileSpec {
                .name = "segmentation.onnx",
                .url = huggingface + "csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx",
                .size = 5992913,
            },
            ModelFileSpec {
                .name = "embedding.onnx",
                .url = sherpa_releases + "speaker-recongition-models/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
                .size = 28281164,
            },
        },
    });

    // Kept outside the model lists because it is shared: stt_model_files does not return it, and
    // the size and pin checks add it themselves for transcription models.
    catalog.voice_activity_file = file(sherpa_releases + "asr-models/", "silero_vad.onnx", 643854);
    return catalog;
}

}

// The language guarantees that a function-local static is built once, even when several threads
// make the first call together. It lives until the program exits, so pointers and spans the
// lookups return from it stay valid that long.
SpeechModelCatalog const& default_speech_model_catalog()
{
    static SpeechModelCatalog const catalog = build_catalog();
    return catalog;
}

}
