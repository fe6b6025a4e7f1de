/*
 * Checks struct layouts and wrapper settings by comparing what sherpa-onnx prints with what was
 * put in. In the first half a table of fields drives both sides: fill writes the values into a
 * config, expected_line writes the same values into the print template, and typed tests repeat
 * this for four case structs that share one static interface. In the second half
 * printed_by_wrapper calls a wrapper's create and the tests look for fragments of the printed
 * line. Both halves go through capture_stderr, which redirects a descriptor shared by the whole
 * process, and the strings a config points at must live until Create returns.
 */
#include "edge-stt/sherpa/sherpa_onnx_abi.h"

#include "edge-stt/sherpa/offline_recognizer.h"
#include "edge-stt/sherpa/offline_speaker_diarization.h"
#include "edge-stt/sherpa/online_recognizer.h"
#include "edge-stt/sherpa/sherpa_onnx_library.h"
#include "edge-stt/sherpa/voice_activity_detector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// Proves that our declarations of sherpa-onnx's config structs put every value where the
// library reads it. With the debug switch on, each Create prints the config it parsed to
// stderr before it checks any file, then fails on the nonexistent model paths used here. Every
// field gets a distinctive value (a string naming its own path, a unique number), and the
// whole printed line must equal the library's print template filled with those values: a
// field declared at the wrong offset shows up as a value in the wrong place or a default.
// On/off fields print only True/False, so each one is also cleared alone.
//
// The second half checks the same way that the wrappers copy our settings into the right
// fields, and that a refused configuration comes back as an error value.

namespace {

using namespace zarn::stt::sherpa;

// The library's functions for the cases that call them directly; a failed load fails the case.
Library const* loaded_library()
{
    // ADD_FAILURE marks the test as failed but does not leave it, so callers have to handle the
    // null pointer. The loader's own error text goes into the report, which tells a library that
    // cannot be loaded from a layout mismatch.
    if (auto loaded = load_sherpa_onnx(); !loaded) {
        ADD_FAILURE() << loaded.error();
        return nullptr;
    }
    return &library();
}

// Runs `action` with file descriptor 2 redirected to a temporary file; returns what was written.
template <typename Action>
std::string capture_stderr(Action&& action)
{
    // Text already buffered in stderr belongs to the time before the capture; without this flush
    // it would end up in the temporary file.
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    // A second descriptor for the original stderr, kept so that it can be put back after the
    // action. The redirection works on the descriptor rather than on the FILE object, so it also
    // catches output that does not pass through this program's stderr stream.
    int const saved = ::dup(2);
    if (sink == nullptr || saved < 0 || ::dup2(::fileno(sink), 2) < 0) {
        ADD_FAILURE() << "cannot redirect stderr";
        // The action runs even when nothing can be captured, because callers set their result
        // variables inside it. The empty return value then reads as "nothing printed", beside the
        // failure already recorded.
        action();
        return {};
    }
    action();
    // Must come before descriptor 2 is restored: output still sitting in the stream's buffer would
    // otherwise go to the real stderr and be missing from the capture.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    std::string text;
    // Descriptor 2 was a duplicate of the sink's, and duplicates share one file position, which
    // now stands at the end of the captured text. Reading has to start from the beginning.
    std::rewind(sink);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;)
        text.append(buffer, n);
    std::fclose(sink);
    return text;
}

// The printed config: from "<name>(" to the end of its line, without the source-location
// prefix, which is specific to the build.
std::string printed_config(std::string const& captured, std::string_view name)
{
    // The opening parenthesis makes this match a printed struct and not a bare mention of the
    // name. The first match is the outermost struct: "VadModelConfig(" also occurs inside
    // "SileroVadModelConfig(", but that comes later in the same line.
    const size_t start = captured.find(std::string(name) + "(");
    if (start == std::string::npos)
        return {};
    // The config is printed as a single line, so error messages that follow it are cut off here.
    // If the capture ends without a newline, the rest of the text is taken.
    const size_t end = captured.find('\n', start);
    return captured.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Equality of two long lines, reported as the first place where they differ.
void expect_same_line(std::string const& printed, std::string const& expected)
{
    if (printed == expected)
        return;
    // Stops at the first differing character, or at the end of the shorter line when one is a
    // prefix of the other. Either way the index is at most the length of both strings, which the
    // substr calls below rely on.
    size_t at = 0;
    while (at < printed.size() && at < expected.size() && printed[at] == expected[at])
        ++at;
    // Shows up to 60 characters before the difference and 100 from it on. With a difference at 500
    // the excerpt covers 440 to 599; with one at 20 it starts at 0.
    const size_t from = at < 60 ? 0 : at - 60;
    ADD_FAILURE() << "printed config differs from the template at character " << at << "\n  printed:  …"
                  << printed.substr(from, 160) << "\n  expected: …" << expected.substr(from, 160);
}

// Decides how expected_line treats a row: which placeholder it looks for and what it puts there.
// Flag and Debug print alike but are kept apart because a cleared Debug switch leaves no line to
// compare, so EachOnOffFieldIsItsOwn can clear Flag rows only.
enum class Kind {
    Text,   // prints as "/nx/<path>"
    Number, // prints as `printed`
    Flag,   // prints True or False
    Debug,  // prints True; when off, nothing is printed at all
    Hidden, // not printed (checked elsewhere or never read)
};

// One row of a case's table: how to write the field and how the library should show it. Keeping
// both in one row means that fill and expected_line cannot disagree about a value.
template <typename Config>
struct Field {
    std::string_view path;
    // A plain function pointer, which the capture-free lambdas of the macros convert to. The
    // signature is the same for all kinds: text rows ignore `flag`, number rows ignore both
    // arguments, and on/off rows ignore `text`.
    void (*set)(Config& config, char const* text, int32_t flag);
    Kind kind;
    // Used by Number rows alone; text and on/off rows derive their printed form from the path and
    // the cleared field.
    std::string_view printed;
};

// The member path is used twice, as the assignment target and, turned into a string, as the row's
// name, so the name cannot drift from the field it stands for. The pointer is stored as given and
// the text is not copied, so the caller has to keep the string alive.
#define TEXT(path)                                                                           \
    {                                                                                        \
#path, [](Config & c, char const* text, int32_t) { c.path = text; }, Kind::Text, { } \
    }
// The field is still written, so its value would show if it landed on a printed neighbour, but the
// template has no placeholder for it.
#define HIDDEN_TEXT(path)                                                                      \
    {                                                                                          \
#path, [](Config & c, char const* text, int32_t) { c.path = text; }, Kind::Hidden, { } \
    }
// The expected text is the value's spelling in the source, so it must be written just as the
// library prints it: 2.25, not 2.250 or 2.25f. The fractions used in the tables, such as 0.375 and
// 2.25, are exact in binary, so storing them in a float does not change them.
#define NUMBER(path, value)                                                                   \
    {                                                                                         \
#path, [](Config & c, char const*, int32_t) { c.path = value; }, Kind::Number, #value \
    }
#define HIDDEN_NUMBER(path, value)                                                         \
    {                                                                                      \
#path, [](Config & c, char const*, int32_t) { c.path = value; }, Kind::Hidden, { } \
    }
#define FLAG(path)                                                                           \
    {                                                                                        \
#path, [](Config & c, char const*, int32_t flag) { c.path = flag; }, Kind::Flag, { } \
    }
// For a switch that alone turns the print on. Where two switches do so, as in DiarizationCase, the
// rows use FLAG, since one can be off while the other still produces the line.
#define DEBUG(path)                                                                           \
    {                                                                                         \
#path, [](Config & c, char const*, int32_t flag) { c.path = flag; }, Kind::Debug, { } \
    }

// A config together with the memory behind its pointers. Do not copy one and drop the source: the
// copied config would still point into the source's strings.
template <typename Config>
struct FilledConfig {
    // Value-initialised, so a field without a row stays null or 0 instead of holding a random
    // value.
    Config config {};
    // A deque because adding at the end leaves existing elements where they are. A vector would
    // move its strings when it grows, and short ones such as "/nx/provider" may keep their
    // characters inside the object, so pointers taken earlier would dangle.
    std::deque<std::string> texts; // the strings the config points at
};

// Sets every field; `cleared` names an on/off field to leave at 0.
template <typename Config>
void fill(FilledConfig<Config>& filled, std::vector<Field<Config>> const& fields, std::string_view cleared = {})
{
    for (auto const& field : fields) {
        // Made for number and flag rows too, whose setters ignore it; this keeps the loop free of
        // a switch over the kinds. The path in the text is what identifies a misplaced string in a
        // failure message.
        std::string const& text = filled.texts.emplace_back("/nx/" + std::string(field.path));
        // The default `cleared` is empty and equals no field's path, so every on/off field is then
        // set to 1.
        field.set(filled.config, text.c_str(), field.path == cleared ? 0 : 1);
    }
}

// Insists that the placeholder occurs exactly once, so a row without a place in the template, or a
// placeholder pasted twice, is reported as such and not as a layout error. The braces are part of
// the search text: "{rule_fsts}" does not match inside "{hr.rule_fsts}".
void replace_once(std::string& line, std::string const& placeholder, std::string_view value)
{
    const size_t at = line.find(placeholder);
    if (at == std::string::npos) {
        ADD_FAILURE() << "the template has no " << placeholder;
        return;
    }
    line.replace(at, placeholder.size(), value);
    // The inserted values contain no braces, so a match found now can only be a second copy in the
    // template.
    if (line.find(placeholder) != std::string::npos)
        ADD_FAILURE() << "the template has " << placeholder << " more than once";
}

// The print template filled with the values `fill` writes.
template <typename Config>
std::string expected_line(
    std::string_view line_template, std::vector<Field<Config>> const& fields, std::string_view cleared = {})
{
    std::string line(line_template);
    for (auto const& field : fields) {
        const std::string path(field.path);
        switch (field.kind) {
        case Kind::Text:
            replace_once(line, "{" + path + "}", "/nx/" + path);
            break;
        case Kind::Number:
            replace_once(line, "{" + path + "}", field.printed);
            break;
        case Kind::Flag:
        case Kind::Debug:
            // Debug rows share this branch but read True in each comparison made here, since the
            // callers clear Flag rows only. For canary.use_pnc the placeholder becomes False when
            // that path is the cleared one and True otherwise.
            replace_once(line, "{" + path + " → True|False}", field.path == cleared ? "False" : "True");
            break;
        case Kind::Hidden:
            break;
        }
    }
    // The opposite check to replace_once: a brace that is left means the template has a
    // placeholder for which fields() has no row, so the field would never have been written.
    EXPECT_EQ(line.find('{'), std::string::npos) << "a printed field has no row: " << line;
    return line;
}

// ---- The four configs: their fields, print templates and Create calls ----------------------

struct OfflineRecognizerCase {
    using Config = SherpaOnnxOfflineRecognizerConfig;
    static constexpr std::string_view name = "OfflineRecognizerConfig";
    // Adjacent raw literals join into one line, and each piece ends at its first closing
    // parenthesis followed by a quote. Placeholders name our struct's member path, not the
    // library's label: encoder_filename takes model_config.transducer.encoder. Values written out,
    // such as low_freq=20 or dither=0, have no row and must be printed just so. Odd spacing and
    // trailing commas belong to the library's output and are compared character by character, so
    // do not tidy them.
    static constexpr std::string_view line_template
        = R"(OfflineRecognizerConfig(feat_config=FeatureExtractorConfig(sampling_rate={feat_config.sample_rate}, )"
          R"(feature_dim={feat_config.feature_dim}, low_freq=20, high_freq=-400, dither=0, )"
          R"(normalize_samples=True, snip_edges=False), )"
          R"(model_config=OfflineModelConfig(transducer=OfflineTransducerModelConfig(encoder_filename="{model_config.transducer.encoder}", )"
          R"(decoder_filename="{model_config.transducer.decoder}", )"
          R"(joiner_filename="{model_config.transducer.joiner}"), )"
          R"(paraformer=OfflineParaformerModelConfig(model="{model_config.paraformer.model}"), )"
          R"(nemo_ctc=OfflineNemoEncDecCtcModelConfig(model="{model_config.nemo_ctc.model}"), )"
          R"(whisper=OfflineWhisperModelConfig(encoder="{model_config.whisper.encoder}", )"
          R"(decoder="{model_config.whisper.decoder}", language="{model_config.whisper.language}", )"
          R"(task="{model_config.whisper.task}", tail_paddings={model_config.whisper.tail_paddings}, )"
          R"(enable_token_timestamps={model_config.whisper.enable_token_timestamps → True|False}, )"
          R"(enable_segment_timestamps={model_config.whisper.enable_segment_timestamps → True|False}, )"
          R"(), )"
          R"(fire_red_asr=OfflineFireRedAsrModelConfig(encoder="{model_config.fire_red_asr.encoder}", )"
          R"(decoder="{model_config.fire_red_asr.decoder}"), )"
          R"(tdnn=OfflineTdnnModelConfig(model="{model_config.tdnn.model}"), )"
          R"(zipformer_ctc=OfflineZipformerCtcModelConfig(model="{model_config.zipformer_ctc.model}"), )"
          R"(wenet_ctc=OfflineWenetCtcModelConfig(model="{model_config.wenet_ctc.model}"), )"
          R"(sense_voice=OfflineSenseVoiceModelConfig(model="{model_config.sense_voice.model}", )"
          R"(language="{model_config.sense_voice.language}", )"
          R"(use_itn={model_config.sense_voice.use_itn → True|False}), )"
          R"(moonshine=OfflineMoonshineModelConfig(preprocessor="{model_config.moonshine.preprocessor}", )"
          R"(encoder="{model_config.moonshine.encoder}", )"
          R"(uncached_decoder="{model_config.moonshine.uncached_decoder}", )"
          R"(cached_decoder="{model_config.moonshine.cached_decoder}", )"
          R"(merged_decoder="{model_config.moonshine.merged_decoder}", decoder="", ), )"
          R"(dolphin=OfflineDolphinModelConfig(model="{model_config.dolphin.model}"), )"
          R"(canary=OfflineCanaryModelConfig(encoder="{model_config.canary.encoder}", )"
          R"(decoder="{model_config.canary.decoder}", src_lang="{model_config.canary.src_lang}", )"
          R"(tgt_lang="{model_config.canary.tgt_lang}", )"
          R"(use_pnc={model_config.canary.use_pnc → True|False}), )"
          R"(cohere_transcribe=OfflineCohereTranscribeModelConfig(encoder="{model_config.cohere_transcribe.encoder}", )"
          R"(decoder="{model_config.cohere_transcribe.decoder}", )"
          R"(language="{model_config.cohere_transcribe.language}", )"
          R"(use_punct={model_config.cohere_transcribe.use_punct → True|False}, )"
          R"(use_itn={model_config.cohere_transcribe.use_itn → True|False}), )"
          R"(omnilingual=OfflineOmnilingualAsrCtcModelConfig(model="{model_config.omnilingual.model}"), )"
          R"(funasr_nano=OfflineFunASRNanoModelConfig(encoder_adaptor="{model_config.funasr_nano.encoder_adaptor}", )"
          R"(llm="{model_config.funasr_nano.llm}", embedding="{model_config.funasr_nano.embedding}", )"
          R"(tokenizer="{model_config.funasr_nano.tokenizer}", )"
          R"(system_prompt="{model_config.funasr_nano.system_prompt}", )"
          R"(user_prompt="{model_config.funasr_nano.user_prompt}", )"
          R"(max_new_tokens={model_config.funasr_nano.max_new_tokens}, )"
          R"(temperature={model_config.funasr_nano.temperature}, )"
          R"(top_p={model_config.funasr_nano.top_p}, seed={model_config.funasr_nano.seed}, )"
          R"(language="{model_config.funasr_nano.language}", )"
          R"(itn={model_config.funasr_nano.itn → True|False}, )"
          R"(hotwords="{model_config.funasr_nano.hotwords}"), )"
          R"(medasr=OfflineMedAsrCtcModelConfig(model="{model_config.medasr.model}"), )"
          R"(fire_red_asr_ctc=OfflineFireRedAsrCtcModelConfig(model="{model_config.fire_red_asr_ctc.model}"), )"
          R"(qwen3_asr=OfflineQwen3ASRModelConfig(conv_frontend="{model_config.qwen3_asr.conv_frontend}", )"
          R"(encoder="{model_config.qwen3_asr.encoder}", decoder="{model_config.qwen3_asr.decoder}", )"
          R"(tokenizer="{model_config.qwen3_asr.tokenizer}", )"
          R"(hotwords="{model_config.qwen3_asr.hotwords}", )"
          R"(max_total_len={model_config.qwen3_asr.max_total_len}, )"
          R"(max_new_tokens={model_config.qwen3_asr.max_new_tokens}, )"
          R"(temperature={model_config.qwen3_asr.temperature}, top_p={model_config.qwen3_asr.top_p}, )"
          R"(seed={model_config.qwen3_asr.seed}), telespeech_ctc="{model_config.telespeech_ctc}", )"
          R"(tokens="{model_config.tokens}", num_threads={model_config.num_threads}, )"
          R"(debug={model_config.debug → True|False}, provider="{model_config.provider}", )"
          R"(model_type="{model_config.model_type}", modeling_unit="{model_config.modeling_unit}", )"
          R"(bpe_vocab="{model_config.bpe_vocab}"), )"
          R"(lm_config=OfflineLMConfig(model="{lm_config.model}", scale={lm_config.scale}, )"
          R"(lodr_scale=0.01, lodr_fst="", lodr_backoff_id=-1), )"
          R"(ctc_fst_decoder_config=OfflineCtcFstDecoderConfig(graph="", max_active=3000), )"
          R"(decoding_method="{decoding_method}", max_active_paths={max_active_paths}, )"
          R"(hotwords_file="{hotwords_file}", hotwords_score={hotwords_score}, )"
          R"(blank_penalty={blank_penalty}, rule_fsts="{rule_fsts}", rule_fars="{rule_fars}", )"
          R"(hr=HomophoneReplacerConfig(lexicon="{hr.lexicon}", rule_fsts="{hr.rule_fsts}")))";

    // Rows may stand in any order, since each finds its placeholder by path. What matters is that
    // numbers do not repeat: they run from 1001 to 1010, and the fractions differ too, so two
    // exchanged fields cannot print the same line. hr.dict_dir is written but does not appear in
    // the printed line.
    static std::vector<Field<Config>> fields()
    {
        return {
            NUMBER(feat_config.sample_rate, 1001),
            NUMBER(feat_config.feature_dim, 1002),
            TEXT(model_config.transducer.encoder),
            TEXT(model_config.transducer.decoder),
            TEXT(model_config.transducer.joiner),
            TEXT(model_config.paraformer.model),
            TEXT(model_config.nemo_ctc.model),
            TEXT(model_config.whisper.encoder),
            TEXT(model_config.whisper.decoder),
            TEXT(model_config.whisper.language),
            TEXT(model_config.whisper.task),
            NUMBER(model_config.whisper.tail_paddings, 1003),
            FLAG(model_config.whisper.enable_token_timestamps),
            FLAG(model_config.whisper.enable_segment_timestamps),
            TEXT(model_config.tdnn.model),
            TEXT(model_config.tokens),
            NUMBER(model_config.num_threads, 1004),
            DEBUG(model_config.debug),
            TEXT(model_config.provider),
            TEXT(model_config.model_type),
            TEXT(model_config.modeling_unit),
            TEXT(model_config.bpe_vocab),
            TEXT(model_config.telespeech_ctc),
            TEXT(model_config.sense_voice.model),
            TEXT(model_config.sense_voice.language),
            FLAG(model_config.sense_voice.use_itn),
            TEXT(model_config.moonshine.preprocessor),
            TEXT(model_config.moonshine.encoder),
            TEXT(model_config.moonshine.uncached_decoder),
            TEXT(model_config.moonshine.cached_decoder),
            TEXT(model_config.moonshine.merged_decoder),
            TEXT(model_config.fire_red_asr.encoder),
            TEXT(model_config.fire_red_asr.decoder),
            TEXT(model_config.dolphin.model),
            TEXT(model_config.zipformer_ctc.model),
            TEXT(model_config.canary.encoder),
            TEXT(model_config.canary.decoder),
            TEXT(model_config.canary.src_lang),
            TEXT(model_config.canary.tgt_lang),
            FLAG(model_config.canary.use_pnc),
            TEXT(model_config.wenet_ctc.model),
            TEXT(model_config.omnilingual.model),
            TEXT(model_config.medasr.model),
            TEXT(model_config.funasr_nano.encoder_adaptor),
            TEXT(model_config.funasr_nano.llm),
            TEXT(model_config.funasr_nano.embedding),
            TEXT(model_config.funasr_nano.tokenizer),
            TEXT(model_config.funasr_nano.system_prompt),
            TEXT(model_config.funasr_nano.user_prompt),
            NUMBER(model_config.funasr_nano.max_new_tokens, 1005),
            NUMBER(model_config.funasr_nano.temperature, 2.25),
            NUMBER(model_config.funasr_nano.top_p, 0.375),
            NUMBER(model_config.funasr_nano.seed, 1006),
            TEXT(model_config.funasr_nano.language),
            FLAG(model_config.funasr_nano.itn),
            TEXT(model_config.funasr_nano.hotwords),
            TEXT(model_config.fire_red_asr_ctc.model),
            TEXT(model_config.qwen3_asr.conv_frontend),
            TEXT(model_config.qwen3_asr.encoder),
            TEXT(model_config.qwen3_asr.decoder),
            TEXT(model_config.qwen3_asr.tokenizer),
            NUMBER(model_config.qwen3_asr.max_total_len, 1007),
            NUMBER(model_config.qwen3_asr.max_new_tokens, 1008),
            NUMBER(model_config.qwen3_asr.temperature, 3.25),
            NUMBER(model_config.qwen3_asr.top_p, 0.625),
            NUMBER(model_config.qwen3_asr.seed, 1009),
            TEXT(model_config.qwen3_asr.hotwords),
            TEXT(model_config.cohere_transcribe.encoder),
            TEXT(model_config.cohere_transcribe.decoder),
            TEXT(model_config.cohere_transcribe.language),
            FLAG(model_config.cohere_transcribe.use_punct),
            FLAG(model_config.cohere_transcribe.use_itn),
            TEXT(lm_config.model),
            NUMBER(lm_config.scale, 4.25),
            TEXT(decoding_method),
            NUMBER(max_active_paths, 1010),
            TEXT(hotwords_file),
            NUMBER(hotwords_score, 5.25),
            TEXT(rule_fsts),
            TEXT(rule_fars),
            NUMBER(blank_penalty, 6.25),
            HIDDEN_TEXT(hr.dict_dir),
            TEXT(hr.lexicon),
            TEXT(hr.rule_fsts),
        };
    }

    static bool create(Config const& config)
    {
        Library const* sherpa = loaded_library();
        // False is what callers expect from a failed Create, so a library that did not load adds
        // no misleading "must fail" message; loaded_library has already recorded the cause.
        if (sherpa == nullptr)
            return false;
        SherpaOnnxOfflineRecognizer const* recognizer = sherpa->SherpaOnnxCreateOfflineRecognizer(&config);
        // Runs before the result is judged, so a recognizer that was created against expectation
        // is released as well.
        sherpa->SherpaOnnxDestroyOfflineRecognizer(recognizer);
        return recognizer != nullptr;
    }
};

struct OnlineRecognizerCase {
    using Config = SherpaOnnxOnlineRecognizerConfig;
    static constexpr std::string_view name = "OnlineRecognizerConfig";
    // The printed nesting differs from our struct in places: model_config.provider appears inside
    // provider_config, and the three flat rule fields inside endpoint_config. The placeholder
    // follows our member path and its position follows the library. The literal parts, such as the
    // whole trt_config block, warm_up=0 and reset_encoder=False, have no row here.
    static constexpr std::string_view line_template
        = R"(OnlineRecognizerConfig(feat_config=FeatureExtractorConfig(sampling_rate={feat_config.sample_rate}, )"
          R"(feature_dim={feat_config.feature_dim}, low_freq=20, high_freq=-400, dither=0, )"
          R"(normalize_samples=True, snip_edges=False), )"
          R"(model_config=OnlineModelConfig(transducer=OnlineTransducerModelConfig(encoder="{model_config.transducer.encoder}", )"
          R"(decoder="{model_config.transducer.decoder}", )"
          R"(joiner="{model_config.transducer.joiner}"), )"
          R"(paraformer=OnlineParaformerModelConfig(encoder="{model_config.paraformer.encoder}", )"
          R"(decoder="{model_config.paraformer.decoder}"), )"
          R"(wenet_ctc=OnlineWenetCtcModelConfig(model="", chunk_size=16, num_left_chunks=4), )"
          R"(zipformer2_ctc=OnlineZipformer2CtcModelConfig(model="{model_config.zipformer2_ctc.model}"), )"
          R"(nemo_ctc=OnlineNeMoCtcModelConfig(model="{model_config.nemo_ctc.model}"), )"
          R"(t_one_ctc=OnlineToneCtcModelConfig(model="{model_config.t_one_ctc.model}"), )"
          R"(provider_config=ProviderConfig(device=0, provider="{model_config.provider}", )"
          R"(cuda_config=CudaConfig(cudnn_conv_algo_search=1), )"
          R"(trt_config=TensorrtConfig(trt_max_workspace_size=2147483647, )"
          R"(trt_max_partition_iterations=10, trt_min_subgraph_size=5, trt_fp16_enable="True", )"
          R"(trt_detailed_build_log="False", trt_engine_cache_enable="True", )"
          R"(trt_engine_cache_path=".", trt_timing_cache_enable="True", )"
          R"(trt_timing_cache_path=".",trt_dump_subgraphs="False" )), )"
          R"(tokens="{model_config.tokens}", num_threads={model_config.num_threads}, warm_up=0, )"
          R"(debug={model_config.debug → True|False}, model_type="{model_config.model_type}", )"
          R"(modeling_unit="{model_config.modeling_unit}", bpe_vocab="{model_config.bpe_vocab}"), )"
          R"(lm_config=OnlineLMConfig(model="", scale=0.5, lodr_scale=0.01, lodr_fst="", )"
          R"(lodr_backoff_id=-1, shallow_fusion=True), )"
          R"(endpoint_config=EndpointConfig(rule1=EndpointRule(must_contain_nonsilence=False, )"
          R"(min_trailing_silence={rule1_min_trailing_silence}, min_utterance_length=0), )"
          R"(rule2=EndpointRule(must_contain_nonsilence=True, )"
          R"(min_trailing_silence={rule2_min_trailing_silence}, min_utterance_length=0), )"
          R"(rule3=EndpointRule(must_contain_nonsilence=False, min_trailing_silence=0, )"
          R"(min_utterance_length={rule3_min_utterance_length})), )"
          R"(ctc_fst_decoder_config=OnlineCtcFstDecoderConfig(graph="{ctc_fst_decoder_config.graph}", )"
          R"(max_active={ctc_fst_decoder_config.max_active}), )"
          R"(enable_endpoint={enable_endpoint → True|False}, max_active_paths={max_active_paths}, )"
          R"(hotwords_score={hotwords_score}, hotwords_file="{hotwords_file}", )"
          R"(decoding_method="{decoding_method}", blank_penalty={blank_penalty}, )"
          R"(temperature_scale=2, rule_fsts="{rule_fsts}", rule_fars="{rule_fars}", )"
          R"(reset_encoder=False, hr=HomophoneReplacerConfig(lexicon="{hr.lexicon}", )"
          R"(rule_fsts="{hr.rule_fsts}")))";

    // The tokens buffer gets a text but size 0, which keeps the library on the tokens file path;
    // TokensBufferSizeIsRead covers the other size. enable_endpoint is the one Flag row, so
    // clearing flags one at a time adds a single Create call for this case.
    static std::vector<Field<Config>> fields()
    {
        return {
            NUMBER(feat_config.sample_rate, 1001),
            NUMBER(feat_config.feature_dim, 1002),
            TEXT(model_config.transducer.encoder),
            TEXT(model_config.transducer.decoder),
            TEXT(model_config.transducer.joiner),
            TEXT(model_config.paraformer.encoder),
            TEXT(model_config.paraformer.decoder),
            TEXT(model_config.zipformer2_ctc.model),
            TEXT(model_config.tokens),
            NUMBER(model_config.num_threads, 1003),
            TEXT(model_config.provider),
            DEBUG(model_config.debug),
            TEXT(model_config.model_type),
            TEXT(model_config.modeling_unit),
            TEXT(model_config.bpe_vocab),
            HIDDEN_TEXT(model_config.tokens_buf), // checked by TokensBufferSizeIsRead below
            HIDDEN_NUMBER(model_config.tokens_buf_size, 0),
            TEXT(model_config.nemo_ctc.model),
            TEXT(model_config.t_one_ctc.model),
            TEXT(decoding_method),
            NUMBER(max_active_paths, 1004),
            FLAG(enable_endpoint),
            NUMBER(rule1_min_trailing_silence, 1.25),
            NUMBER(rule2_min_trailing_silence, 2.25),
            NUMBER(rule3_min_utterance_length, 3.25),
            TEXT(hotwords_file),
            NUMBER(hotwords_score, 4.25),
            TEXT(ctc_fst_decoder_config.graph),
            NUMBER(ctc_fst_decoder_config.max_active, 1005),
            TEXT(rule_fsts),
            TEXT(rule_fars),
            NUMBER(blank_penalty, 5.25),
            // Without a model the library shows no trace of the hotwords buffer; a wrong
            // offset would already have moved the printed neighbours on either side of it.
            HIDDEN_TEXT(hotwords_buf),
            HIDDEN_NUMBER(hotwords_buf_size, 5),
            HIDDEN_TEXT(hr.dict_dir),
            TEXT(hr.lexicon),
            TEXT(hr.rule_fsts),
        };
    }

    // Also called by TokensBufferSizeIsRead with a config of its own, so it must not assume that
    // fill prepared the argument.
    static bool create(Config const& config)
    {
        Library const* sherpa = loaded_library();
        if (sherpa == nullptr)
            return false;
        SherpaOnnxOnlineRecognizer const* recognizer = sherpa->SherpaOnnxCreateOnlineRecognizer(&config);
        sherpa->SherpaOnnxDestroyOnlineRecognizer(recognizer);
        return recognizer != nullptr;
    }
};

struct VadCase {
    using Config = SherpaOnnxVadModelConfig;
    static constexpr std::string_view name = "VadModelConfig";
    // Both detector blocks print the maximum speech duration before the window size, while the
    // rows below list them the other way round; the match goes by path, so this makes no
    // difference. neg_threshold=-1 has no row and is compared as literal text.
    static constexpr std::string_view line_template
        = R"(VadModelConfig(silero_vad=SileroVadModelConfig(model="{silero_vad.model}", )"
          R"(threshold={silero_vad.threshold}, )"
          R"(min_silence_duration={silero_vad.min_silence_duration}, )"
          R"(min_speech_duration={silero_vad.min_speech_duration}, )"
          R"(max_speech_duration={silero_vad.max_speech_duration}, )"
          R"(window_size={silero_vad.window_size}, neg_threshold=-1), )"
          R"(ten_vad=TenVadModelConfig(model="{ten_vad.model}", threshold={ten_vad.threshold}, )"
          R"(min_silence_duration={ten_vad.min_silence_duration}, )"
          R"(min_speech_duration={ten_vad.min_speech_duration}, )"
          R"(max_speech_duration={ten_vad.max_speech_duration}, window_size={ten_vad.window_size}), )"
          R"(sample_rate={sample_rate}, num_threads={num_threads}, provider="{provider}", )"
          R"(debug={debug → True|False}))";

    // The two detectors have fields of the same names, so their values differ throughout:
    // threshold is 0.375 in one and 0.625 in the other. A block read from the wrong place would
    // therefore show the other block's numbers.
    static std::vector<Field<Config>> fields()
    {
        return {
            TEXT(silero_vad.model),
            NUMBER(silero_vad.threshold, 0.375),
            NUMBER(silero_vad.min_silence_duration, 1.25),
            NUMBER(silero_vad.min_speech_duration, 2.25),
            NUMBER(silero_vad.window_size, 1001),
            NUMBER(silero_vad.max_speech_duration, 3.25),
            NUMBER(sample_rate, 1002),
            NUMBER(num_threads, 1003),
            TEXT(provider),
            DEBUG(debug),
            TEXT(ten_vad.model),
            NUMBER(ten_vad.threshold, 0.625),
            NUMBER(ten_vad.min_silence_duration, 4.25),
            NUMBER(ten_vad.min_speech_duration, 5.25),
            NUMBER(ten_vad.window_size, 1004),
            NUMBER(ten_vad.max_speech_duration, 6.25),
        };
    }

    static bool create(Config const& config)
    {
        Library const* sherpa = loaded_library();
        if (sherpa == nullptr)
            return false;
        // The second argument is passed beside the config and has no place in the printed line, so
        // its value plays no part in the comparison.
        SherpaOnnxVoiceActivityDetector const* vad = sherpa->SherpaOnnxCreateVoiceActivityDetector(&config, 60.0f);
        sherpa->SherpaOnnxDestroyVoiceActivityDetector(vad);
        return vad != nullptr;
    }
};

struct DiarizationCase {
    using Config = SherpaOnnxOfflineSpeakerDiarizationConfig;
    static constexpr std::string_view name = "OfflineSpeakerDiarizationConfig";
    // num_threads, debug and provider occur once under segmentation and once under embedding; the
    // full path in the placeholder keeps the two sets apart.
    static constexpr std::string_view line_template
        = R"(OfflineSpeakerDiarizationConfig(segmentation=OfflineSpeakerSegmentationModelConfig(pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model="{segmentation.pyannote.model}", )"
          R"(window_shift_ratio={segmentation.pyannote.window_shift_ratio}), )"
          R"(num_threads={segmentation.num_threads}, debug={segmentation.debug → True|False}, )"
          R"(provider="{segmentation.provider}"), )"
          R"(embedding=SpeakerEmbeddingExtractorConfig(model="{embedding.model}", )"
          R"(num_threads={embedding.num_threads}, debug={embedding.debug → True|False}, )"
          R"(provider="{embedding.provider}"), )"
          R"(clustering=FastClusteringConfig(num_clusters={clustering.num_clusters}, )"
          R"(threshold={clustering.threshold}, )"
          R"(compute_confidence={clustering.compute_confidence → True|False}), )"
          R"(min_duration_on={min_duration_on}, min_duration_off={min_duration_off}))";

    static std::vector<Field<Config>> fields()
    {
        return {
            TEXT(segmentation.pyannote.model),
            NUMBER(segmentation.pyannote.window_shift_ratio, 0.375),
            NUMBER(segmentation.num_threads, 1001),
            // Either debug switch turns the print on, so both can be cleared one at a time.
            FLAG(segmentation.debug),
            TEXT(segmentation.provider),
            TEXT(embedding.model),
            NUMBER(embedding.num_threads, 1002),
            FLAG(embedding.debug),
            TEXT(embedding.provider),
            NUMBER(clustering.num_clusters, 1003),
            NUMBER(clustering.threshold, 7.25),
            FLAG(clustering.compute_confidence),
            NUMBER(min_duration_on, 8.25),
            NUMBER(min_duration_off, 9.25),
        };
    }

    // Has the same shape as the other cases' create: false for a library that did not load or a
    // refused config, and the handle is destroyed before the result is returned.
    static bool create(Config const& config)
    {
        Library const* sherpa = loaded_library();
        if (sherpa == nullptr)
            return false;
        SherpaOnnxOfflineSpeakerDiarization const* sd = sherpa->SherpaOnnxCreateOfflineSpeakerDiarization(&config);
        sherpa->SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
        return sd != nullptr;
    }
};

#undef TEXT
#undef HIDDEN_TEXT
#undef NUMBER
#undef HIDDEN_NUMBER
#undef FLAG
#undef DEBUG

// Empty on purpose: what differs between the configs comes from the type parameter, which needs
// the members Config, name, line_template, fields and create.
template <typename Case>
class SherpaAbiLayout : public testing::Test {
};

using Cases = testing::Types<OfflineRecognizerCase, OnlineRecognizerCase, VadCase, DiarizationCase>;
// The tests below run once for each type in Cases. To cover another config, write a struct with
// those five members and add it to the list.
TYPED_TEST_SUITE(SherpaAbiLayout, Cases);

// Prints the config for `cleared` (or none) and checks the line against the template.
template <typename Case>
void expect_printed_as_declared(std::string_view cleared)
{
    // One table serves both sides, the filled config and the expected line, so a wrong value in a
    // row cannot by itself cause a mismatch; a difference comes from the layout, the template or
    // the library.
    auto const fields = Case::fields();
    // Must outlive the Create call, because the config holds pointers into its texts.
    FilledConfig<typename Case::Config> filled;
    fill(filled, fields, cleared);
    // Starts as true so that the check below would fail if the action had never run.
    bool created = true;
    const std::string captured = capture_stderr([&] { created = Case::create(filled.config); });
    EXPECT_FALSE(created) << "the models do not exist, so Create must fail";
    expect_same_line(printed_config(captured, Case::name), expected_line(Case::line_template, fields, cleared));
}

// With every switch on, two exchanged on/off fields would both print True and go unnoticed. This
// case therefore settles the texts and numbers, and the next one separates the flags.
TYPED_TEST(SherpaAbiLayout, EveryFieldLandsWhereTheLibraryReadsIt)
{
    expect_printed_as_declared<TypeParam>({});
}

// With only canary.use_pnc cleared, for example, the line must read use_pnc=False while the other
// flags stay True; a flag at a neighbour's offset would show its False in the neighbour's place.
TYPED_TEST(SherpaAbiLayout, EachOnOffFieldIsItsOwn)
{
    for (auto const& field : TypeParam::fields()) {
        // Debug rows are left to the next test, since clearing them removes the line. VadCase has
        // no Flag row, so for it the loop makes no Create call.
        if (field.kind != Kind::Flag)
            continue;
        SCOPED_TRACE(field.path);
        expect_printed_as_declared<TypeParam>(field.path);
    }
}

TYPED_TEST(SherpaAbiLayout, NothingIsPrintedWithTheDebugSwitchOff)
{
    // Clearing every debug field must silence the print: proves the switches are the fields
    // the library tests, not merely printed ones.
    auto const fields = TypeParam::fields();
    FilledConfig<typename TypeParam::Config> filled;
    // Fills everything first and then clears only the switches, so the config is the same as in
    // the printing case apart from them.
    fill(filled, fields);
    for (auto const& field : fields) {
        // The kind finds the single switches, including VadCase's plain "debug", which has no dot
        // before it. The suffix finds the two of DiarizationCase, which are Flag rows; both must
        // be off, as either one turns the print on.
        if (field.kind == Kind::Debug || field.path.ends_with(".debug"))
            field.set(filled.config, nullptr, 0);
    }
    bool created = true;
    const std::string captured = capture_stderr([&] { created = TypeParam::create(filled.config); });
    EXPECT_FALSE(created);
    // printed_config returns an empty string when the struct's name is not found. Messages about
    // missing files may still be in the capture, so the capture as a whole is not required to be
    // empty.
    EXPECT_EQ(printed_config(captured, TypeParam::name), "") << captured;
}

TEST(SherpaAbiOnlineRecognizer, TokensBufferSizeIsRead)
{
    // The tokens buffer is not printed, but validation tells whether the library saw a
    // buffer size: without one it complains that the tokens file is missing.
    const std::string missing_tokens
        = "tokens: '/nx/tokens' does not exist, you should provide either a tokens buffer or a "
          "tokens file";
    // The same config is tried twice with only the size changed, so a difference in the output can
    // come from nothing else. 8 is the exact length of the buffer used here: two lines of four
    // characters, newline included.
    for (int32_t size : { 0, 8 }) {
        SCOPED_TRACE(size);
        // The debug switch stays 0, so no config line is printed and the test rests on the
        // validation message alone.
        SherpaOnnxOnlineRecognizerConfig config {};
        config.model_config.transducer.encoder = "/nx/encoder";
        config.model_config.transducer.decoder = "/nx/decoder";
        config.model_config.transducer.joiner = "/nx/joiner";
        config.model_config.tokens = "/nx/tokens";
        config.model_config.tokens_buf = "a 0\nb 1\n";
        config.model_config.tokens_buf_size = size;
        bool created = true;
        const std::string captured = capture_stderr([&] { created = OnlineRecognizerCase::create(config); });
        // Create fails for both sizes: with 0 over the tokens, with 8 because the model files do
        // not exist either. The return value cannot tell the two apart, which is why the message
        // is examined.
        EXPECT_FALSE(created);
        // Compares two truth values: the complaint must be there for size 0 and absent for size 8.
        // If the size were read from another offset, one of the two rounds would fail.
        EXPECT_EQ(captured.find(missing_tokens) != std::string::npos, size == 0) << captured;
    }
}

// ---- The wrappers fill the same fields from our settings ------------------------------------

// Creates through a wrapper with debug on; returns the printed line and checks the error.
template <typename Create>
std::string printed_by_wrapper(Create&& create, std::string_view name, std::string_view step)
{
    // Filled inside the action and checked after the capture has ended, so that stderr is back in
    // place by then. It stays empty if create succeeds, and the prefix check then fails as well.
    std::string error;
    const std::string captured = capture_stderr([&] {
        auto created = create();
        // ASSERT leaves only this lambda, which returns nothing as the macro requires.
        // capture_stderr therefore still restores stderr, and created.error() is not reached when
        // there is no error.
        ASSERT_FALSE(created.has_value()) << "the models do not exist, so create must fail";
        error = created.error();
    });
    // The wrapper must name the failed step first, for example "create offline recognizer: ",
    // whatever text follows it.
    EXPECT_TRUE(error.starts_with(std::string(step) + ": ")) << error;
    return printed_config(captured, name);
}

// Looks for fragments instead of comparing the whole line, so a test states just the settings it
// is about and does not depend on the library's other defaults. The order of the fragments is not
// checked, but the text within one must be contiguous.
void expect_contains_all(std::string const& line, std::vector<std::string> const& parts)
{
    // Says plainly that no config was printed, for instance because debug did not reach the
    // library; the missing fragments reported after it would not make that clear.
    EXPECT_FALSE(line.empty()) << "nothing printed";
    for (std::string const& part : parts)
        EXPECT_NE(line.find(part), std::string::npos) << "missing " << part << " in\n" << line;
}

// Common settings for the offline tests; the model is the part that varies. decoding_method is not
// set, so the "greedy_search" expected by the transducer test comes from the wrapper's side.
OfflineRecognizerSettings offline_settings(OfflineModel model)
{
    OfflineRecognizerSettings settings;
    settings.features = { .sample_rate_hz = 16000, .feature_dim = 80 };
    settings.model = std::move(model);
    settings.tokens_path = "/missing/tokens.txt";
    // An unusual thread count, so that finding num_threads=7 in the line shows it came from here.
    settings.num_threads = 7;
    settings.provider = "cpu";
    settings.max_active_paths = 4;
    settings.lm_scale = 1.0f;
    // Without this the library prints nothing and the fragment checks have no line to search.
    settings.debug = true;
    return settings;
}

TEST(SherpaWrapperConfig, OfflineTransducerSettingsReachTheLibrary)
{
    auto settings = offline_settings(TransducerModel { .encoder_path = "/missing/encoder.int8.onnx",
        .decoder_path = "/missing/decoder.int8.onnx",
        .joiner_path = "/missing/joiner.int8.onnx" });
    // Set after the common settings and only in this test; the other offline test leaves
    // model_type alone.
    settings.model_type = "nemo_transducer";
    const std::string line = printed_by_wrapper(
        [&] { return OfflineRecognizer::create(settings); }, "OfflineRecognizerConfig", "create offline recognizer");
    // The chosen model's three paths must appear in their own fields, and the canary block must
    // stay empty with use_pnc=False, so a transducer does not spill into another family. The scale
    // of 1.0f is printed as "1", hence "scale=1,".
    expect_contains_all(line,
        { "sampling_rate=16000, feature_dim=80,",
            "transducer=OfflineTransducerModelConfig(encoder_filename=\"/missing/encoder.int8.onnx\", "
            "decoder_filename=\"/missing/decoder.int8.onnx\", "
            "joiner_filename=\"/missing/joiner.int8.onnx\")",
            "canary=OfflineCanaryModelConfig(encoder=\"\", decoder=\"\", src_lang=\"\", "
            "tgt_lang=\"\", use_pnc=False)",
            "tokens=\"/missing/tokens.txt\", num_threads=7, debug=True, provider=\"cpu\", "
            "model_type=\"nemo_transducer\"",
            "lm_config=OfflineLMConfig(model=\"\", scale=1,",
            "decoding_method=\"greedy_search\", max_active_paths=4," });
}

// A table of models that go through the same wrapper, each with the block it should produce. The
// values are picked to reveal mix-ups: "de" and "fr" differ so that exchanged languages show, and
// Cohere has punctuation on but inverse text normalisation off, so its two flags cannot be swapped
// unseen.
TEST(SherpaWrapperConfig, OfflineCanaryAndCohereSettingsReachTheLibrary)
{
    struct Row {
        char const* family;
        OfflineModel model;
        // May start in the middle of a block: the row without punctuation names just the languages
        // and the flag, as the row before it already covers the paths.
        std::string expected;
    };
    const Row rows[] = {
        { "canary",
            CanaryModel { .encoder_path = "/missing/canary-encoder.onnx",
                .decoder_path = "/missing/canary-decoder.onnx",
                .source_language = "de",
                .target_language = "fr",
                .use_punctuation_and_casing = true },
            "canary=OfflineCanaryModelConfig(encoder=\"/missing/canary-encoder.onnx\", "
            "decoder=\"/missing/canary-decoder.onnx\", src_lang=\"de\", tgt_lang=\"fr\", use_pnc=True)" },
        { "canary without punctuation",
            CanaryModel { .encoder_path = "/missing/e.onnx",
                .decoder_path = "/missing/d.onnx",
                .source_language = "en",
                .target_language = "en",
                .use_punctuation_and_casing = false },
            "src_lang=\"en\", tgt_lang=\"en\", use_pnc=False)" },
        { "cohere",
            CohereTranscribeModel { .encoder_path = "/missing/cohere-encoder.onnx",
                .decoder_path = "/missing/cohere-decoder.onnx",
                .language = "it",
                .use_punctuation = true,
                .use_inverse_text_normalisation = false },
            "cohere_transcribe=OfflineCohereTranscribeModelConfig(encoder=\"/missing/cohere-encoder.onnx\", "
            "decoder=\"/missing/cohere-decoder.onnx\", language=\"it\", use_punct=True, use_itn=False)" },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.family);
        // The rows are const, so the model is copied and the table stays intact for the trace and
        // the expected text.
        auto settings = offline_settings(row.model);
        const std::string line = printed_by_wrapper([&] { return OfflineRecognizer::create(settings); },
            "OfflineRecognizerConfig", "create offline recognizer");
        // Besides the row's own block, the transducer paths must be empty: choosing one family has
        // to leave the others unset.
        expect_contains_all(line,
            { row.expected,
                "transducer=OfflineTransducerModelConfig(encoder_filename=\"\", "
                "decoder_filename=\"\", joiner_filename=\"\")" });
    }
}

TEST(SherpaWrapperConfig, OnlineSettingsReachTheLibrary)
{
    // No feature settings are given, yet the line must show 16000 and 80, so those two values are
    // supplied by the wrapper's side.
    OnlineRecognizerSettings settings;
    settings.transducer = { .encoder_path = "/missing/streaming-encoder.onnx",
        .decoder_path = "/missing/streaming-decoder.onnx",
        .joiner_path = "/missing/streaming-joiner.onnx" };
    settings.tokens_path = "/missing/streaming-tokens.txt";
    settings.num_threads = 6;
    // Differs from the "cpu" of the other tests, so a wrapper that always wrote "cpu" would be
    // caught. No GPU is needed, because Create stops at the missing model files.
    settings.provider = "cuda";
    settings.decoding_method = "greedy_search";
    settings.enable_endpoint = false;
    settings.debug = true;
    const std::string line = printed_by_wrapper(
        [&] { return OnlineRecognizer::create(settings); }, "OnlineRecognizerConfig", "create online recognizer");
    // The provider is a fragment of its own because the library prints it in a nested block far
    // ahead of the tokens; in the offline line it directly follows the debug value.
    expect_contains_all(line,
        { "sampling_rate=16000, feature_dim=80,",
            "transducer=OnlineTransducerModelConfig(encoder=\"/missing/streaming-encoder.onnx\", "
            "decoder=\"/missing/streaming-decoder.onnx\", joiner=\"/missing/streaming-joiner.onnx\")",
            "provider=\"cuda\"", "tokens=\"/missing/streaming-tokens.txt\", num_threads=6,", "enable_endpoint=False,",
            "decoding_method=\"greedy_search\"" });
}

TEST(SherpaWrapperConfig, VadSettingsReachTheLibrary)
{
    // The durations 0.125, 0.25 and 30 all differ, so an exchange between them would show.
    // buffer_size_s is not part of the printed config, and the fragments below do not cover it.
    // The provider is left unset to check what the wrapper passes on in that case.
    const SileroVadSettings settings { .model_path = "/missing/silero_vad.onnx",
        .threshold = 0.5f,
        .min_silence_duration_s = 0.125f,
        .min_speech_duration_s = 0.25f,
        .window_size = 512,
        .max_speech_duration_s = 30.0f,
        .sample_rate_hz = 16000,
        .num_threads = 1,
        .provider = {},
        .buffer_size_s = 60.0f,
        .debug = true };
    const std::string line = printed_by_wrapper(
        [&] { return VoiceActivityDetector::create(settings); }, "VadModelConfig", "create voice activity detector");
    // With no provider given, the line must still say "cpu". The ten_vad model has to be empty, so
    // the settings went to one detector only. 30.0f is printed as "30", without a fraction.
    expect_contains_all(line,
        { "silero_vad=SileroVadModelConfig(model=\"/missing/silero_vad.onnx\", threshold=0.5, "
          "min_silence_duration=0.125, min_speech_duration=0.25, max_speech_duration=30, "
          "window_size=512,",
            "ten_vad=TenVadModelConfig(model=\"\",",
            "sample_rate=16000, num_threads=1, provider=\"cpu\", debug=True)" });
}

TEST(SherpaWrapperConfig, DiarizationSettingsReachTheLibrary)
{
    SpeakerDiarizationSettings settings;
    // Segmentation and embedding take settings of the same names, so these differ: 3 threads
    // against 5, and debug on against off. A wrapper that passed one set to both would fail on
    // either fragment.
    settings.segmentation = { .model_path = "/missing/segmentation.onnx",
        .window_shift_ratio = 0.25f,
        .num_threads = 3,
        .provider = "cpu",
        .debug = true };
    // Debug is off here, but the segmentation switch is enough to make the library print the whole
    // config, including this block.
    settings.embedding
        = { .model_path = "/missing/embedding.onnx", .num_threads = 5, .provider = "cpu", .debug = false };
    // The negative cluster count has to arrive unchanged as -1, together with the threshold;
    // neither may be replaced on the way.
    settings.clustering = { .num_clusters = -1, .threshold = 0.75f, .compute_confidence = true };
    settings.min_duration_on_s = 0.375f;
    settings.min_duration_off_s = 0.625f;
    const std::string line = printed_by_wrapper([&] { return OfflineSpeakerDiarization::create(settings); },
        "OfflineSpeakerDiarizationConfig", "create speaker diarization");
    // The durations follow the settings' order, on before off, and 0.375 against 0.625 would
    // reveal an exchange. The last fragment also contains the closing parenthesis, so nothing may
    // be printed after the second duration.
    expect_contains_all(line,
        { "pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"/missing/segmentation.onnx\", "
          "window_shift_ratio=0.25), num_threads=3, debug=True, provider=\"cpu\")",
            "SpeakerEmbeddingExtractorConfig(model=\"/missing/embedding.onnx\", num_threads=5, "
            "debug=False, provider=\"cpu\")",
            "FastClusteringConfig(num_clusters=-1, threshold=0.75, compute_confidence=True)",
            "min_duration_on=0.375, min_duration_off=0.625)" });
}

}
