// Chats with a llama server: the streamed chat of inference_run and of the cloud's inference
// requests, and the one-shot test question of llama_smoke_test.
//
// A streamed chat obtains the shared server (LlamaServerSlot::ensure) and holds it to the end,
// POSTs "/v1/chat/completions" with the server's key, and feeds the answer body to a
// LlamaStreamParser whose events go to the caller's sink as they arrive. It ends at "[DONE]" (the
// connection is then closed, whether or not the server would have) or at the end of the body.
// Nothing else cancels it: a closed channel or connection lets it run to its end.
//
// Errors (InferenceTaskError): the server's launch texts (llama_server.h), "llama-server request
// failed: {transport}", "llama-server returned {status}: {body, at most 64 KiB}" (code
// "context_overflow" when the body's error type is "exceed_context_size_error"), "read stream:
// {cause}" (also after 120 s without a byte) and the parser's texts. The one-shot chat adds
// "decode completion JSON: {cause}" and "unexpected completion shape: {answer}".
//
// Blocking, and it waits on the model server for as long as the answer streams: the runtime's
// transfer pool, not the blocking pool. The sink runs on the calling thread.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/llama/llama_runtime.h"
#include "edge-core/llama/llama_stream_parser.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace zarn::edge {

struct LlamaChatRequest {
    std::string model_path;
    ServerOpts options;
    // An array of chat messages, sent unchanged.
    common::json::Value messages = common::json::Value::array();
    // Tool definitions, sent unchanged when present.
    std::optional<common::json::Value> tools;
    std::uint32_t max_tokens = 512;
    bool enable_thinking = false;
};

// What a streamed chat that ended normally handed on.
struct InferenceOutcome {
    std::size_t tool_calls = 0;
    LlamaDone usage;
};

// The request body, members in the server's expected order: "messages", "max_tokens", "stream",
// "stream_options", "chat_template_kwargs", then "reasoning_format" only when thinking is asked
// for and "tools" only when given.
common::json::Value llama_chat_request_body(LlamaChatRequest const& request);

// The failure of an answer with status 400 or more and this body (already cut to the limit).
InferenceTaskError parse_llama_error_body(int status, std::string_view body);

// `after_each_read`, when given, runs after the events of each piece of the answer body that was
// read have gone to the sink (on the same thread), so that a sink may hand a read's events on
// together; the events of the stream's end (finish) come after the last call.
std::expected<InferenceOutcome, InferenceTaskError> llama_chat_stream(LlamaServerSlot& slot,
    LlamaLaunchSettings const& settings, LlamaChatRequest const& request, LlamaEventSink const& sink,
    std::function<void()> const& after_each_read = {});

// One non-streamed question to a private server (context 4096, other options default) that is
// started for it and always stopped; the shared slot is neither used nor changed.
std::expected<std::string, std::string> llama_chat_once(
    LlamaLaunchSettings const& settings, std::string const& model_path, std::string const& prompt);

}
