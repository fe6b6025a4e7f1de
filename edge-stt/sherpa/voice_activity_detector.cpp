/*
 * Turns fed audio samples into finished speech segments by driving sherpa-onnx's C detector
 * through function pointers looked up at run time. `create` converts the settings, loads the
 * library and only then builds the detector, so the other methods can call `library()` without
 * checking the load again. Samples go in through `accept_waveform`, and callers drain the queue
 * with `front` then `pop`, calling `flush` first once the input has ended.
 */
#include "edge-stt/sherpa/voice_activity_detector.h"

#include "common/try.h"
#include "edge-stt/sherpa/c_string_field.h"
#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include <fmt/format.h>

#include <limits>

namespace zarn::stt::sherpa {

namespace {

// The returned struct points into `settings`; it is only valid while `settings` lives.
std::expected<SherpaOnnxVadModelConfig, std::string> to_c_config(SileroVadSettings const& settings)
{
    // Value-initialised, so every field not assigned below reaches the library as zero or null
    // instead of stack garbage.
    SherpaOnnxVadModelConfig config {};
    auto& silero = config.silero_vad;
    silero.model = TRY(c_string_field("model path", settings.model_path));
    silero.threshold = settings.threshold;
    silero.min_silence_duration = settings.min_silence_duration_s;
    silero.min_speech_duration = settings.min_speech_duration_s;
    silero.window_size = settings.window_size;
    silero.max_speech_duration = settings.max_speech_duration_s;
    config.sample_rate = settings.sample_rate_hz;
    config.num_threads = settings.num_threads;
    config.provider = TRY(c_string_field("provider", settings.provider));
    config.debug = settings.debug ? 1 : 0;
    return config;
}

}

// `unique_ptr` skips its deleter for a null pointer, so a moved-from detector never gets here.
void VoiceActivityDetectorDeleter::operator()(SherpaOnnxVoiceActivityDetector const* detector) const
{
    library().SherpaOnnxDestroyVoiceActivityDetector(detector);
}

std::expected<VoiceActivityDetector, std::string> VoiceActivityDetector::create(SileroVadSettings const& settings)
{
    // Converted before the library is loaded, so a bad string is reported without the cost of
    // loading. `config` borrows its strings from `settings`, which outlives the create call below.
    auto config = to_c_config(settings);
    if (!config)
        return std::unexpected(fmt::format("create voice activity detector: {}", config.error()));
    if (auto loaded = load_sherpa_onnx(); !loaded)
        return std::unexpected(fmt::format("create voice activity detector: {}", loaded.error()));
    std::unique_ptr<const SherpaOnnxVoiceActivityDetector, VoiceActivityDetectorDeleter> detector(
        library().SherpaOnnxCreateVoiceActivityDetector(&*config, settings.buffer_size_s));
    if (!detector)
        return std::unexpected(std::string("create voice activity detector: sherpa-onnx refused the configuration"));
    return VoiceActivityDetector(std::move(detector));
}

VoiceActivityDetector::VoiceActivityDetector(
    std::unique_ptr<const SherpaOnnxVoiceActivityDetector, VoiceActivityDetectorDeleter> detector)
    : detector_(std::move(detector))
{
}

std::expected<void, std::string> VoiceActivityDetector::accept_waveform(std::span<float const> samples)
{
    // Splitting a longer span would change where segments fall, so it is refused instead.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return std::unexpected(fmt::format("voice activity: {} samples exceed the library's limit of {}",
            samples.size(), std::numeric_limits<int32_t>::max()));
    if (samples.empty())
        return {};
    // The whole span goes over in one call and gets one speech decision: 1024 samples with a
    // 512-sample window are judged together, not as two halves. The size check above keeps the
    // cast from overflowing.
    library().SherpaOnnxVoiceActivityDetectorAcceptWaveform(
        detector_.get(), samples.data(), static_cast<int32_t>(samples.size()));
    return {};
}

bool VoiceActivityDetector::is_empty() const
{
    return library().SherpaOnnxVoiceActivityDetectorEmpty(detector_.get()) != 0;
}

std::optional<SpeechSegment> VoiceActivityDetector::front() const
{
    // `decltype` only names the deleter's type and creates no link-time reference; the function
    // actually called is the loaded pointer.
    std::unique_ptr<const SherpaOnnxSpeechSegment, decltype(&SherpaOnnxDestroySpeechSegment)> segment(
        library().SherpaOnnxVoiceActivityDetectorFront(detector_.get()), library().SherpaOnnxDestroySpeechSegment);
    if (!segment)
        return std::nullopt;
    SpeechSegment copy { .start_sample = segment->start, .samples = {} };
    // `n` counts floats, not bytes. The samples must be copied here because the library's segment
    // is destroyed on return.
    if (segment->samples != nullptr && segment->n > 0)
        copy.samples.assign(segment->samples, segment->samples + segment->n);
    return copy;
}

void VoiceActivityDetector::pop()
{
    // The library pops without looking, and popping an empty queue is undefined behaviour.
    if (!is_empty())
        library().SherpaOnnxVoiceActivityDetectorPop(detector_.get());
}

void VoiceActivityDetector::flush()
{
    library().SherpaOnnxVoiceActivityDetectorFlush(detector_.get());
}

void VoiceActivityDetector::reset()
{
    library().SherpaOnnxVoiceActivityDetectorReset(detector_.get());
}

}
