/*
 * Binds named commands to the recording code, with one shared RecordingContext captured by the
 * handlers. Quick commands read or change the store directly and answer at once. Starting,
 * stopping and taking a screenshot go through coroutines that hand the work to the blocking
 * executor, await it and turn the result into the command's answer. Registration ends at the first
 * name that fails, leaving the later ones unregistered.
 */
#include "desktop/recording/recording_commands.h"

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/json/json_value.h"
#include "common/text/utf8.h"
#include "common/try.h"
#include "desktop/recording/recording_screenshots.h"
#include "desktop/recording/recording_start.h"
#include "desktop/recording/recording_stop.h"

namespace zarn::desktop::recording {

namespace {

using common::task_failure_text;
using common::TaskFailureWording;

using ContextPtr = std::shared_ptr<RecordingContext const>;

// Context and request are taken by value because a coroutine keeps such parameters in its own
// frame, so they stay valid across the co_await.
boost::asio::awaitable<CommandResult> start_command(ContextPtr context, CommandRequest request)
{
    RecordingStartRequest start;
    // Each argument is optional: a null pointer from find leaves the field at its default.
    if (auto const* value = request.args.find<std::string>("outputDir"))
        start.output_dir = *value;
    if (auto const* value = request.args.find<std::string>("inputDevice"))
        start.input_device = *value;
    if (auto const* value = request.args.find<std::string>("title"))
        start.title = *value;
    // The job holds its own reference to the context, so the context lives as long as the job even
    // if the coroutine goes first. The lambda is mutable because start is moved on into
    // start_recording.
    auto work = [context, start = std::move(start)]() mutable { return start_recording(*context, std::move(start)); };
    auto started = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(work));
    // The result has two layers: the outer one fails when the job itself did not complete, the
    // inner one when start_recording ran and returned an error, whose text is passed on unchanged.
    if (!started)
        co_return std::unexpected(task_failure_text("recording start", TaskFailureWording::Failed, started.error()));
    if (!*started)
        co_return std::unexpected(std::move(started->error()));
    co_return serialize_recording_started(**started);
}

boost::asio::awaitable<CommandResult> stop_command(ContextPtr context, CommandRequest request)
{
    auto work = [context] { return stop_recording(*context); };
    auto stopped = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(work));
    if (!stopped)
        co_return std::unexpected(task_failure_text("recording stop", TaskFailureWording::Failed, stopped.error()));
    if (!*stopped)
        co_return std::unexpected(std::move(stopped->error()));
    co_return serialize_recording_stopped(**stopped);
}

boost::asio::awaitable<CommandResult> screenshot_command(ContextPtr context, CommandRequest request)
{
    auto work = [context] { return capture_recording_screenshot_task(*context); };
    auto captured
        = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(work));
    if (!captured)
        co_return std::unexpected(task_failure_text("screenshot", TaskFailureWording::Failed, captured.error()));
    if (!*captured)
        co_return std::unexpected(std::move(captured->error()));
    co_return common::json::Value(std::move(**captured));
}

}

// Decodes one code point at a time and stops at the first that is not white space. Empty text
// never enters the loop and counts as blank.
bool is_blank_text(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto const lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC2 is binary 11000010, so 2.
        // Zero marks a byte that cannot start a sequence, such as a stray 0x80.
        std::size_t length = lead < 0x80 ? 1
            : (lead >> 5) == 0x6         ? 2
            : (lead >> 4) == 0xE         ? 3
            : (lead >> 3) == 0x1E        ? 4
                                         : 0;
        // This must come before the continuation bytes are read, or a sequence cut off at the end
        // would index past the text.
        if (length == 0 || i + length > text.size())
            return false;
        // Keeps the payload bits of the lead byte; the loop appends six more per continuation
        // byte. For C2 A0 the lead gives 2, then 2 * 64 + 0x20 = 0xA0, the no-break space.
        char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!common::text::is_unicode_white_space(code))
            return false;
        i += length;
    }
    return true;
}

std::expected<void, std::string> register_recording_commands(CommandBodies& bodies, ContextPtr context)
{
    // The state is copied out under the lock and serialized after the unlock, so the lock is held
    // only for the copy.
    TRY(bodies.set_sync("recording_status", [context](CommandRequest&) -> CommandResult {
        RecordingStateGuard guard = lock_recording_state(*context->store);
        RecordingState state = guard->has_value() ? recording_state_of_session(**guard) : idle_recording_state();
        guard.unlock();
        return serialize_recording_state(state);
    }));
    TRY(bodies.set_sync("recording_set_blocked", [context](CommandRequest& request) -> CommandResult {
        RecordingStore& store = *context->store;
        std::optional<std::string> reason;
        // A missing or blank reason leaves the optional empty, and storing that lifts the block.
        if (auto const* value = request.args.find<std::string>("reason"); value != nullptr && !is_blank_text(*value))
            reason = *value;
        {
            auto guard = store.blocked_reason.lock();
            *guard = std::move(reason);
        }
        // The bar is hidden only when a block is set and no recording is active, so a running
        // recording keeps its bar. The callback may be unset.
        if (recording_blocked_reason(store) && !is_recording_active(store) && context->services.ui.hide_recorder_bar)
            context->services.ui.hide_recorder_bar();
        return nullptr;
    }));
    TRY(bodies.set_sync("recording_set_mic_muted", [context](CommandRequest& request) -> CommandResult {
        context->store->mic_muted->store(request.args.get<bool>("muted"));
        return nullptr;
    }));
    TRY(bodies.set_sync("recording_set_system_muted", [context](CommandRequest& request) -> CommandResult {
        context->store->system_muted->store(request.args.get<bool>("muted"));
        return nullptr;
    }));
    TRY(bodies.set_sync("recording_mute_state", [context](CommandRequest&) -> CommandResult {
        return serialize_mute_state(MuteState {
            .mic_muted = context->store->mic_muted->load(),
            .system_muted = context->store->system_muted->load(),
        });
    }));
    // A plain lambda that passes a copy of context to the coroutine. Were the lambda itself a
    // coroutine, it would reach its captures through the closure object, which must then outlive
    // each suspension.
    TRY(bodies.set_async(
        "recording_start", [context](CommandRequest request) { return start_command(context, std::move(request)); }));
    TRY(bodies.set_async(
        "recording_stop", [context](CommandRequest request) { return stop_command(context, std::move(request)); }));
    TRY(bodies.set_async("recording_capture_screenshot",
        [context](CommandRequest request) { return screenshot_command(context, std::move(request)); }));
    TRY(bodies.set_sync("recording_take_screenshots",
        [context](CommandRequest&) -> CommandResult { return take_recording_screenshots(*context->store); }));
    TRY(bodies.set_sync("recording_take_notes",
        [context](CommandRequest&) -> CommandResult { return take_recording_notes(*context->store); }));
    TRY(bodies.set_sync("recording_add_note", [context](CommandRequest& request) -> CommandResult {
        add_recording_note(*context->store, request.args.get<std::string>("text"));
        return nullptr;
    }));
    return {};
}

}
