// sherpa-onnx's C API library (libsherpa-onnx-c-api.so, which brings ONNX Runtime with it),
// loaded when speech is first used instead of at program start. Linked in, the two libraries
// would be mapped and relocated, and ONNX Runtime's static initialisers run, at every start,
// and they would sit in the start-up symbol scope of every later lookup, for speech that runs
// only when the user transcribes. They are loaded privately (RTLD_LOCAL): nothing else in the
// process resolves symbols against them.
//
// The library is opened by its file name, which the dynamic loader finds through the
// executable's RUNPATH: the sherpa-onnx folder in the build tree, $ORIGIN/../lib/zarn-edge once
// installed. libsherpa-onnx-c-api.so finds libonnxruntime.so beside itself through its own
// RPATH, so the one ONNX Runtime in the process is the copy sherpa-onnx was built with
// (edge-stt/onnx looks its C API up in that same loaded copy).
//
// Only the wrappers in this folder, edge-stt/onnx and their tests include this header: it
// pulls in the C declarations of sherpa_onnx_abi.h.
//
// Errors: "load sherpa-onnx: <the dynamic loader's text>" when the library cannot be loaded,
// "load sherpa-onnx: no function <name>" when it lacks a function we call.
//
// Threads: load_sherpa_onnx may be called from any number of threads at once; the library is
// loaded once per process and never unloaded, and a failed load is not tried again.
#pragma once

#include "edge-stt/sherpa/sherpa_onnx_abi.h"

#include <expected>
#include <string>

namespace zarn::stt::sherpa {

// The file the loader is asked for.
inline constexpr char const* sherpa_onnx_library_name = "libsherpa-onnx-c-api.so";

// Every sherpa-onnx function the wrappers call.
#define ZARN_SHERPA_ONNX_FUNCTIONS(X)                           \
    X(SherpaOnnxGetVersionStr)                                  \
    X(SherpaOnnxGetGitSha1)                                     \
    X(SherpaOnnxGetGitDate)                                     \
    X(SherpaOnnxGetOnnxruntimeVersionStr)                       \
    X(SherpaOnnxCreateOfflineRecognizer)                        \
    X(SherpaOnnxDestroyOfflineRecognizer)                       \
    X(SherpaOnnxCreateOfflineStream)                            \
    X(SherpaOnnxDestroyOfflineStream)                           \
    X(SherpaOnnxAcceptWaveformOffline)                          \
    X(SherpaOnnxDecodeOfflineStream)                            \
    X(SherpaOnnxGetOfflineStreamResultAsJson)                   \
    X(SherpaOnnxDestroyOfflineStreamResultJson)                 \
    X(SherpaOnnxCreateOnlineRecognizer)                         \
    X(SherpaOnnxDestroyOnlineRecognizer)                        \
    X(SherpaOnnxCreateOnlineStream)                             \
    X(SherpaOnnxDestroyOnlineStream)                            \
    X(SherpaOnnxOnlineStreamSetOption)                          \
    X(SherpaOnnxOnlineStreamAcceptWaveform)                     \
    X(SherpaOnnxOnlineStreamInputFinished)                      \
    X(SherpaOnnxIsOnlineStreamReady)                            \
    X(SherpaOnnxDecodeOnlineStream)                             \
    X(SherpaOnnxGetOnlineStreamResultAsJson)                    \
    X(SherpaOnnxDestroyOnlineStreamResultJson)                  \
    X(SherpaOnnxCreateVoiceActivityDetector)                    \
    X(SherpaOnnxDestroyVoiceActivityDetector)                   \
    X(SherpaOnnxVoiceActivityDetectorAcceptWaveform)            \
    X(SherpaOnnxVoiceActivityDetectorEmpty)                     \
    X(SherpaOnnxVoiceActivityDetectorFront)                     \
    X(SherpaOnnxVoiceActivityDetectorPop)                       \
    X(SherpaOnnxVoiceActivityDetectorFlush)                     \
    X(SherpaOnnxVoiceActivityDetectorReset)                     \
    X(SherpaOnnxDestroySpeechSegment)                           \
    X(SherpaOnnxCreateOfflineSpeakerDiarization)                \
    X(SherpaOnnxDestroyOfflineSpeakerDiarization)               \
    X(SherpaOnnxOfflineSpeakerDiarizationGetSampleRate)         \
    X(SherpaOnnxOfflineSpeakerDiarizationSetConfig)             \
    X(SherpaOnnxOfflineSpeakerDiarizationProcess)               \
    X(SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments)  \
    X(SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime) \
    X(SherpaOnnxOfflineSpeakerDiarizationDestroySegment)        \
    X(SherpaOnnxOfflineSpeakerDiarizationDestroyResult)         \
    X(SherpaOnnxCreateLinearResampler)                          \
    X(SherpaOnnxDestroyLinearResampler)                         \
    X(SherpaOnnxLinearResamplerResample)                        \
    X(SherpaOnnxLinearResamplerResampleFree)

// The declarations in sherpa_onnx_abi.h give each pointer its type; nothing links them, so a
// direct call by name would fail to link instead of loading the library at start.
struct Library {
#define ZARN_SHERPA_ONNX_MEMBER(name) decltype(&::name) name = nullptr;
    ZARN_SHERPA_ONNX_FUNCTIONS(ZARN_SHERPA_ONNX_MEMBER)
#undef ZARN_SHERPA_ONNX_MEMBER
};

// Loads the library (the first call does; later calls give the same answer).
std::expected<void, std::string> load_sherpa_onnx();

// The loaded functions; only after load_sherpa_onnx succeeded (every object a wrapper holds
// was created through it, so methods and deleters of existing objects may use it freely).
Library const& library();

}
