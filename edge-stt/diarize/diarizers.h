// The speaker-diarization backends that loaded with the speech models: the streaming speaker-cache
// model ("nemotron") and sherpa-onnx's offline speaker diarization ("pyannote"), either or both.
//
// Ownership: created only when at least one backend loaded, then shared by the runtime, the worker
// and the pipeline (shared_ptr).
//
// Threads: the nemotron diarizer locks its own sessions. The pyannote object has no lock: it must
// never serve two transcriptions at the same time (the worker runs one job at a time).
#pragma once

#include "edge-stt/diarize/nemotron/nemotron_diarizer.h"
#include "edge-stt/sherpa/offline_speaker_diarization.h"

#include <memory>
#include <optional>

namespace zarn::stt {

struct PyannoteDiarizer {
    sherpa::OfflineSpeakerDiarization diarization;
    // The configuration it was created with; the pipeline re-applies it with its own clustering
    // values before each use.
    sherpa::SpeakerDiarizationSettings settings;
};

struct Diarizers {
    std::shared_ptr<NemotronDiarizer const> nemotron {};
    std::optional<PyannoteDiarizer> pyannote {};
};

}
