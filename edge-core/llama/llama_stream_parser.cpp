#include "edge-core/llama/llama_stream_parser.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"

#include <limits>

namespace zarn::edge {

namespace {

auto& log()
{
    return common::logging::logger("zarn_edge_core::llama::server");
}

using common::json::Value;

constexpr std::string_view DATA_PREFIX = "data: ";

// A non-negative integer as an unsigned 32-bit count; 0 for anything else.
std::uint32_t count_of(Value const* value)
{
    if (value == nullptr)
        return 0;
    if (value->is_number_unsigned())
        return clamp_to_u32(value->get<std::uint64_t>());
    if (value->is_number_integer()) {
        auto const signed_value = value->get<std::int64_t>();
        return signed_value < 0 ? 0 : clamp_to_u32(static_cast<std::uint64_t>(signed_value));
    }
    return 0;
}

Value const* member(Value const& object, std::string_view name)
{
    auto const found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::string const* non_empty_string(Value const& object, std::string_view name)
{
    Value const* value = member(object, name);
    if (value == nullptr || !value->is_string())
        return nullptr;
    auto const& text = value->get_ref<std::string const&>();
    return text.empty() ? nullptr : &text;
}

std::int64_t tool_call_index(Value const& fragment)
{
    Value const* index = member(fragment, "index");
    if (index == nullptr)
        return 0;
    if (index->is_number_unsigned()) {
        auto const value = index->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? 0
            : static_cast<std::int64_t>(value);
    }
    if (index->is_number_integer())
        return index->get<std::int64_t>();
    return 0;
}

}

std::uint32_t clamp_to_u32(std::uint64_t value)
{
    return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(value);
}

Value llama_stream_event_value(LlamaStreamEvent const& event)
{
    Value json = Value::object();
    if (auto const* answer = std::get_if<LlamaAnswerText>(&event)) {
        json["type"] = "token";
        json["text"] = answer->text;
    } else if (auto const* reasoning = std::get_if<LlamaReasoningText>(&event)) {
        json["type"] = "reasoning";
        json["text"] = reasoning->text;
    } else if (auto const* call = std::get_if<LlamaToolCall>(&event)) {
        json["type"] = "tool_call";
        json["id"] = call->id;
        json["name"] = call->name;
        json["arguments"] = call->arguments;
    } else {
        auto const& done = std::get<LlamaDone>(event);
        json["type"] = "done";
        json["prompt_tokens"] = done.prompt_tokens ? Value(*done.prompt_tokens) : Value(nullptr);
        json["completion_tokens"] = done.completion_tokens ? Value(*done.completion_tokens) : Value(nullptr);
    }
    return json;
}

std::string llama_stream_event_json(LlamaStreamEvent const& event)
{
    return common::json::write(llama_stream_event_value(event));
}

LlamaStreamParser::LlamaStreamParser(LlamaEventSink sink)
    : sink_(std::move(sink))
{
}

std::expected<void, InferenceTaskError> LlamaStreamParser::feed(std::string_view bytes)
{
    while (!bytes.empty() && !is_finished_) {
        auto const newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            partial_line_.append(bytes);
            return {};
        }
        std::string_view line = bytes.substr(0, newline);
        bytes.remove_prefix(newline + 1);
        if (!partial_line_.empty()) {
            partial_line_.append(line);
            std::string const whole = std::move(partial_line_);
            partial_line_.clear();
            if (auto handled = handle_line(whole); !handled)
                return handled;
            continue;
        }
        if (auto handled = handle_line(line); !handled)
            return handled;
    }
    return {};
}

std::expected<void, InferenceTaskError> LlamaStreamParser::finish()
{
    if (is_finished_)
        return {};
    if (!partial_line_.empty()) {
        std::string const last = std::move(partial_line_);
        partial_line_.clear();
        if (auto handled = handle_line(last); !handled)
            return handled;
        if (is_finished_)
            return {};
    }
    finish_stream();
    return {};
}

std::expected<void, InferenceTaskError> LlamaStreamParser::handle_line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!common::text::is_valid_utf8(line))
        return std::unexpected(InferenceTaskError { "read stream: stream did not contain valid UTF-8", std::nullopt });
    if (!line.starts_with(DATA_PREFIX))
        return {};
    std::string_view const payload = line.substr(DATA_PREFIX.size());
    if (payload == "[DONE]") {
        finish_stream();
        return {};
    }
    auto chunk = common::json::parse(payload);
    if (!chunk) {
        ZARN_LOG_DEBUG(log(), "llama stream: skipping unparseable SSE chunk: {}", chunk.error().to_string());
        return {};
    }
    if (!chunk->is_object())
        return {};
    return handle_chunk(*chunk);
}

std::expected<void, InferenceTaskError> LlamaStreamParser::handle_chunk(Value const& chunk)
{
    if (Value const* error = member(chunk, "error"); error != nullptr && !error->is_null())
        return std::unexpected(
            InferenceTaskError { "llama-server error: " + common::json::write(*error), std::nullopt });
    if (Value const* usage = member(chunk, "usage"); usage != nullptr && usage->is_object()) {
        has_usage_ = true;
        prompt_tokens_ = count_of(member(*usage, "prompt_tokens"));
        completion_tokens_ = count_of(member(*usage, "completion_tokens"));
    }
    Value const* choices = member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty())
        return {};
    Value const& first = choices->front();
    if (!first.is_object())
        return {};
    Value const* delta = member(first, "delta");
    if (delta == nullptr || !delta->is_object())
        return {};
    if (auto const* content = non_empty_string(*delta, "content"))
        sink_(LlamaAnswerText { *content });
    if (auto const* reasoning = non_empty_string(*delta, "reasoning_content"))
        sink_(LlamaReasoningText { *reasoning });
    if (Value const* calls = member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (auto const& fragment : *calls)
            if (fragment.is_object())
                add_tool_call_fragment(fragment);
    }
    return {};
}

void LlamaStreamParser::add_tool_call_fragment(Value const& fragment)
{
    auto& call = tool_calls_[tool_call_index(fragment)];
    if (auto const* id = non_empty_string(fragment, "id"))
        call.id = *id;
    Value const* function = member(fragment, "function");
    if (function == nullptr || !function->is_object())
        return;
    if (auto const* name = non_empty_string(*function, "name"))
        call.name = *name;
    if (Value const* arguments = member(*function, "arguments"); arguments != nullptr && arguments->is_string())
        call.arguments += arguments->get_ref<std::string const&>();
}

void LlamaStreamParser::finish_stream()
{
    is_finished_ = true;
    partial_line_.clear();
    for (auto const& [index, call] : tool_calls_) {
        sink_(call);
        ++tool_calls_sent_;
    }
    tool_calls_.clear();
    if (has_usage_)
        done_ = LlamaDone { prompt_tokens_, completion_tokens_ };
    sink_(done_);
}

}
