// The loaded streaming speaker-cache diarizer ("nemotron"): its constants and its two ONNX
// Runtime sessions, the log-mel graph "preprocessor_core.onnx" and the streaming model
// "model.int8.onnx", both on the CPU.
//
// Ownership: built once when the models load and shared read-only by every transcription (hold it
// in a shared_ptr); it is neither copyable nor movable because the sessions sit behind their locks.
//
// Threads: any thread may use it. The feature extraction of one call holds the preprocessor lock
// throughout; the model lock is taken per chunk, so chunks of different calls interleave.
#pragma once

#include "common/logging/logging.h"
#include "edge-stt/device/onnx_runtime_setup.h"
#include "edge-stt/diarize/nemotron/diarization_constants.h"
#include "edge-stt/diarize/nemotron/locked_session.h"
#include "edge-stt/onnx/session.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::stt {

// The number of speaker slots this build's diarization is written for.
inline constexpr std::uint64_t nemotron_speaker_slots = 8;

inline constexpr std::string_view nemotron_preprocessor_file_name = "preprocessor_core.onnx";
inline constexpr std::string_view nemotron_model_file_name = "model.int8.onnx";

class NemotronDiarizer {
public:
    NemotronDiarizer(DiarizationConstants constants, onnx::Session preprocessor, onnx::Session model);

    NemotronDiarizer(NemotronDiarizer const&) = delete;
    NemotronDiarizer& operator=(NemotronDiarizer const&) = delete;

    DiarizationConstants const& constants() const { return constants_; }

    // The sessions behind their locks; locking changes nothing that callers could observe besides
    // the wait, so the locks are reachable from a const diarizer.
    LockedSession& preprocessor() const { return preprocessor_; }
    LockedSession& model() const { return model_; }

private:
    DiarizationConstants constants_;
    mutable LockedSession preprocessor_;
    mutable LockedSession model_;
};

// Loads the diarizer from its folder: the ONNX Runtime set-up (its error text stands as it is),
// "constants.npz" (texts of read_diarization_constants), the slot count ("Nemotron export has {}
// speaker slots, this build expects {}"), then the preprocessor session and the model session,
// each with max(threads, 1) intra-operation threads ("load {path}: {runtime error}"). Logs
// "diarization: Nemotron 3 loaded (ONNX Runtime {version}, {threads} threads)" at info level on
// `log`. Blocking.
std::expected<std::shared_ptr<NemotronDiarizer const>, std::string> load_nemotron_diarizer(
    std::filesystem::path const& folder, std::int32_t threads, OnnxRuntimeSetup& onnx_setup,
    common::logging::Logger& log = common::logging::logger("zarn_edge_stt::diarize::nemotron"));

}
