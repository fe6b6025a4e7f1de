// The client side of llama-server's streamed chat completions: the server-sent event lines of the
// answer body, fed as byte chunks in any split, become LlamaStreamEvents.
//
// Each "data: " line is one JSON chunk: its usage is kept, the first choice's delta gives answer
// text, reasoning text (one event each, as they arrive) and tool-call fragments, which are joined
// by index and handed on whole when the stream ends ("[DONE]" or the end of the body), followed by
// the done event with the usage. Other lines (comments, event names, blank lines, "data:" without
// the space) are skipped; a chunk that is not JSON is skipped with a debug line.
//
// Errors end the stream, with nothing more sent: "read stream: stream did not contain valid UTF-8"
// and "llama-server error: {error as compact JSON}".
//
// A pure object: no I/O, one thread at a time. The sink runs inside feed() and finish().
#pragma once

#include "common/json/json_fwd.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::edge {

struct LlamaAnswerText {
    std::string text;
    friend bool operator==(LlamaAnswerText const&, LlamaAnswerText const&) = default;
};

struct LlamaReasoningText {
    std::string text;
    friend bool operator==(LlamaReasoningText const&, LlamaReasoningText const&) = default;
};

// One tool call the model made: the argument text exactly as produced, not parsed.
struct LlamaToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    friend bool operator==(LlamaToolCall const&, LlamaToolCall const&) = default;
};

// The token counts the server reported; both none when it sent no usage.
struct LlamaDone {
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    friend bool operator==(LlamaDone const&, LlamaDone const&) = default;
};

using LlamaStreamEvent = std::variant<LlamaAnswerText, LlamaReasoningText, LlamaToolCall, LlamaDone>;
using LlamaEventSink = std::function<void(LlamaStreamEvent const&)>;

// A chat's failure; the only code is "context_overflow".
struct InferenceTaskError {
    std::string text;
    std::optional<std::string> code;
    friend bool operator==(InferenceTaskError const&, InferenceTaskError const&) = default;
};

// The onToken message of an event: {"type": "token"|"reasoning", "text"}, {"type": "tool_call",
// "id", "name", "arguments"} or {"type": "done", "prompt_tokens", "completion_tokens"} (null when
// absent), as compact JSON.
common::json::Value llama_stream_event_value(LlamaStreamEvent const& event);
std::string llama_stream_event_json(LlamaStreamEvent const& event);

class LlamaStreamParser {
public:
    explicit LlamaStreamParser(LlamaEventSink sink);

    // Takes the next bytes of the body. Bytes after the end marker are ignored.
    std::expected<void, InferenceTaskError> feed(std::string_view bytes);
    // The body ended: a last line without "\n" counts, then the stream finishes (tool calls and
    // done), unless the end marker finished it already.
    std::expected<void, InferenceTaskError> finish();

    bool is_finished() const { return is_finished_; }
    // Tool-call events sent, and the done event's counts (valid once finished).
    std::size_t tool_calls_sent() const { return tool_calls_sent_; }
    LlamaDone const& done() const { return done_; }

    // Internal: what the stream takes from one chunk.
    struct ChunkFields;

private:
    std::expected<void, InferenceTaskError> handle_line(std::string_view line);
    std::expected<void, InferenceTaskError> handle_chunk(ChunkFields& chunk);
    void add_tool_call_fragment(common::json::Value const& fragment);
    void finish_stream();

    LlamaEventSink sink_;
    std::string partial_line_;
    std::map<std::int64_t, LlamaToolCall> tool_calls_;
    bool has_usage_ = false;
    std::uint32_t prompt_tokens_ = 0;
    std::uint32_t completion_tokens_ = 0;
    bool is_finished_ = false;
    std::size_t tool_calls_sent_ = 0;
    LlamaDone done_;
};

// Counts above 4294967295 are clamped to it rather than wrapped.
std::uint32_t clamp_to_u32(std::uint64_t value);

}
