// The compiled-in catalogue. The addresses are the models' public homes (Hugging Face repositories
// and the sherpa-onnx release assets); sizes and digests are those of the published files. A file
// whose upstream copy changes no longer matches its digest, and its download then fails with a
// checksum mismatch instead of installing something unverified.
#include "edge-stt/model/speech_model_catalog.h"

#include <string>
#include <utility>

namespace zarn::stt {

namespace {

ModelFileSpec file(std::string const& base_url, std::string name, std::uint64_t size, std::string sha256)
{
    std::string url = base_url + name;
    return ModelFileSpec { .name = std::move(name), .url = std::move(url), .sha256 = std::move(sha256), .size = size };
}

// A file that is only published inside an archive: its address is the archive's.
ModelFileSpec archived_file(std::string const& archive_url, std::string name, std::uint64_t size, std::string sha256)
{
    return ModelFileSpec { .name = std::move(name), .url = archive_url, .sha256 = std::move(sha256), .size = size };
}

std::string const huggingface = "https://huggingface.co/";
std::string const sherpa_releases = "https://github.com/k2-fsa/sherpa-onnx/releases/download/";

SpeechModelCatalog build_catalog()
{
    SpeechModelCatalog catalog;

    std::string const parakeet_int8 = huggingface + "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "parakeet-tdt-0.6b-v3",
        .label = "Parakeet TDT 0.6b v3 (multilingual)",
        .dir = "parakeet-tdt-0.6b-v3-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(parakeet_int8, "encoder.int8.onnx", 652184281, "acfc2b4456377e15d04f0243af540b7fe7c992f8d898d751cf134c3a55fd2247"),
            file(parakeet_int8, "decoder.int8.onnx", 11845275, "179e50c43d1a9de79c8a24149a2f9bac6eb5981823f2a2ed88d655b24248db4e"),
            file(parakeet_int8, "joiner.int8.onnx", 6355277, "3164c13fc2821009440d20fcb5fdc78bff28b4db2f8d0f0b329101719c0948b3"),
            file(parakeet_int8, "tokens.txt", 93939, "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d"),
        },
        .joiner = "joiner.int8.onnx",
        .kind = RecognizerKind::ParakeetTransducer,
    });

    std::string const canary = huggingface + "csukuangfj/sherpa-onnx-nemo-canary-180m-flash-en-es-de-fr-int8/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "canary-180m-flash",
        .label = "Canary 180m flash (EN/ES/DE/FR, forces language)",
        .dir = "canary-180m-flash-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(canary, "encoder.int8.onnx", 132678643, "7a75b4e2a5857a6dcc0819503bbe3fad66943db4a3ccf21d3f27c633667d303f"),
            file(canary, "decoder.int8.onnx", 74437848, "e41a2ab9c0c2fe81a1e8ade5a45fb02a74bc4db7d1f91b89a54a25e2cf79cba2"),
            file(canary, "tokens.txt", 53555, "2dae6fc7815f9640645e0c765522b278ee0cef49b482d91f6913e334628d3e77"),
        },
        .kind = RecognizerKind::Canary,
    });

    std::string const parakeet_fp32 = huggingface + "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "parakeet-tdt-0.6b-v3-fp32",
        .label = "Parakeet TDT 0.6b v3 fp32 (non-quantized, for an NVIDIA GPU)",
        .dir = "parakeet-tdt-0.6b-v3-fp32",
        .encoder = "encoder.onnx",
        .decoder = "decoder.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(parakeet_fp32, "encoder.onnx", 41766257, "3eed7ce424bf8339ad09233533c687e2dbd07e74ccf5027b5e7344019ea373b0"),
            // The encoder's external weights; they must lie beside encoder.onnx.
            file(parakeet_fp32, "encoder.weights", 2435420160, "3af3f51af5f2d01dbbf5af47d42c7962a2c205f11004254bb4f2b979862f39a8"),
            file(parakeet_fp32, "decoder.onnx", 47233743, "d593cdb0e571f5a457ec2219af9968cbf6b0e8198e8f7839b40a8754593bf68c"),
            file(parakeet_fp32, "joiner.onnx", 25286330, "b9b0bcf88ac571902e69a6536223ed2d94885e981b85045410f1403d53121a63"),
            file(parakeet_fp32, "tokens.txt", 93939, "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d"),
        },
        .joiner = "joiner.onnx",
        .kind = RecognizerKind::ParakeetTransducer,
    });

    std::string const cohere_archive = sherpa_releases + "asr-models/sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "cohere-transcribe-03-2026",
        .label = "Cohere Transcribe (14 langues, forces language)",
        .dir = "cohere-transcribe-03-2026-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            archived_file(cohere_archive, "encoder.int8.onnx", 3090822, "cf704f8cfa90e3f0a76f9ffc05998bdf00ba9ae983192c14a85a3a5eb008b367"),
            // The encoder's external weights; they must lie beside encoder.int8.onnx.
            archived_file(cohere_archive, "encoder.int8.onnx.data", 2731503072, "bcf1b7148c8518ae52df1ad2d2fc2b4e89261ea23e6c874eef1d9f55bcbaa4a3"),
            archived_file(cohere_archive, "decoder.int8.onnx", 153250705, "8372ca6c8ff4db8b916ca3592f5c757a715e691b9edec751ba19b29fc854baf9"),
            archived_file(cohere_archive, "tokens.txt", 207437, "013ede043ae2480e3a9205cc34550d9686100cc682bacc90f702facdfbb93035"),
        },
        .archive_url = cohere_archive,
        .archive_sha256 = "bd582588d50685a795dcd2807ab77e11361b8312d96c53884682def45ab4206d",
        .archive_size = 1699791751,
        .kind = RecognizerKind::Cohere,
    });

    std::string const nemotron_archive = sherpa_releases + "asr-models/sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-int8-2026-06-11.tar.bz2";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "nemotron-3.5-streaming-0.6b",
        .label = "Nemotron-3.5 streaming 0.6b (40 locales, forces language)",
        .dir = "nemotron-3.5-streaming-0.6b-1120ms-int8",
        .encoder = "encoder.int8.onnx",
        .decoder = "decoder.int8.onnx",
        .tokens = "tokens.txt",
        .files = {
            archived_file(nemotron_archive, "encoder.int8.onnx", 657601521, "2fff2166acaa535bd969fb223c1f0783d71029f143cb298bc54c2afe85abf772"),
            archived_file(nemotron_archive, "decoder.int8.onnx", 14978075, "19f9c98fc6d0a2c33a65a43b36fdb2e914c26c0aa9764be3aebc502a1e982fb0"),
            archived_file(nemotron_archive, "joiner.int8.onnx", 9504438, "4101c7c679a0bc30483794b27a059e34e79232aa2068d78d51231a22c8b0d7ce"),
            archived_file(nemotron_archive, "tokens.txt", 131440, "729cc103155bafa785f9cd45746cd41cabe97eab7182fc04d594129587958f8a"),
        },
        .joiner = "joiner.int8.onnx",
        .archive_url = nemotron_archive,
        .archive_sha256 = "adbdd5e9fef87300c37cebfcfc4f1ebe56845c860c8a760af0a1dd65ce9beed3",
        .archive_size = 475276334,
        .kind = RecognizerKind::NemotronStreaming,
    });

    std::string const nemotron_fp32 = huggingface + "csukuangfj2/sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-2026-06-11/resolve/main/";
    catalog.transcription_models.push_back(TranscriptionModelSpec {
        .id = "nemotron-3.5-streaming-0.6b-fp32",
        .label = "Nemotron-3.5 streaming 0.6b fp32 (non-quantized, for an NVIDIA GPU)",
        .dir = "nemotron-3.5-streaming-0.6b-1120ms-fp32",
        .encoder = "encoder.onnx",
        .decoder = "decoder.onnx",
        .tokens = "tokens.txt",
        .files = {
            file(nemotron_fp32, "encoder.onnx", 42247583, "7f6b9d121818aff3746153719afdaaa0c1063dc2bf8e49b1039efdeb76df3b1b"),
            // The encoder's external weights; they must lie beside encoder.onnx.
            file(nemotron_fp32, "encoder.data", 2454405120, "7584f85df76bc9ae6fbdfa53aa8d97b07a842525d1c501d536d77fd9e4f57ac7"),
            file(nemotron_fp32, "decoder.onnx", 59764944, "f9c59ee6fa130bc2ba349dbcbba7c74a4a960a98d4196295ba4e8e5d6bde6b68"),
            file(nemotron_fp32, "joiner.onnx", 37824291, "a6bd74c0a31cbde0da0368c1e29d171752108c7ad1231630e079a7d97ceee6f0"),
            file(nemotron_fp32, "tokens.txt", 131440, "729cc103155bafa785f9cd45746cd41cabe97eab7182fc04d594129587958f8a"),
        },
        .joiner = "joiner.onnx",
        .kind = RecognizerKind::NemotronStreaming,
    });

    std::string const nemotron_diarization = huggingface + "joosthel/Nemotron-3-Diarization-ONNX/resolve/main/";
    catalog.diarization_models.push_back(DiarizationModelSpec {
        .id = std::string(nemotron_diarization_id),
        .files = {
            file(nemotron_diarization, "model.int8.onnx", 103726888, "17fd04215d655d2feee413a44f96e57d4ebd96cdd9cdbdf8c26da266e08bc835"),
            file(nemotron_diarization, "preprocessor_core.onnx", 135897, "28e815a770a8cbe47c351cd36908dd129a0b36ab31461aa8f370a369419703e1"),
            file(nemotron_diarization, "constants.npz", 6244, "fd49737a61e90e1990f4e90a3c0088f2f3ef649860ecdaa4abc76ad2428876df"),
        },
    });

    // The two files come from different places and are stored under fixed names.
    catalog.diarization_models.push_back(DiarizationModelSpec {
        .id = std::string(speaker_diarization_id),
        .files = {
            ModelFileSpec {
                .name = "segmentation.onnx",
                .url = huggingface + "csukuangfj/sherpa-onnx-pyannote-segmentation-3-0/resolve/main/model.onnx",
                .sha256 = "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079",
                .size = 5992913,
            },
            ModelFileSpec {
                .name = "embedding.onnx",
                .url = sherpa_releases + "speaker-recongition-models/3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx",
                .sha256 = "aa3cfc16963a10586a9393f5035d6d6b57e98d358b347f80c2a30bf4f00ceba2",
                .size = 28281164,
            },
        },
    });

    catalog.voice_activity_file = file(sherpa_releases + "asr-models/", "silero_vad.onnx", 643854,
        "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6");
    return catalog;
}

}

SpeechModelCatalog const& default_speech_model_catalog()
{
    static SpeechModelCatalog const catalog = build_catalog();
    return catalog;
}

}
