/*
 * Adapts the sherpa-onnx recognizers to the engine interface and turns their JSON output into a
 * `RecognitionResult`. Each call opens a fresh stream, feeds it one chunk, decodes it and passes
 * the result text to `parse_recognition_result`, so no stream state carries over from chunk to
 * chunk. Offline and streaming recognizers differ in how they are fed and in which members their
 * result must have, hence the flag handed to the parser. Parsing is all or nothing: one bad token
 * or number fails the whole result.
 */
#include "edge-stt/pipeline/recognition_engine.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/object_reader.h"

#include <fmt/format.h>

namespace zarn::stt {

namespace {

namespace json = common::json;

// Told to the library with the samples; it must equal the rate the pipeline resamples to.
constexpr std::int32_t recognizer_rate_hz = 16000;
constexpr std::string_view no_result = "no recognition result";

std::expected<std::vector<float>, std::string> read_floats(json::Value const* value)
{
    std::vector<float> numbers;
    // Absent and null both mean that no list was given, which is an empty list and no error; any
    // other value that is not an array fails.
    if (value == nullptr || value->is_null())
        return numbers;
    if (!value->is_array())
        return std::unexpected(std::string(no_result));
    for (auto const& element : *value) {
        auto number = json::read_as<float>(element);
        if (!number)
            return std::unexpected(std::string(no_result));
        numbers.push_back(*number);
    }
    return numbers;
}

class SherpaEngine final : public RecognitionEngine {
public:
    explicit SherpaEngine(Recognizer recognizer)
        : recognizer_(std::move(recognizer))
    {
    }

    std::expected<RecognitionResult, std::string> recognize(std::span<float const> samples) override
    {
        if (recognizer_.handle == nullptr)
            return std::unexpected(std::string(no_result));
        // A handle that is not offline must hold a streaming recognizer.
        if (auto const* offline = recognizer_.handle->offline())
            return recognize_offline(*offline, samples);
        return recognize_online(*recognizer_.handle->online(), samples);
    }

private:
    std::expected<RecognitionResult, std::string> recognize_offline(
        sherpa::OfflineRecognizer const& recognizer, std::span<float const> samples)
    {
        auto stream = recognizer.create_stream();
        if (!stream)
            return std::unexpected(fmt::format("recognize: {}", stream.error()));
        auto accepted = stream->accept_waveform(recognizer_rate_hz, samples);
        if (!accepted)
            return std::unexpected(fmt::format("recognize: {}", accepted.error()));
        stream->decode();
        auto text = stream->result_json();
        if (!text)
            return std::unexpected(std::string(no_result));
        return parse_recognition_result(*text, false);
    }

    std::expected<RecognitionResult, std::string> recognize_online(
        sherpa::OnlineRecognizer const& recognizer, std::span<float const> samples)
    {
        auto stream = recognizer.create_stream();
        if (!stream)
            return std::unexpected(fmt::format("recognize: {}", stream.error()));
        // The option belongs to the stream, so it is set anew for each chunk, before any audio
        // goes in.
        auto option = stream->set_option("language", recognizer_.language);
        if (!option)
            return std::unexpected(fmt::format("recognize: {}", option.error()));
        stream->accept_waveform(recognizer_rate_hz, samples);
        // The silence has to go in before `input_finished`, which ends the input. Without it the
        // last words could stay in the model's look-ahead.
        std::vector<float> const tail(streaming_tail_samples, 0.0f);
        stream->accept_waveform(recognizer_rate_hz, tail);
        stream->input_finished();
        // One `decode` handles only part of the buffered audio, so it repeats until too little is
        // left for another step.
        while (stream->is_ready())
            stream->decode();
        auto text = stream->result_json();
        if (!text)
            return std::unexpected(std::string(no_result));
        return parse_recognition_result(*text, true);
    }

    Recognizer recognizer_;
};

}

std::unique_ptr<RecognitionEngine> sherpa_recognition_engine(Recognizer recognizer)
{
    return std::make_unique<SherpaEngine>(std::move(recognizer));
}

std::expected<RecognitionResult, std::string> parse_recognition_result(std::string_view text, bool is_streaming)
{
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        return std::unexpected(std::string(no_result));
    auto const& object = *parsed;
    // The pointer refers into `parsed`, which must outlive its uses; null means the member is
    // absent.
    auto member = [&](std::string_view name) -> json::Value const* {
        auto found = object.find(std::string(name));
        return found == object.end() ? nullptr : &*found;
    };
    auto const* text_member = member("text");
    auto const* tokens_member = member("tokens");
    if (text_member == nullptr || !text_member->is_string() || tokens_member == nullptr || !tokens_member->is_array())
        return std::unexpected(std::string(no_result));
    // Only the presence of "is_final" is tested; its value is not read.
    if (is_streaming && member("is_final") == nullptr)
        return std::unexpected(std::string(no_result));

    RecognitionResult result;
    result.text = text_member->get<std::string>();
    for (auto const& token : *tokens_member) {
        if (!token.is_string())
            return std::unexpected(std::string(no_result));
        result.tokens.push_back(token.get<std::string>());
    }
    // The length is not compared with the tokens, so readers must allow for fewer times than
    // tokens, or none.
    auto timestamps = read_floats(member("timestamps"));
    if (!timestamps)
        return std::unexpected(std::move(timestamps).error());
    result.timestamps = std::move(*timestamps);
    // A streaming result keeps `durations` empty, even if the text has such a member.
    if (!is_streaming) {
        auto durations = read_floats(member("durations"));
        if (!durations)
            return std::unexpected(std::move(durations).error());
        result.durations = std::move(*durations);
    }
    return result;
}

}
