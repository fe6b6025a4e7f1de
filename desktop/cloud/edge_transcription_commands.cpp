/*
 * Starts, switches and stops the speech runtime through one shared slot that holds the sending end
 * of its model queue. The command bodies are thin coroutines over two plain functions that do the
 * work under the slot's mutex. A start either queues the model id on the existing sender or builds
 * a host, a queue and a detached task; a stop takes the sender out and lets it go.
 */
#include "desktop/cloud/edge_transcription_commands.h"

#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "common/logging/logging.h"
#include "common/try.h"

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

common::logging::Logger& transcription_log()
{
    return common::logging::logger("zarn_desktop_lib::cloud::transcription");
}

boost::asio::awaitable<CommandResult> start_body(
    std::shared_ptr<const EdgeTranscriptionServices> services, CommandRequest request)
{
    std::string model = request.args.get<std::string>("model");
    // The called function doesn't suspend, so its mutex is never held across a co_await. The
    // coroutine's own pointer parameter keeps the services alive.
    co_return edge_transcription_start(*services, request.context.runtime.executor(), std::move(model));
}

boost::asio::awaitable<CommandResult> stop_body(
    std::shared_ptr<const EdgeTranscriptionServices> services, CommandRequest)
{
    co_return edge_transcription_stop(*services);
}

}

common::async::Channel<std::string> transcribe_queue_new()
{
    return common::async::make_channel<std::string>();
}

std::optional<std::string> transcribe_queue_send(TranscribeQueueSender& sender, std::string model)
{
    auto sent = sender.send(std::move(model));
    // A failed send carries the rejected id in its error, so the caller can use it for a new
    // runtime.
    if (!sent)
        return std::move(sent).error();
    return std::nullopt;
}

// With an empty slot, a start with "a" spawns a runtime for "a"; a following start with "b" finds
// the sender and only queues "b".
CommandResult edge_transcription_start(
    EdgeTranscriptionServices const& services, common::async::Executor const& executor, std::string model)
{
    auto data_dir = services.data_folders.roaming();
    if (!data_dir)
        return std::unexpected(fmt::format("resolve app data dir: {}", data_dir.error()));

    std::lock_guard lock(services.slot->mutex);
    auto& slot = services.slot->sender;
    if (slot) {
        auto returned = transcribe_queue_send(*slot, std::move(model));
        if (!returned)
            return common::json::Value();
        // The runtime ended on its own: its queue is closed. Start a new one rather than leave
        // edge transcription dead until the user turns it off and on again.
        ZARN_LOG_INFO(transcription_log(), "the speech runtime had ended; starting a new one");
        model = std::move(*returned);
        slot.reset();
    }
    std::shared_ptr<const edge::EdgeHost> host = desktop_host_new(*services.shell, *data_dir, services.host_services);
    auto queue = transcribe_queue_new();
    auto runtime
        = services.run_stt_runtime(std::move(*data_dir), std::move(model), std::move(host), std::move(queue.receiver));
    common::async::spawn(executor, std::move(runtime)).detach();
    // The slot is filled last, so an exception while the host, queue or task is being built leaves
    // it empty for the next start.
    slot.emplace(std::move(queue.sender));
    return common::json::Value();
}

CommandResult edge_transcription_stop(EdgeTranscriptionServices const& services)
{
    // Declared outside the locked block, so the queue closes after the mutex is released. Stopping
    // with an empty slot swaps two empty optionals and succeeds as well.
    std::optional<TranscribeQueueSender> sender;
    {
        std::lock_guard lock(services.slot->mutex);
        sender.swap(services.slot->sender);
    }
    // Dropping the only sender closes the queue; the runtime ends when it finds it closed.
    return common::json::Value();
}

std::expected<void, std::string> register_edge_transcription_commands(
    CommandBodies& bodies, std::shared_ptr<const EdgeTranscriptionServices> services)
{
    TRY(bodies.set_async("edge_transcription_start",
        [services](CommandRequest request) { return start_body(services, std::move(request)); }));
    TRY(bodies.set_async("edge_transcription_stop",
        [services](CommandRequest request) { return stop_body(services, std::move(request)); }));
    return {};
}

}
