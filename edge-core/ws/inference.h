// The cloud's "inference_request": admitted into the one cloud inference slot, run as a streamed
// chat against the local llama server with the model the web interface configured, and answered
// with "inference_result" messages as the answer streams:
//
//   {"action": "inference_result", "request_id", "delta": text}            answer piece
//   {"action": "inference_result", "request_id", "thinking_delta": text}   reasoning piece
//   {"action": "inference_result", "request_id", "done": true[, "tool_calls": [{id, name, arguments}]]}
//   {"action": "inference_result", "request_id", "error": text[, "error_code": "context_overflow"]}
//
// Refusals before the chat (no log record): "edge busy: inference queue full", "edge busy: timed
// out waiting for the inference slot", "edge inference not configured", "edge model not
// downloaded". A request that reached the chat leaves one "inference" line in the edge log and is
// passed to the host's inference_log; the host's inference_started is called just before the chat.
// A message without a string "request_id" is ignored.
//
// The chat runs on the transfer pool and queues its messages there with outbox_push_all_blocking,
// in stream order, the messages of each read of the answer together; nothing stops it when the
// connection closes. The slot is held until the record
// has been written, so the next request starts after this one's last message.
#pragma once

#include "common/async/executor.h"
#include "common/json/json_value.h"
#include "edge-core/llama/llama_chat.h"
#include "edge-core/ws/outbox.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zarn::edge {

struct LocalInferenceServices;

struct InferenceRequestServices {
    std::shared_ptr<LocalInferenceServices> local;
    // Short file look-ups.
    common::async::Executor blocking_executor;
    // The chat itself: it waits on the local model server for as long as it streams.
    common::async::Executor transfer_executor;
};

// The chat itself, on the calling transfer-pool thread: streams `chat` and queues its answer,
// reasoning and completion messages for `request_id` into `outbox` (not the error message: the
// caller sends that after the log record's facts are known).
std::expected<InferenceOutcome, InferenceTaskError> stream_chat_to_outbox(LlamaServerSlot& slot,
    LlamaLaunchSettings const& settings, LlamaChatRequest const& chat, Outbox const& outbox,
    std::string const& request_id);

boost::asio::awaitable<void> handle_inference_request(std::shared_ptr<InferenceRequestServices const> services,
    WsHandlerContext context, Outbox outbox, common::json::Value request);

// The table entry for the router.
WsHandlerTable::ContextOutboxTask inference_request_handler(std::shared_ptr<InferenceRequestServices const> services);

}
