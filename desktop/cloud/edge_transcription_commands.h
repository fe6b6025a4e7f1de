// Starting and stopping the on-device speech runtime that transcribes the audio the cloud sends:
// edge_transcription_start (again with another model to switch) and edge_transcription_stop.
//
// The running runtime is reached through the SttRuntimeSlot: the sending end of its model queue, an
// unbounded queue of speech-model ids whose receiving end belongs to the runtime task. While the
// slot holds a sender a runtime is taken to be running; a start then only sends the model id (the
// runtime switches when it differs from the one in use). A stop empties the slot; dropping the
// only sender closes the queue and the runtime ends when it finds it closed. A runtime that ended
// on its own (its receiver is gone) is replaced by the next start.
//
// Each runtime gets its own DesktopHost, through which it reports "zarn://transcribe-start",
// "zarn://transcribe-status" and "zarn://transcribe-log". Neither command waits for the runtime.
#pragma once

#include "common/async/channel.h"
#include "common/async/executor.h"
#include "common/files/data_folders.h"
#include "desktop/cloud/desktop_host.h"
#include "desktop/dispatcher/command_bodies.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::desktop {

using TranscribeQueueSender = common::async::ChannelSender<std::string>;
using TranscribeQueueReceiver = common::async::ChannelReceiver<std::string>;

// A new, unbounded model queue.
common::async::Channel<std::string> transcribe_queue_new();
// Queues the id without waiting; gives it back when the runtime's receiving end is gone.
std::optional<std::string> transcribe_queue_send(TranscribeQueueSender& sender, std::string model);

// The body of the speech runtime task: the roaming data folder, the model id to prepare, the host
// to report through and the receiving end of its model queue. It ends when the queue closes.
using SttRuntimeRunner = std::function<boost::asio::awaitable<void>(std::filesystem::path data_dir, std::string model,
    std::shared_ptr<const edge::EdgeHost> host, TranscribeQueueReceiver models)>;

// The process-wide slot of the running runtime's queue. Its lock is held for a whole start
// decision, so two overlapping starts cannot both start a runtime; nothing waits under it.
struct SttRuntimeSlot {
    std::mutex mutex;
    std::optional<TranscribeQueueSender> sender;
};

struct EdgeTranscriptionServices {
    // The application handle the runtime's host emits through; lives as long as the process.
    platform::shell::Shell* shell = nullptr;
    common::files::DataFolders data_folders;
    SttRuntimeRunner run_stt_runtime;
    // What each new host uses of other subsystems.
    DesktopHostServices host_services {};
    std::shared_ptr<SttRuntimeSlot> slot = std::make_shared<SttRuntimeSlot>();
};

// The command bodies; they never wait. The runtime task is started on `executor`.
CommandResult edge_transcription_start(
    EdgeTranscriptionServices const& services, common::async::Executor const& executor, std::string model);
CommandResult edge_transcription_stop(EdgeTranscriptionServices const& services);

std::expected<void, std::string> register_edge_transcription_commands(
    CommandBodies& bodies, std::shared_ptr<const EdgeTranscriptionServices> services);

}
