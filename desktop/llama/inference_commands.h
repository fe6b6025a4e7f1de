// The web interface's local-inference commands:
//
//   edge_inference_set_config {model, opts?}   sync  → null   the cloud's model and options
//   inference_unload {}                        async → null   releases the shared server, then
//                                                             clears the configuration
//   inference_warmup {id, opts?}               async → null   starts the server for a downloaded
//                                                             catalogue model (nothing otherwise)
//   inference_run {modelPath, messages, tools?, maxTokens, opts?, enableThinking?, onToken}
//                                              async → null   streams a chat to the onToken channel
//   llama_smoke_test {modelPath, prompt}       async → text   one question to a private server
//
// "opts" is {"ctxSize", "flashAttn", "kvCacheType"}, all three required and none repeated; absent
// or null gives the defaults. inference_unload waits for a launch in progress (up to its health
// deadline), so it runs on the blocking pool rather than on the UI thread.
//
// Errors: the chat and launch texts of edge-core/llama, "warmup task failed: {}", "inference task
// failed: {}" for a blocking task that panicked or was cancelled.
#pragma once

#include "common/files/data_folders.h"
#include "desktop/dispatcher/command_bodies.h"

#include <expected>
#include <memory>
#include <string>

namespace zarn::edge {
struct LocalInferenceServices;
struct ServerOpts;
}

namespace zarn::desktop {

struct InferenceCommandServices {
    common::files::DataFolders data_folders;
    std::shared_ptr<edge::LocalInferenceServices> local;
};

// The "opts" argument: the defaults when absent or null, else the strict reader's result, or the
// argument error of `command`.
std::expected<edge::ServerOpts, std::string> server_opts_argument(CommandRequest const& request);

std::expected<void, std::string> register_inference_commands(
    CommandBodies& bodies, std::shared_ptr<InferenceCommandServices const> services);

}
