/*
 * Turns server-sent event lines into typed events. feed() cuts the bytes at newlines, holding an
 * unfinished tail in partial_line_, and passes whole lines to handle_line(), which drops what is
 * not data and has read_chunk() pull the needed members into a ChunkFields. handle_chunk() then
 * sends text to the sink at once, but stores usage and tool-call fragments in the parser.
 * finish_stream() releases that stored state, reached either from the end marker or from finish(),
 * and is_finished_ keeps it from running twice.
 */
#include "edge-core/llama/llama_stream_parser.h"

#include "common/json/json_pull_reader.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"

#include <limits>

namespace zarn::edge {

// Each the last of its name in the chunk.
struct LlamaStreamParser::ChunkFields {
    std::optional<common::json::Value> error;
    std::optional<common::json::Value> usage;
    // From the first choice's delta.
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
    std::optional<common::json::Value> tool_calls;

    // Called before a repeated "choices" or "delta" is read, so nothing of the earlier one
    // survives. With "choices" given twice, the second an empty array, the chunk yields no text at
    // all.
    void clear_delta()
    {
        content.reset();
        reasoning.reset();
        tool_calls.reset();
    }
};

namespace {

auto& log()
{
    return common::logging::logger("zarn_edge_core::llama::server");
}

using common::json::ParseError;
using common::json::PullReader;
using common::json::Value;

constexpr std::string_view DATA_PREFIX = "data: ";

// A non-negative integer as an unsigned 32-bit count; 0 for anything else.
std::uint32_t count_of(Value const* value)
{
    if (value == nullptr)
        return 0;
    // Unsigned is tested first, so a count above the signed 64-bit range is clamped instead of
    // being read as a signed number. 5000000000 gives 4294967295, and -1 gives 0.
    if (value->is_number_unsigned())
        return clamp_to_u32(value->get<std::uint64_t>());
    if (value->is_number_integer()) {
        auto const signed_value = value->get<std::int64_t>();
        return signed_value < 0 ? 0 : clamp_to_u32(static_cast<std::uint64_t>(signed_value));
    }
    return 0;
}

// Null when the member is absent. The pointer refers into `object`, so it is good only while that
// value lives unchanged. Callers check that `object` is a JSON object first.
Value const* member(Value const& object, std::string_view name)
{
    auto const found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Missing, not a string and empty all give null, which lets add_tool_call_fragment() keep the id
// or name it already has.
std::string const* non_empty_string(Value const& object, std::string_view name)
{
    Value const* value = member(object, name);
    if (value == nullptr || !value->is_string())
        return nullptr;
    auto const& text = value->get_ref<std::string const&>();
    return text.empty() ? nullptr : &text;
}

// The key that joins fragments of one call. A fragment without a usable index falls to 0, so it
// joins call 0; a negative index is kept as it is and sorts before 0.
std::int64_t tool_call_index(Value const& fragment)
{
    Value const* index = member(fragment, "index");
    if (index == nullptr)
        return 0;
    if (index->is_number_unsigned()) {
        auto const value = index->get<std::uint64_t>();
        // 9223372036854775808 and above do not fit the signed key and become 0.
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? 0
            : static_cast<std::int64_t>(value);
    }
    if (index->is_number_integer())
        return index->get<std::int64_t>();
    return 0;
}

// Reads the member value the reader stands before as a non-empty string; none for anything else.
std::expected<std::optional<std::string>, ParseError> read_non_empty_string(PullReader& reader)
{
    // The value is read whatever its kind, because the reader must stand past it before the next
    // member is asked for.
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(std::move(value).error());
    if (!value->is_string() || value->get_ref<std::string const&>().empty())
        return std::optional<std::string> {};
    return std::optional<std::string>(std::move(value->get_ref<std::string&>()));
}

// Reads the object the reader stands before, handing each member's name to `read_member`, which
// reads or skips the member's value.
template <typename ReadMember>
std::expected<void, ParseError> read_members(PullReader& reader, ReadMember read_member)
{
    // `read_member` must consume exactly one value for each name, or the next next_member() would
    // start in the wrong place. Callers also compare the name again after reading the value, so
    // the view has to stay valid until the callback returns.
    if (auto begun = reader.begin_object(); !begun)
        return begun;
    for (;;) {
        auto name = reader.next_member();
        if (!name)
            return std::unexpected(std::move(name).error());
        // An empty name means the object has closed.
        if (!*name)
            return {};
        if (auto read = read_member(std::string_view(**name)); !read)
            return read;
    }
}

// A value of kind `kind` read by `read`; a value of any other kind skipped.
template <typename Read>
std::expected<void, ParseError> read_if(PullReader& reader, PullReader::Kind kind, Read read)
{
    auto found = reader.peek_kind();
    if (!found)
        return std::unexpected(std::move(found).error());
    // A value of the wrong kind is not an error: it is passed over and the fields stay as they
    // were. Malformed text inside it still fails the chunk.
    if (*found != kind)
        return reader.skip_value();
    return read();
}

// The first choice's "delta" object: its text pieces and tool-call fragments.
std::expected<void, ParseError> read_delta(PullReader& reader, LlamaStreamParser::ChunkFields& fields)
{
    return read_members(reader, [&](std::string_view name) -> std::expected<void, ParseError> {
        if (name == "content" || name == "reasoning_content") {
            // None is assigned too, so a later empty or non-string duplicate wipes an earlier
            // text: "a" followed by "" leaves no content.
            auto text = read_non_empty_string(reader);
            if (!text)
                return std::unexpected(std::move(text).error());
            (name == "content" ? fields.content : fields.reasoning) = std::move(*text);
            return {};
        }
        if (name == "tool_calls") {
            auto calls = reader.read_value();
            if (!calls)
                return std::unexpected(std::move(calls).error());
            fields.tool_calls = std::move(*calls);
            return {};
        }
        return reader.skip_value();
    });
}

// The first choice: only its "delta" counts.
std::expected<void, ParseError> read_first_choice(PullReader& reader, LlamaStreamParser::ChunkFields& fields)
{
    return read_members(reader, [&](std::string_view name) -> std::expected<void, ParseError> {
        if (name != "delta")
            return reader.skip_value();
        // Cleared before the kind is known, so a second "delta" that is null still cancels the
        // first.
        fields.clear_delta();
        return read_if(reader, PullReader::Kind::Object, [&] { return read_delta(reader, fields); });
    });
}

// "choices": only the first element counts.
std::expected<void, ParseError> read_choices(PullReader& reader, LlamaStreamParser::ChunkFields& fields)
{
    if (auto begun = reader.begin_array(); !begun)
        return begun;
    for (bool is_first = true;; is_first = false) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(std::move(more).error());
        if (!*more)
            return {};
        // Later choices are walked even though nothing is taken from them, since the reader has to
        // reach the closing bracket and an error in them must fail the chunk.
        auto read = is_first
            ? read_if(reader, PullReader::Kind::Object, [&] { return read_first_choice(reader, fields); })
            : reader.skip_value();
        if (!read)
            return read;
    }
}

// Reads only the members of a chunk that the stream uses, without building the rest as values,
// and with the same outcome as reading the whole chunk first: the text must be one JSON value that
// parse() accepts (nothing is kept from a text that fails anywhere), only an object gives fields,
// and of a member named twice the last one counts, down to the first choice's delta.
std::expected<LlamaStreamParser::ChunkFields, ParseError> read_chunk(std::string_view payload)
{
    LlamaStreamParser::ChunkFields fields;
    PullReader reader(payload);
    // A payload such as [1] or 7 is skipped as a whole and gives empty fields, for which
    // handle_chunk() does nothing.
    auto read = read_if(reader, PullReader::Kind::Object, [&] {
        return read_members(reader, [&](std::string_view name) -> std::expected<void, ParseError> {
            if (name == "error" || name == "usage") {
                // Stored whatever its kind, null included, so that the last duplicate wins;
                // handle_chunk() decides which kinds count.
                auto value = reader.read_value();
                if (!value)
                    return std::unexpected(std::move(value).error());
                (name == "error" ? fields.error : fields.usage) = std::move(*value);
                return {};
            }
            if (name == "choices") {
                fields.clear_delta();
                return read_if(reader, PullReader::Kind::Array, [&] { return read_choices(reader, fields); });
            }
            return reader.skip_value();
        });
    });
    if (!read)
        return std::unexpected(std::move(read).error());
    // Checks what follows the value. The fields are returned only after this, so an object with
    // stray text behind it contributes nothing.
    if (auto finished = reader.finish(); !finished)
        return std::unexpected(std::move(finished).error());
    return fields;
}

}

std::uint32_t clamp_to_u32(std::uint64_t value)
{
    // The comparison comes before the cast, which alone would keep the low 32 bits and turn
    // 4294967296 into 0.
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
        // The last alternative is taken without a test: a new event type added without its own
        // branch would throw std::bad_variant_access here.
        auto const& done = std::get<LlamaDone>(event);
        json["type"] = "done";
        // Null means that no usage came at all. A usage object lacking this count gives 0 instead,
        // as count_of() does for a missing member.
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
            // The tail waits for its newline: "data: [DO" followed by "NE]\n" is handled as one
            // line.
            partial_line_.append(bytes);
            return {};
        }
        std::string_view line = bytes.substr(0, newline);
        bytes.remove_prefix(newline + 1);
        if (!partial_line_.empty()) {
            partial_line_.append(line);
            // The line is moved out because handle_line() may reach finish_stream(), which clears
            // partial_line_ while the view is still in use. The clear() below is needed as a
            // moved-from string has unspecified content.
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
        // The last line may itself have been the end marker; without this test the done event
        // would be sent twice.
        if (is_finished_)
            return {};
    }
    finish_stream();
    return {};
}

std::expected<void, InferenceTaskError> LlamaStreamParser::handle_line(std::string_view line)
{
    // Lines may end in "\r\n". A "\r" left in place would keep "[DONE]" from matching.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // Checked on whole lines, so a character split between two feed() calls is not mistaken for
    // bad text. It comes before the prefix test, so invalid bytes in a skipped line fail the
    // stream too.
    if (!common::text::is_valid_utf8(line))
        return std::unexpected(InferenceTaskError { "read stream: stream did not contain valid UTF-8", std::nullopt });
    if (!line.starts_with(DATA_PREFIX))
        return {};
    std::string_view const payload = line.substr(DATA_PREFIX.size());
    if (payload == "[DONE]") {
        finish_stream();
        return {};
    }
    auto chunk = read_chunk(payload);
    if (!chunk) {
        ZARN_LOG_DEBUG(log(), "llama stream: skipping unparseable SSE chunk: {}", chunk.error().to_string());
        return {};
    }
    return handle_chunk(*chunk);
}

std::expected<void, InferenceTaskError> LlamaStreamParser::handle_chunk(ChunkFields& chunk)
{
    // Tested first, so an error chunk sends no text and changes no counts. A null "error" is
    // treated as absent.
    if (chunk.error && !chunk.error->is_null())
        return std::unexpected(
            InferenceTaskError { "llama-server error: " + common::json::write(*chunk.error), std::nullopt });
    // A later usage replaces both counts, and one it lacks becomes 0 instead of keeping its
    // earlier value. A usage that is not an object changes nothing.
    if (chunk.usage && chunk.usage->is_object()) {
        has_usage_ = true;
        prompt_tokens_ = count_of(member(*chunk.usage, "prompt_tokens"));
        completion_tokens_ = count_of(member(*chunk.usage, "completion_tokens"));
    }
    // Answer text goes out before reasoning when a chunk has both, whatever their order in the
    // JSON. The strings are moved out, so the chunk cannot be used again.
    if (chunk.content)
        sink_(LlamaAnswerText { std::move(*chunk.content) });
    if (chunk.reasoning)
        sink_(LlamaReasoningText { std::move(*chunk.reasoning) });
    if (chunk.tool_calls && chunk.tool_calls->is_array()) {
        for (auto const& fragment : *chunk.tool_calls)
            if (fragment.is_object())
                add_tool_call_fragment(fragment);
    }
    return {};
}

void LlamaStreamParser::add_tool_call_fragment(Value const& fragment)
{
    // The first fragment of an index creates the call, even when it carries nothing else.
    // Arguments {"a" and then :1} under the same index end up as {"a":1}.
    auto& call = tool_calls_[tool_call_index(fragment)];
    if (auto const* id = non_empty_string(fragment, "id"))
        call.id = *id;
    Value const* function = member(fragment, "function");
    if (function == nullptr || !function->is_object())
        return;
    if (auto const* name = non_empty_string(*function, "name"))
        call.name = *name;
    // Arguments are appended, unlike id and name, where a later non-empty value replaces the
    // earlier one.
    if (Value const* arguments = member(*function, "arguments"); arguments != nullptr && arguments->is_string())
        call.arguments += arguments->get_ref<std::string const&>();
}

void LlamaStreamParser::finish_stream()
{
    // Set before the sink runs, so a sink that asks is_finished() sees true.
    is_finished_ = true;
    partial_line_.clear();
    // The map is ordered by index, so calls go out in ascending index order, not in order of
    // arrival.
    for (auto const& [index, call] : tool_calls_) {
        sink_(call);
        ++tool_calls_sent_;
    }
    tool_calls_.clear();
    // Without usage done_ keeps its default of two empty counts.
    if (has_usage_)
        done_ = LlamaDone { prompt_tokens_, completion_tokens_ };
    sink_(done_);
}

}
