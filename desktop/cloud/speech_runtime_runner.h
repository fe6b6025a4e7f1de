// The desktop's speech runtime: the runner edge_transcription_start starts, which runs the speech
// runtime with the runtime's own DesktopHost for the web interface's events, the cloud link's
// current connection for "transcription_result" messages, and the data folder's edge log; and the
// handler of the cloud's realtime transcription messages, which fills each host's sessions.
//
// Threads: the runner's task runs on the runtime; the realtime handler runs in the connection's
// reading task and writes a commit's files there.
#pragma once

#include "desktop/cloud/desktop_host.h"
#include "desktop/cloud/edge_transcription_commands.h"
#include "edge-stt/runtime/model_preparation.h"

#include <memory>

namespace zarn::edge {
class LinkState;
}

namespace zarn::desktop {

SttRuntimeRunner speech_runtime_runner(
    std::shared_ptr<stt::SpeechRuntimeServices const> services, std::shared_ptr<edge::LinkState> link_state);

RealtimeTranscriptionHandler realtime_transcription_handler(std::shared_ptr<common::Clock const> clock);

// The speech devices of the process (its one ONNX Runtime and the CUDA probe's state) and the
// runtime services over them.
std::shared_ptr<stt::SpeechRuntimeServices const> desktop_speech_runtime_services(common::async::Runtime& runtime,
    std::shared_ptr<stt::SpeechModelCatalog const> catalog, std::shared_ptr<common::Clock const> clock);

}
