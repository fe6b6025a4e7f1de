/*
 * Wraps sherpa-onnx's streaming recognizer: settings become a C struct, the recognizer is created
 * from it, and streams created from that recognizer carry the audio. The usual cycle on a stream
 * is to add samples with `accept_waveform`, call `decode` while `is_ready` holds, and read
 * `result_json` whenever the text so far is wanted. After the last samples, `input_finished` is
 * called and the same decode loop drains what is left. Streams share ownership of the recognizer
 * handle, which decoding and reading results both need.
 */
#include "edge-stt/sherpa/online_recognizer.h"

#include "common/try.h"
#include "edge-stt/sherpa/c_string_field.h"
#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zarn::stt::sherpa {

namespace {

// The returned struct points into `settings`; it is only valid while `settings` lives.
std::expected<SherpaOnnxOnlineRecognizerConfig, std::string> to_c_config(OnlineRecognizerSettings const& settings)
{
    // Zeroed at the start, so options not assigned here reach the library as zero or null.
    SherpaOnnxOnlineRecognizerConfig config {};
    config.feat_config.sample_rate = settings.features.sample_rate_hz;
    config.feat_config.feature_dim = settings.features.feature_dim;

    auto& model = config.model_config;
    auto const& transducer = settings.transducer;
    // `TRY` returns from this function at the first string that fails, so the partly filled struct
    // never gets out.
    model.transducer.encoder = TRY(c_string_field("transducer encoder path", transducer.encoder_path));
    model.transducer.decoder = TRY(c_string_field("transducer decoder path", transducer.decoder_path));
    model.transducer.joiner = TRY(c_string_field("transducer joiner path", transducer.joiner_path));
    model.tokens = TRY(c_string_field("tokens path", settings.tokens_path));
    model.num_threads = settings.num_threads;
    model.provider = TRY(c_string_field("provider", settings.provider));
    model.debug = settings.debug ? 1 : 0;

    config.decoding_method = TRY(c_string_field("decoding method", settings.decoding_method));
    config.enable_endpoint = settings.enable_endpoint ? 1 : 0;
    return config;
}

}

// Only non-null streams get here, and those exist only once the library has been loaded, so
// `library()` can be used.
void OnlineStreamDeleter::operator()(SherpaOnnxOnlineStream const* stream) const
{
    library().SherpaOnnxDestroyOnlineStream(stream);
}

std::expected<OnlineRecognizer, std::string> OnlineRecognizer::create(OnlineRecognizerSettings const& settings)
{
    // Done before loading, so unusable strings are reported without touching the library. The
    // pointers inside stay valid for the creation call because `settings` belongs to the caller.
    auto config = to_c_config(settings);
    if (!config)
        return std::unexpected(fmt::format("create online recognizer: {}", config.error()));
    if (auto loaded = load_sherpa_onnx(); !loaded)
        return std::unexpected(fmt::format("create online recognizer: {}", loaded.error()));
    SherpaOnnxOnlineRecognizer const* raw = library().SherpaOnnxCreateOnlineRecognizer(&*config);
    // Must come before the `shared_ptr` is built, as a custom deleter in a `shared_ptr` is called
    // even on null.
    if (raw == nullptr)
        return std::unexpected(std::string("create online recognizer: sherpa-onnx refused the configuration"));
    // The library's destroy function travels with the pointer and runs once, when the recognizer
    // and all of its streams are gone.
    return OnlineRecognizer(
        std::shared_ptr<const SherpaOnnxOnlineRecognizer>(raw, library().SherpaOnnxDestroyOnlineRecognizer));
}

OnlineRecognizer::OnlineRecognizer(std::shared_ptr<const SherpaOnnxOnlineRecognizer> recognizer)
    : recognizer_(std::move(recognizer))
{
}

std::expected<OnlineStream, std::string> OnlineRecognizer::create_stream() const
{
    std::unique_ptr<const SherpaOnnxOnlineStream, OnlineStreamDeleter> stream(
        library().SherpaOnnxCreateOnlineStream(recognizer_.get()));
    if (!stream)
        return std::unexpected(std::string("create online stream: sherpa-onnx returned none"));
    // Passes a copy of the shared pointer, so this recognizer keeps its handle and can go on
    // creating streams.
    return OnlineStream(recognizer_, std::move(stream));
}

OnlineStream::OnlineStream(std::shared_ptr<const SherpaOnnxOnlineRecognizer> recognizer,
    std::unique_ptr<const SherpaOnnxOnlineStream, OnlineStreamDeleter> stream)
    : recognizer_(std::move(recognizer))
    , stream_(std::move(stream))
{
}

std::expected<void, std::string> OnlineStream::set_option(std::string const& key, std::string const& value)
{
    auto fail = [](std::string const& reason) { return std::unexpected(fmt::format("set stream option: {}", reason)); };
    // The key is checked before the value because the value's error message quotes it. Both go to
    // the library as C strings, which end at the first NUL: a key of "lang", NUL, "x" would
    // silently arrive as "lang". An empty value is allowed, an empty key is not.
    if (key.empty() || key.find('\0') != std::string::npos)
        return fail("the key is empty or holds a NUL character");
    if (value.find('\0') != std::string::npos)
        return fail(fmt::format("the value of '{}' holds a NUL character", key));
    library().SherpaOnnxOnlineStreamSetOption(stream_.get(), key.c_str(), value.c_str());
    return {};
}

void OnlineStream::accept_waveform(int32_t sample_rate_hz, std::span<float const> samples)
{
    // The library counts samples in 32 bits; a longer span goes in as consecutive chunks,
    // which a stream accepts exactly like one call.
    constexpr size_t max_chunk = std::numeric_limits<int32_t>::max();
    // An empty span makes no library call at all. For 4294967296 samples the loop passes
    // 2147483647, again 2147483647, and then the last 2.
    while (!samples.empty()) {
        const size_t chunk = std::min(samples.size(), max_chunk);
        // The cast keeps the value because `chunk` is at most the `int32_t` maximum.
        library().SherpaOnnxOnlineStreamAcceptWaveform(
            stream_.get(), sample_rate_hz, samples.data(), static_cast<int32_t>(chunk));
        samples = samples.subspan(chunk);
    }
}

// Marks the end of the audio, so it belongs after the last `accept_waveform`. Steps may still be
// pending afterwards; keep decoding while `is_ready` is true before taking the final result.
void OnlineStream::input_finished()
{
    library().SherpaOnnxOnlineStreamInputFinished(stream_.get());
}

bool OnlineStream::is_ready() const
{
    return library().SherpaOnnxIsOnlineStreamReady(recognizer_.get(), stream_.get()) != 0;
}

// Runs one step, not everything buffered, so it is meant to be called in a loop. Check `is_ready`
// before each call, since a step needs enough buffered audio.
void OnlineStream::decode()
{
    library().SherpaOnnxDecodeOnlineStream(recognizer_.get(), stream_.get());
}

// Does not advance decoding, so it can be called between steps for partial text as well as at the
// end. Unlike the offline version, the library call needs the recognizer along with the stream.
std::expected<std::string, std::string> OnlineStream::result_json() const
{
    std::unique_ptr<char const, decltype(&SherpaOnnxDestroyOnlineStreamResultJson)> json(
        library().SherpaOnnxGetOnlineStreamResultAsJson(recognizer_.get(), stream_.get()),
        library().SherpaOnnxDestroyOnlineStreamResultJson);
    if (!json)
        return std::unexpected(std::string("online result: sherpa-onnx returned no text"));
    // Copied while `json` still owns the library's buffer, which is freed as the function returns.
    return std::string(json.get());
}

}
