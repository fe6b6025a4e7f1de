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

namespace zarn::edge {

namespace {

auto& runtime_log() { return common::logging::logger("zarn_edge_core::llama::runtime"); }

using common::json::Value;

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
    request.timeouts.connect_timeout_ms = timings.connect_timeout;
    request.timeouts.stall_timeout_ms = timings.read_timeout;
    request.timeouts.stall_min_bytes = 1;
    return request;
}

// Reads an error answer's body up to the limit; the rest is not read.
struct ErrorBody {
    std::size_t limit;
    std::string bytes;

    bool take(std::span<std::byte const> chunk)
    {
        auto const room = limit - bytes.size();
        auto const taken = std::min(room, chunk.size());
        bytes.append(reinterpret_cast<char const*>(chunk.data()), taken);
        return bytes.size() < limit;
    }
};

}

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

InferenceTaskError parse_llama_error_body(int status, std::string_view body)
{
    std::string const text = common::text::utf8_lossy(body);
    InferenceTaskError error { fmt::format("llama-server returned {}: {}", status, text), std::nullopt };
    auto const parsed = common::json::parse(body);
    if (parsed && parsed->is_object()) {
        auto const found = parsed->find("error");
        if (found != parsed->end() && found->is_object()) {
            auto const type = found->find("type");
            if (type != found->end() && type->is_string() && type->get_ref<std::string const&>() == "exceed_context_size_error")
                error.code = "context_overflow";
        }
    }
    return error;
}

std::expected<InferenceOutcome, InferenceTaskError> llama_chat_stream(LlamaServerSlot& slot,
    LlamaLaunchSettings const& settings, LlamaChatRequest const& request, LlamaEventSink const& sink)
{
    auto server = slot.ensure(request.model_path, request.options, settings);
    if (!server)
        return std::unexpected(InferenceTaskError { std::move(server).error(), std::nullopt });

    LlamaStreamParser parser(sink);
    std::optional<InferenceTaskError> stream_error;
    std::optional<int> head_status;
    ErrorBody error_body { settings.timings.error_body_limit_bytes, {} };

    auto http_request = chat_request(**server, settings.timings, llama_chat_request_body(request));
    http_request.body_sink.on_head = [&head_status](common::http::HttpResponse const& head) {
        head_status = head.status;
        return true;
    };
    http_request.body_sink.on_chunk = [&](std::span<std::byte const> chunk, common::http::HttpProgress const&) {
        if (*head_status >= 400)
            return error_body.take(chunk);
        if (parser.is_finished())
            return true;
        auto fed = parser.feed(std::string_view(reinterpret_cast<char const*>(chunk.data()), chunk.size()));
        if (!fed) {
            stream_error = std::move(fed).error();
            return false;
        }
        return true;
    };

    auto const response = settings.http_client->perform(http_request);
    if (stream_error)
        return std::unexpected(std::move(*stream_error));
    if (head_status && *head_status >= 400)
        return std::unexpected(parse_llama_error_body(*head_status, error_body.bytes));
    if (!response) {
        if (head_status)
            return std::unexpected(InferenceTaskError { "read stream: " + response.error().text, std::nullopt });
        return std::unexpected(InferenceTaskError { "llama-server request failed: " + response.error().text, std::nullopt });
    }
    if (response->status >= 400)
        return std::unexpected(parse_llama_error_body(response->status, response->body));
    if (auto finished = parser.finish(); !finished)
        return std::unexpected(std::move(finished).error());
    return InferenceOutcome { parser.tool_calls_sent(), parser.done() };
}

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
    ErrorBody error_body { settings.timings.error_body_limit_bytes, {} };
    std::optional<int> head_status;
    std::string answer_bytes;
    http_request.body_sink.on_head = [&head_status](common::http::HttpResponse const& head) {
        head_status = head.status;
        return true;
    };
    http_request.body_sink.on_chunk = [&](std::span<std::byte const> chunk, common::http::HttpProgress const&) {
        if (*head_status >= 400)
            return error_body.take(chunk);
        answer_bytes.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        return true;
    };
    auto const response = settings.http_client->perform(http_request);

    std::expected<std::string, std::string> result;
    if (head_status && *head_status >= 400) {
        result = std::unexpected(parse_llama_error_body(*head_status, error_body.bytes).text);
    } else if (!response) {
        result = std::unexpected("llama-server request failed: " + response.error().text);
    } else if (auto parsed = common::json::parse(answer_bytes); !parsed) {
        result = std::unexpected("decode completion JSON: " + parsed.error().to_string());
    } else {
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

    if (auto stopped = (*server)->stop(); !stopped)
        ZARN_LOG_WARN(runtime_log(), "llama-server shutdown: wait for llama-server: {}", stopped.error());
    return result;
}

}
