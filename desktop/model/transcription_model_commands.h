// The web interface's speech-model commands, plugged into the dispatcher: the catalogue, the
// installed state of one model and its download with progress on the page's channel.
//
// transcription_model_status may hash a whole model file (a file without its verification
// marker), so it runs as an asynchronous command whose hashing goes to the blocking pool; the UI
// thread never waits for it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/files/data_folders.h"
#include "desktop/dispatcher/command_bodies.h"
#include "edge-stt/model/model_downloader.h"

namespace zarn::desktop {

struct TranscriptionModelServices {
    common::files::DataFolders data_folders;
    // The program's catalogue, with the configured digests; the downloader holds the same one.
    std::shared_ptr<const stt::SpeechModelCatalog> catalog;
    std::shared_ptr<const stt::ModelDownloader> downloader;
};

std::expected<void, std::string> register_transcription_model_commands(
    CommandBodies& bodies, std::shared_ptr<const TranscriptionModelServices> services);

}
