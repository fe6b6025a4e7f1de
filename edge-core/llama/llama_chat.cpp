/*
 * Runs chat completions against a local llama-server over HTTP, either streamed through a reused
 * server slot or as one short prompt on a server launched and stopped for it. Both paths share the
 * request builder and a body router, which sends error answers into a bounded buffer and other
 * answers to the caller's handler while the transfer runs. The streamed path feeds a parser that
 * pushes events to the sink; the single path collects the whole answer and decodes it afterwards.
 * Because a transfer may be cut on purpose, the router's and parser's state is consulted before
 * the transfer's own result.
 */
#include "edge-core/llama/llama_chat.h"

#include "common/http/http_client.h"
#include "common/http/http_request.h"
#include "common/http/http_response.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"

#include <fmt/format.h>

#include <functional>
#include <span>

namespace zarn::edge {

namespace {

auto& runtime_log()
{
    return common::logging::logger("zarn_edge_core::llama::runtime");
}

using common::json::Value;

// Sets connect and stall limits but no total limit of its own, as a long generation is fine while
// bytes keep arriving.
common::http::HttpRequest chat_request(LlamaServer const& server, LlamaTimings const& timings, Value const& body)
{
    common::http::HttpRequest request;
    request.method = "POST";
    request.url = server.base_url() + "/v1/chat/completions";
    request.version = common::http::HttpVersion::Http1_1;
    request.headers = {
        { "Authorization", "Bearer " + server.api_key() },
        { "Content-Type", "application/json" },
    };
    request.body = common::json::write(body);
    request.timeouts.connect_timeout = timings.connect_timeout;
    request.timeouts.stall_timeout = timings.read_timeout;
    request.timeouts.stall_min_bytes = 1;
    return request;
}

// Routes an answer's body as it arrives: an error answer's (status 400 or more) into a buffer cut
// at the limit, where the transfer stops; any other answer's to `on_body`, whose false cancels.
// Attached to one request, which must not outlive it.
class AnswerBody {
public:
    // `on_body` must hold a callable: it is called without a check, and an empty std::function
    // would throw during the transfer.
    AnswerBody(std::size_t error_limit, std::function<bool(std::string_view)> on_body)
        : error_limit_(error_limit)
        , on_body_(std::move(on_body))
    {
    }
    // The attached callbacks capture `this`, so a copy would leave them writing to the old object.
    // Deleting the copy also rules out moving.
    AnswerBody(AnswerBody const&) = delete;
    AnswerBody& operator=(AnswerBody const&) = delete;

    void attach(common::http::HttpRequest& request)
    {
        // The status has to be stored before the first chunk, because it decides where the chunks
        // go.
        request.body_sink.on_head = [this](common::http::HttpResponse const& head) {
            status_ = head.status;
            return true;
        };
        request.body_sink.on_chunk = [this](std::span<std::byte const> chunk, common::http::HttpProgress const&) {
            std::string_view const bytes(reinterpret_cast<char const*>(chunk.data()), chunk.size());
            if (!is_error()) {
                bool const is_going_on = on_body_(bytes);
                // Runs even when the handler has just asked to cancel, so the hook also sees the
                // last piece.
                if (after_body_)
                    after_body_();
                return is_going_on;
            }
            // The buffer never grows past the limit, so the subtraction cannot wrap. With a limit
            // of 10 and 8 bytes held, a chunk of 5 adds 2, and the full buffer then stops the
            // transfer.
            error_bytes_.append(bytes.substr(0, error_limit_ - error_bytes_.size()));
            return error_bytes_.size() < error_limit_;
        };
    }

    // Called after each piece of a non-error body went to `on_body`.
    void after_each_piece(std::function<void()> after_body) { after_body_ = std::move(after_body); }

    bool has_head() const { return status_.has_value(); }
    // False until a head has arrived, so a refused connection is not an error answer.
    bool is_error() const { return status_ && *status_ >= 400; }
    // Call only when is_error() is true; the status is dereferenced unchecked.
    InferenceTaskError error() const { return parse_llama_error_body(*status_, error_bytes_); }

private:
    std::size_t error_limit_;
    std::function<bool(std::string_view)> on_body_;
    std::function<void()> after_body_;
    std::optional<int> status_;
    std::string error_bytes_;
};

}

// Thinking is switched explicitly either way, while the reasoning format and the tools are left
// out when they do not apply.
Value llama_chat_request_body(LlamaChatRequest const& request)
{
    Value body = Value::object();
    body["messages"] = request.messages;
    body["max_tokens"] = request.max_tokens;
    body["stream"] = true;
    body["stream_options"] = Value { { "include_usage", true } };
    body["chat_template_kwargs"] = Value { { "enable_thinking", request.enable_thinking } };
    if (request.enable_thinking)
        body["reasoning_format"] = "deepseek";
    if (request.tools)
        body["tools"] = *request.tools;
    return body;
}

// The message quotes the whole body whatever its form; the code is set only for a recognised type.
// An object whose "error" has the type "exceed_context_size_error" gives "context_overflow". A
// body cut at the limit usually no longer parses, and then keeps its text but gets no code.
InferenceTaskError parse_llama_error_body(int status, std::string_view body)
{
    std::string const text = common::text::utf8_lossy(body);
    InferenceTaskError error { fmt::format("llama-server returned {}: {}", status, text), std::nullopt };
    auto const parsed = common::json::parse(body);
    if (parsed && parsed->is_object()) {
        auto const found = parsed->find("error");
        if (found != parsed->end() && found->is_object()) {
            auto const type = found->find("type");
            if (type != found->end() && type->is_string()
                && type->get_ref<std::string const&>() == "exceed_context_size_error")
                error.code = "context_overflow";
        }
    }
    return error;
}

// Streams one chat on the slot's server. The checks after the transfer run from the most specific
// cause to the least, and their order matters.
std::expected<InferenceOutcome, InferenceTaskError> llama_chat_stream(LlamaServerSlot& slot,
    LlamaLaunchSettings const& settings, LlamaChatRequest const& request, LlamaEventSink const& sink,
    std::function<void()> const& after_each_read)
{
    auto server = slot.ensure(request.model_path, request.options, settings);
    if (!server)
        return std::unexpected(InferenceTaskError { std::move(server).error(), std::nullopt });

    LlamaStreamParser parser(sink);
    // Carries the parser's error out of the callback, which can only answer whether to go on.
    std::optional<InferenceTaskError> stream_error;
    // The end marker ends the chat there: a server may keep the connection open after it, and
    // waiting for the close would turn a finished chat into a read time-out.
    AnswerBody answer(settings.timings.error_body_limit_bytes, [&parser, &stream_error](std::string_view bytes) {
        auto fed = parser.feed(bytes);
        if (!fed) {
            stream_error = std::move(fed).error();
            return false;
        }
        return !parser.is_finished();
    });
    if (after_each_read)
        answer.after_each_piece(after_each_read);
    // Declared after `answer` and so destroyed before it, which keeps the callbacks' target alive
    // for the request's whole life.
    auto http_request = chat_request(**server, settings.timings, llama_chat_request_body(request));
    answer.attach(http_request);

    auto const response = settings.http_client->perform(http_request);
    // Comes first because the cancelled transfer would otherwise hide the parser's reason.
    if (stream_error)
        return std::unexpected(std::move(*stream_error));
    // Finished by the end marker: the transfer was cut on purpose, its outcome does not matter.
    if (parser.is_finished())
        return InferenceOutcome { parser.tool_calls_sent(), parser.done() };
    // Must precede the check of the transfer: a long error body is cut at the limit, and that cut
    // could pass for a broken connection.
    if (answer.is_error())
        return std::unexpected(answer.error());
    if (!response) {
        // A head tells an answer that broke off midway from a server that never answered.
        if (answer.has_head())
            return std::unexpected(InferenceTaskError { "read stream: " + response.error().text, std::nullopt });
        return std::unexpected(
            InferenceTaskError { "llama-server request failed: " + response.error().text, std::nullopt });
    }
    if (response->status >= 400)
        return std::unexpected(parse_llama_error_body(response->status, response->body));
    // The connection closed without the end marker, so the parser decides whether what it received
    // counts as complete.
    if (auto finished = parser.finish(); !finished)
        return std::unexpected(std::move(finished).error());
    return InferenceOutcome { parser.tool_calls_sent(), parser.done() };
}

// Launches its own server instead of taking one from a slot, so it must also stop it. The prompt
// and the answer share a context of 4096 tokens, with the answer capped at 128.
std::expected<std::string, std::string> llama_chat_once(
    LlamaLaunchSettings const& settings, std::string const& model_path, std::string const& prompt)
{
    ServerOpts options;
    options.ctx_size = 4096;
    auto server = launch_llama_server(model_path, options, settings);
    if (!server)
        return std::unexpected(std::move(server).error());
    ZARN_LOG_INFO(runtime_log(), "llama-server up on {}", (*server)->base_url());

    Value body = Value::object();
    body["messages"] = Value::array({ Value { { "role", "user" }, { "content", prompt } } });
    body["max_tokens"] = 128;
    body["stream"] = false;
    body["chat_template_kwargs"] = Value { { "enable_thinking", false } };
    auto http_request = chat_request(**server, settings.timings, body);
    std::string answer_bytes;
    AnswerBody answer(settings.timings.error_body_limit_bytes, [&answer_bytes](std::string_view bytes) {
        answer_bytes.append(bytes);
        return true;
    });
    answer.attach(http_request);
    auto const response = settings.http_client->perform(http_request);

    // Outcomes are collected here instead of returned early, so that each path after the launch
    // reaches the stop below.
    std::expected<std::string, std::string> result;
    if (answer.is_error()) {
        result = std::unexpected(answer.error().text);
    } else if (!response) {
        result = std::unexpected("llama-server request failed: " + response.error().text);
    } else if (auto parsed = common::json::parse(answer_bytes); !parsed) {
        result = std::unexpected("decode completion JSON: " + parsed.error().to_string());
    } else {
        // Stays null unless choices[0].message.content is a string; each level is checked before
        // the next is read. A content of "Hi" returns "Hi", while an empty "choices" array gives
        // the shape error with the JSON quoted.
        Value const* content = nullptr;
        if (parsed->is_object() && parsed->contains("choices") && (*parsed)["choices"].is_array()
            && !(*parsed)["choices"].empty()) {
            auto const& first = (*parsed)["choices"].front();
            if (first.is_object() && first.contains("message") && first["message"].is_object()
                && first["message"].contains("content") && first["message"]["content"].is_string())
                content = &first["message"]["content"];
        }
        if (content != nullptr)
            result = content->get<std::string>();
        else
            result = std::unexpected("unexpected completion shape: " + common::json::write(*parsed));
    }

    // A failed stop is only logged, so it cannot replace an answer already obtained.
    if (auto stopped = (*server)->stop(); !stopped)
        ZARN_LOG_WARN(runtime_log(), "llama-server shutdown: wait for llama-server: {}", stopped.error());
    return result;
}

}
