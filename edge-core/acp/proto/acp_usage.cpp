/*
 * Converts the result of a prompt, and its parts, between JSON and plain records. The usage and
 * response readers accept an object with named members or an array with the same fields by
 * position; both forms are first laid out as pointers into the JSON value, a null pointer meaning
 * absent, and one piece of code then reads them. A bad stop reason travels up as an error text,
 * while a bad usage or metadata ends as an empty optional.
 */
#include "edge-core/acp/proto/acp_usage.h"

#include "common/json/json_messages.h"

#include <array>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// Listed in the order of the StopReason enumerators, since the index is cast to the enum and back:
// "refusal" at index 3 is StopReason::Refusal. A new reason needs the same position in both.
constexpr std::array<std::string_view, 5> stop_reason_texts
    = { "end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled" };

std::optional<StopReason> stop_reason_named(std::string_view text)
{
    for (std::size_t i = 0; i < stop_reason_texts.size(); ++i) {
        if (stop_reason_texts[i] == text)
            return static_cast<StopReason>(i);
    }
    return std::nullopt;
}

// Accepts an integer from 0 up whether it is stored as signed or unsigned; negative numbers,
// fractions and other kinds of value give nothing.
std::optional<std::uint64_t> count_of(Value const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<Value> meta_of(Value const* value)
{
    if (value != nullptr && value->is_object())
        return *value;
    return std::nullopt;
}

// The pointer refers into `object` and is valid only while that is alive and unchanged.
Value const* member(Value const& object, char const* name)
{
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

}

std::string_view acp_stop_reason_text(StopReason reason)
{
    return stop_reason_texts[static_cast<std::size_t>(reason)];
}

Value acp_stop_reason_to_json(StopReason reason)
{
    return Value(std::string(acp_stop_reason_text(reason)));
}

std::expected<StopReason, std::string> acp_stop_reason_from_json(Value const& value)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (auto reason = stop_reason_named(text))
            return *reason;
        return std::unexpected(common::json::unknown_variant(text, std::span(stop_reason_texts)));
    }
    // The second accepted form is an object with the reason as its single member and null as the
    // value: {"end_turn":null} reads like "end_turn".
    if (value.is_object() && value.size() == 1) {
        auto const& [name, payload] = *value.get_ref<common::json::Object const&>().begin();
        auto reason = stop_reason_named(name);
        if (!reason)
            return std::unexpected(common::json::unknown_variant(name, std::span(stop_reason_texts)));
        // Checked after the name, so an unknown reason is reported as such even when its payload
        // is wrong as well.
        if (!payload.is_null())
            return std::unexpected(
                common::json::invalid_type(common::json::describe_unexpected(payload), "unit variant"));
        return *reason;
    }
    return std::unexpected(common::json::invalid_type(common::json::describe_unexpected(value), "enum StopReason"));
}

std::optional<Usage> acp_usage_from_json(Value const& value)
{
    // Slots 0 to 2 hold the required counts, 3 to 5 the optional ones and 6 the metadata. The name
    // list and the two target tables below must keep this order.
    std::array<Value const*, 7> fields {};
    if (value.is_object()) {
        std::size_t i = 0;
        for (char const* name : { "totalTokens", "inputTokens", "outputTokens", "thoughtTokens", "cachedReadTokens",
                 "cachedWriteTokens", "_meta" })
            fields[i++] = member(value, name);
    } else if (value.is_array()) {
        // Elements after the third may be missing and leave their slots null: [30,20,10] reads as
        // 30 total, 20 input and 10 output tokens.
        if (value.size() < 3 || value.size() > 7)
            return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            fields[i] = &value[i];
    } else {
        return std::nullopt;
    }
    Usage usage;
    std::array<std::uint64_t*, 3> const required = { &usage.total_tokens, &usage.input_tokens, &usage.output_tokens };
    for (std::size_t i = 0; i < required.size(); ++i) {
        if (fields[i] == nullptr)
            return std::nullopt;
        auto count = count_of(*fields[i]);
        // One required count that is missing or unreadable drops the whole usage, whereas an
        // unreadable optional count below is dropped alone.
        if (!count)
            return std::nullopt;
        *required[i] = *count;
    }
    std::array<std::optional<std::uint64_t>*, 3> const optional
        = { &usage.thought_tokens, &usage.cached_read_tokens, &usage.cached_write_tokens };
    for (std::size_t i = 0; i < optional.size(); ++i) {
        if (fields[3 + i] != nullptr)
            *optional[i] = count_of(*fields[3 + i]);
    }
    usage.meta = meta_of(fields[6]);
    return usage;
}

Value acp_usage_to_json(Usage const& usage)
{
    Value object = Value::object();
    object["totalTokens"] = usage.total_tokens;
    object["inputTokens"] = usage.input_tokens;
    object["outputTokens"] = usage.output_tokens;
    // Absent optional members are left out, not written as null.
    if (usage.thought_tokens)
        object["thoughtTokens"] = *usage.thought_tokens;
    if (usage.cached_read_tokens)
        object["cachedReadTokens"] = *usage.cached_read_tokens;
    if (usage.cached_write_tokens)
        object["cachedWriteTokens"] = *usage.cached_write_tokens;
    if (usage.meta)
        object["_meta"] = *usage.meta;
    return object;
}

// Takes the value by value because `fields` points into it until the end; what goes into the
// response is copied out.
std::expected<PromptResponse, std::string> acp_prompt_response_from_json(Value value)
{
    std::array<Value const*, 3> fields {};
    if (value.is_object()) {
        fields = { member(value, "stopReason"), member(value, "usage"), member(value, "_meta") };
        if (fields[0] == nullptr)
            return std::unexpected(common::json::missing_field("stopReason"));
    } else if (value.is_array()) {
        if (value.empty())
            return std::unexpected(common::json::invalid_length(0, "struct PromptResponse with 3 elements"));
        if (value.size() > 3)
            return std::unexpected(common::json::invalid_length(value.size(), "3 elements in sequence"));
        for (std::size_t i = 0; i < value.size(); ++i)
            fields[i] = &value[i];
    } else {
        return std::unexpected(
            common::json::invalid_type(common::json::describe_unexpected(value), "struct PromptResponse"));
    }
    // Slot 0 cannot be null here: an object without "stopReason" and an empty array have both been
    // refused above.
    auto reason = acp_stop_reason_from_json(*fields[0]);
    if (!reason)
        return std::unexpected(std::move(reason).error());
    PromptResponse response;
    response.stop_reason = *reason;
    if (fields[1] != nullptr)
        response.usage = acp_usage_from_json(*fields[1]);
    response.meta = meta_of(fields[2]);
    return response;
}

}
