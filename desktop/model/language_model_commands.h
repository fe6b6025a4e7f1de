// The web interface's language-model commands:
//
//   model_catalog {}                 sync  → [{"id", "label", "size"}] in catalogue order
//   model_status {id}                async → {"id", "present", "path" (text or null), "size"}
//   download_model {id, onProgress}  async → the model file's path; {"downloaded", "total",
//                                            "done"} messages on the channel, at least 8 MiB apart
//
// model_status may hash a whole model file (one without its marker), and download_model fetches
// gigabytes: both do their work on the blocking pool. Downloads go through the speech models'
// downloader (common/download underneath), so one lock table serialises two downloads of one file.
//
// Errors: "resolve app data dir: {}", "unknown model id: {}", "create models dir: {}", the fetch
// texts of common/download/model_file_fetch.h, "download task failed: {}" and "model status task
// failed: {}" when the blocking task panicked or was cancelled.
#pragma once

#include "common/files/data_folders.h"
#include "desktop/dispatcher/command_bodies.h"

#include <expected>
#include <memory>
#include <string>

namespace zarn::edge {
struct LocalInferenceServices;
}
namespace zarn::stt {
class ModelDownloader;
}

namespace zarn::desktop {

struct LanguageModelServices {
    common::files::DataFolders data_folders;
    // Holds the catalogue (the cloud's requests resolve models through the same one).
    std::shared_ptr<edge::LocalInferenceServices const> local;
    std::shared_ptr<stt::ModelDownloader const> downloader;
};

std::expected<void, std::string> register_language_model_commands(
    CommandBodies& bodies, std::shared_ptr<LanguageModelServices const> services);

}
