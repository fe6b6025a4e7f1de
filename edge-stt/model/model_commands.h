// The three commands of the web interface about speech models, as plain functions that the
// command dispatcher calls with the arguments it has taken from the page:
//
//   transcription_model_catalog            -> [{"id", "label", "size"}, ...] (six transcription models)
//   transcription_model_status  {"id"}     -> {"id", "present", "path" (text or null), "size"}
//   download_transcription_model {"id", "onProgress"} -> the model folder's path (text); progress
//                                             messages {"downloaded", "total", "done"} on the channel
//
// Errors are the texts the page shows, returned as values.
//
// Threads: transcription_model_catalog reads only the catalogue and may run anywhere, the UI
// thread included. transcription_model_status may hash model files that have no marker yet
// (seconds), so it blocks: the dispatcher runs it on the blocking pool. download_transcription_model
// is a coroutine for the asynchronous runtime; it runs the download on the blocking pool and only
// waits for it.
#pragma once

#include "common/async/executor.h"
#include "common/json/json_fwd.h"
#include "edge-stt/model/model_downloader.h"
#include "edge-stt/model/speech_model_catalog.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::common::files {
class DataFolders;
}

namespace zarn::stt {

// One {"id", "label", "size"} per transcription model, in catalogue order; "size" counts the
// voice-activity file too. The diarization models are not listed.
common::json::Value transcription_model_catalog(SpeechModelCatalog const& catalog = default_speech_model_catalog());

// {"id", "present", "path", "size"} for a transcription or diarization model: present when every
// file has a configured digest and verifies (and the voice-activity file for a transcription
// model); "path" the folder as text, or null when not present. Errors: "resolve app data dir: {}",
// "unknown transcription model id: {}". Blocking.
std::expected<common::json::Value, std::string> transcription_model_status(
    common::files::DataFolders const& data_folders, std::string_view id, SpeechModelCatalog const& catalog,
    FileVerificationLimits const& limits = {});

// {"downloaded", "total", "done"}, as the progress channel carries it.
common::json::Value download_progress_json(DownloadProgress const& progress);

// Runs ModelDownloader::download_transcription_model_task on `transfer_executor` (the runtime's
// transfer pool: a download waits on the network for minutes) and waits for
// it. The result is the model folder's path or the task's error text; a task that ended
// abnormally gives "download task failed: {}". The download goes on to its end even if the
// awaiting task is cancelled or the progress channel is gone.
boost::asio::awaitable<std::expected<std::string, std::string>> download_transcription_model(
    std::shared_ptr<ModelDownloader const> downloader, common::async::Executor transfer_executor,
    common::files::DataFolders data_folders, std::string id, DownloadProgressSink progress);

}
