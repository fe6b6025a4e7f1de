// Our own declarations of the part of the sherpa-onnx 1.13.8 C API (libsherpa-onnx-c-api.so,
// Linux x86-64) that the speech code calls: versions, offline and streaming recognizers with
// their streams and JSON results, the voice activity detector, offline speaker diarization and
// the linear resampler.
//
// No header ships with the library, so every struct is written out field by field in the
// library's order with the library's C types, and pinned below by static_asserts on its size
// and on every field offset. A struct whose layout drifts from the library's would make the
// library read our fields from the wrong place without any error, so a failing assert here
// means the declaration is wrong, never the assert.
//
// The functions are declared here for their types only: nothing links the library, and the
// wrappers call them through the table that sherpa_onnx_library.h fills when the library is
// first loaded. Only the wrappers in this folder and their layout tests include this file;
// nothing else may call these functions or hold these handles. Conventions of the library
// that the wrappers rely on:
// - every on/off field is int32_t (0 off, non-zero on);
// - a zero, NULL or "" config field makes the library use its default, except where a field
//   is documented as used literally; always zero-initialise a struct before filling it;
// - Create copies every string of a config, so the strings only need to live for the call;
// - handles are pointers to incomplete types; each Create/Get that returns heap memory has a
//   matching Destroy/Free, named next to it.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles.
struct SherpaOnnxOfflineRecognizer;
// An incomplete type cannot be copied, sized or dereferenced here, so a handle can only be passed
// back to the library. Each handle has its own struct name, which lets the compiler reject an
// offline stream given to a streaming function; void pointers would let that through.
struct SherpaOnnxOfflineStream;
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;
struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxOfflineSpeakerDiarizationResult;
struct SherpaOnnxLinearResampler;

// ---- Shared by both recognizers -------------------------------------------------------------

struct SherpaOnnxFeatureConfig {
    // The rate of the features, not of the incoming audio: both recognizers' AcceptWaveform calls
    // take a sample_rate argument of their own for the samples handed over.
    int32_t sample_rate;
    int32_t feature_dim;
};

// Embedded by value as the last member of both recognizer configs, so its size sets where each of
// them ends: 584 + 24 = 608 bytes offline and 248 + 24 = 272 streaming.
struct SherpaOnnxHomophoneReplacerConfig {
    char const* dict_dir; // never read by the library; keeps the next two fields in place
    char const* lexicon;
    char const* rule_fsts;
};

// ---- Offline recognizer ---------------------------------------------------------------------

struct SherpaOnnxOfflineTransducerModelConfig {
    // The pointers are borrowed from the caller's strings. Storage has to stay alive until Create
    // returns, so a pointer into a temporary std::string that ends before the call would dangle.
    char const* encoder;
    char const* decoder;
    char const* joiner;
};

// A struct around a single pointer has the same size as the bare pointer, but it keeps the family
// its own type. Adding a field would move every later member of SherpaOnnxOfflineModelConfig.
struct SherpaOnnxOfflineParaformerModelConfig {
    char const* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
    char const* model;
};

// The two timestamp switches are separate int32_t fields, not bool: a one-byte bool would put the
// second switch at the wrong offset and leave the library reading padding as part of the value.
struct SherpaOnnxOfflineWhisperModelConfig {
    char const* encoder;
    char const* decoder;
    char const* language;
    char const* task;
    int32_t tail_paddings;
    int32_t enable_token_timestamps;
    int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
    char const* model;
};

// The lone int32_t after two pointers ends at byte 20, and the struct is padded to 24. A further
// int32_t would sit in that padding without changing the size, so a new trailing field needs an
// offset pin of its own.
struct SherpaOnnxOfflineSenseVoiceModelConfig {
    char const* model;
    char const* language;
    int32_t use_itn;
};

// Five pointers in a row with no padding. Because they share one type, swapping two of them in an
// aggregate initialiser compiles without complaint; assigning by field name avoids that.
struct SherpaOnnxOfflineMoonshineModelConfig {
    char const* preprocessor;
    char const* encoder;
    char const* uncached_decoder;
    char const* cached_decoder;
    char const* merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
    char const* encoder;
    char const* decoder;
};

struct SherpaOnnxOfflineDolphinModelConfig {
    char const* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
    char const* model;
};

// Since use_pnc has no library default, a zero-initialised struct asks for output without
// punctuation and casing. A caller that wants them has to store a non-zero value explicitly.
struct SherpaOnnxOfflineCanaryModelConfig {
    char const* encoder;
    char const* decoder;
    char const* src_lang;
    char const* tgt_lang;
    int32_t use_pnc; // used literally: 0 turns punctuation and casing off
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
    char const* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
    char const* model;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
    char const* model;
};

// The prompts break the usual rule that NULL and "" mean the same. Zero-initialisation leaves them
// NULL and so selects the default prompt, while c_str() of an empty std::string is "" and selects
// an empty one. Code that fills these from strings has to map empty to NULL when the default is
// wanted.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
    char const* encoder_adaptor;
    char const* llm;
    char const* embedding;
    char const* tokenizer;
    char const* system_prompt; // NULL gives the default prompt, "" an empty one
    char const* user_prompt;   // likewise
    int32_t max_new_tokens;
    float temperature;
    float top_p;
    int32_t seed;
    char const* language;
    int32_t itn;
    char const* hotwords;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
    char const* model;
};

// Similar to the FunASR Nano settings but not interchangeable with them: there is no language or
// itn field between seed and hotwords, and max_total_len comes before max_new_tokens.
struct SherpaOnnxOfflineQwen3ASRModelConfig {
    char const* conv_frontend;
    char const* encoder;
    char const* decoder;
    char const* tokenizer;
    int32_t max_total_len;
    int32_t max_new_tokens;
    float temperature;
    float top_p;
    int32_t seed;
    char const* hotwords;
};

// Both switches are taken as they stand, so leaving them zero turns them off instead of asking for
// a default.
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
    char const* encoder;
    char const* decoder;
    char const* language;
    int32_t use_punct; // used literally
    int32_t use_itn;   // used literally
};

// Fill exactly one model family; the others stay zero.
struct SherpaOnnxOfflineModelConfig {
    // The families are embedded by value, so the size of one fixes the position of everything
    // behind it. If the Whisper struct lost its last int32_t it would shrink from 48 to 40 bytes,
    // and tokens would move from offset 96 to 88 along with all that follows.
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineParaformerModelConfig paraformer;
    SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineTdnnModelConfig tdnn;
    // The fields from here to bpe_vocab apply to the model as a whole and sit between the older
    // and the later family structs. The order is the library's, so grouping the families together
    // for readability would break the layout.
    char const* tokens;
    int32_t num_threads;
    // Shares an eight-byte slot with num_threads, so no padding is needed before provider. The
    // streaming config orders these three fields differently; do not copy one declaration from the
    // other.
    int32_t debug; // non-zero: the library prints the parsed config to stderr
    char const* provider;
    char const* model_type;
    char const* modeling_unit;
    char const* bpe_vocab;
    // A model path held as a bare pointer, without a family struct around it. It still counts as a
    // model family, so it stays zero when another one is filled.
    char const* telespeech_ctc;
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
    SherpaOnnxOfflineDolphinModelConfig dolphin;
    SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
    SherpaOnnxOfflineCanaryModelConfig canary;
    SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
    SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
    SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
    SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
    SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
    SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
    SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

// Nested by value in the recognizer config. A zero scale asks for the library's default and so
// cannot be used to switch the language model's weight off.
struct SherpaOnnxOfflineLMConfig {
    char const* model;
    float scale;
};

struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    // Selects the search algorithm by name. max_active_paths matters only for the beam search
    // method, so setting it alone does not change a greedy search.
    char const* decoding_method;
    int32_t max_active_paths;
    char const* hotwords_file;
    float hotwords_score;
    char const* rule_fsts;
    char const* rule_fars;
    // Zero here really means no penalty, so zero-initialisation gives plain decoding.
    float blank_penalty; // used literally
    SherpaOnnxHomophoneReplacerConfig hr;
};

// ---- Streaming (online) recognizer ----------------------------------------------------------

struct SherpaOnnxOnlineTransducerModelConfig {
    // Same three pointers as the offline transducer struct, yet a separate type: the two belong to
    // different configs, and the compiler refuses to assign one to the other.
    char const* encoder;
    char const* decoder;
    char const* joiner;
};

// Two files here against one in the offline Paraformer struct, so the two families differ in size
// (16 and 8 bytes) as well as in type.
struct SherpaOnnxOnlineParaformerModelConfig {
    char const* encoder;
    char const* decoder;
};

struct SherpaOnnxOnlineZipformer2CtcModelConfig {
    char const* model;
};

struct SherpaOnnxOnlineNemoCtcModelConfig {
    char const* model;
};

struct SherpaOnnxOnlineToneCtcModelConfig {
    char const* model;
};

// The counterpart of the offline model config with its own field order: here provider stands
// between num_threads and debug. With the offline order, debug would slip into the gap after
// num_threads and model_type would start at 72 instead of 80.
struct SherpaOnnxOnlineModelConfig {
    SherpaOnnxOnlineTransducerModelConfig transducer;
    SherpaOnnxOnlineParaformerModelConfig paraformer;
    SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
    char const* tokens;
    int32_t num_threads;
    char const* provider;
    int32_t debug;
    char const* model_type;
    char const* modeling_unit;
    char const* bpe_vocab;
    char const* tokens_buf; // used only when tokens_buf_size > 0; need not be NUL-terminated
    // A byte count, which is why the buffer needs no terminator. Zero-initialisation leaves it 0,
    // so tokens_buf is ignored unless a caller sets both fields.
    int32_t tokens_buf_size;
    // Two more model families after the token buffer, so the families are not contiguous in this
    // struct. They still have to stay zero when a different family is used.
    SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
    SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
};

// The pointer and int32_t take 12 bytes and the struct is padded to 16, so rule_fsts behind it in
// the recognizer config starts at 192 + 16 = 208.
struct SherpaOnnxOnlineCtcFstDecoderConfig {
    char const* graph;
    int32_t max_active;
};

struct SherpaOnnxOnlineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOnlineModelConfig model_config;
    char const* decoding_method;
    int32_t max_active_paths;
    // Stays off in a zero-initialised struct, so a caller that wants endpoint detection has to set
    // it to a non-zero value. The three rule thresholds below only have a meaning once it is on.
    int32_t enable_endpoint; // used literally
    // The rule values are durations in seconds. Zero selects the library's default, so it cannot
    // express "no trailing silence needed"; a very small positive value would be required for
    // that.
    float rule1_min_trailing_silence;
    float rule2_min_trailing_silence;
    float rule3_min_utterance_length;
    char const* hotwords_file;
    float hotwords_score;
    SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
    char const* rule_fsts;
    char const* rule_fars;
    float blank_penalty;      // used literally
    char const* hotwords_buf; // used only when hotwords_buf_size > 0
    // Like tokens_buf_size, this length decides whether the buffer is looked at: with 0,
    // hotwords_buf is ignored even if it points somewhere.
    int32_t hotwords_buf_size;
    SherpaOnnxHomophoneReplacerConfig hr;
};

// ---- Voice activity detection ---------------------------------------------------------------

struct SherpaOnnxSileroVadModelConfig {
    // Path of the Silero model. The struct sits first in SherpaOnnxVadModelConfig, so this pointer
    // is also the first eight bytes of the whole detector config.
    char const* model;
    // A speech probability. Zero means the library's default, so a threshold of exactly 0 cannot
    // be requested.
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    // Counted in samples, while the durations around it are float seconds. Storing an integer in
    // one of those floats, or the reverse, changes the bit pattern the library reads, not just the
    // unit.
    int32_t window_size;
    float max_speech_duration;
};

// Field for field the same layout as the Silero struct, but a separate type with its own slot in
// the detector config; filling the wrong one compiles only if the member name is wrong too.
struct SherpaOnnxTenVadModelConfig {
    char const* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    int32_t window_size;
    float max_speech_duration;
};

// The two detector structs are not adjacent: Silero comes first and TEN VAD last, with the common
// fields between them. ten_vad starts at 56 because debug ends at 52 and the pointer inside
// ten_vad needs eight-byte alignment.
struct SherpaOnnxVadModelConfig {
    SherpaOnnxSileroVadModelConfig silero_vad;
    int32_t sample_rate;
    int32_t num_threads;
    char const* provider;
    int32_t debug;
    SherpaOnnxTenVadModelConfig ten_vad;
};

// Output only, allocated by the library.
struct SherpaOnnxSpeechSegment {
    // A sample index, not a time: at 16000 Hz a start of 32000 is 2.0 seconds. The int32_t can
    // represent up to 2147483647 samples, about 37 hours at that rate, counted from creation or
    // the last Reset.
    int32_t start; // first sample, counted from the first sample fed since creation or Reset
    // Belongs to the segment and goes away with SherpaOnnxDestroySpeechSegment, so copy the n
    // floats first if they are needed longer. Do not free this pointer separately.
    float* samples;
    int32_t n;
};

// ---- Offline speaker diarization (these structs grew in 1.13.8) -----------------------------

struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
    char const* model;
    // Zero is replaced by 0.1 before the range check, which is why it is accepted although it lies
    // outside the range. This field also doubles the struct from 8 to 16 bytes, moving num_threads
    // in the enclosing struct from 8 to 16.
    float window_shift_ratio; // Create rejects values outside (0, 1]; 0 gives 0.1
};

// Has its own thread count, debug switch and provider, independent of those in the embedding
// config; setting one does not set the other.
struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
    SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
    int32_t num_threads;
    int32_t debug;
    char const* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
    char const* model;
    int32_t num_threads;
    int32_t debug;
    char const* provider;
};

// Made of four-byte fields only, so it is 12 bytes with four-byte alignment and no tail padding.
// The field after it in the diarization config therefore follows directly at 56 + 12 = 68.
struct SherpaOnnxFastClusteringConfig {
    // With 2, the result is clustered into two speakers whatever threshold says; with 0, the
    // threshold decides how many speakers come out.
    int32_t num_clusters; // > 0 fixes the speaker count and overrides threshold
    float threshold;
    int32_t compute_confidence; // used literally
};

struct SherpaOnnxOfflineSpeakerDiarizationConfig {
    SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
    SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
    SherpaOnnxFastClusteringConfig clustering;
    // Both durations are in seconds: the first is the shortest speech stretch to keep, the second
    // the shortest pause that still separates two stretches. Zero asks for the default, not for no
    // minimum.
    float min_duration_on;
    float min_duration_off;
};

// Output only; SortByStartTime returns an array of these with stride 16.
struct SherpaOnnxOfflineSpeakerDiarizationSegment {
    // Seconds from the start of the processed audio, unlike SherpaOnnxSpeechSegment, whose start
    // is a sample index.
    float start;
    float end;
    int32_t speaker;
    // Needed for the stride even where a caller ignores it. Without it the elements would be 12
    // bytes, and segments[1] would begin at byte 12, reading the first segment's confidence as its
    // own start.
    float confidence;
};

// ---- Linear resampler -----------------------------------------------------------------------

// Output only; owns its samples.
struct SherpaOnnxResampleOut {
    // Valid until SherpaOnnxLinearResamplerResampleFree is called on the struct; copy the n floats
    // before that. n is the output count, which differs from the input count whenever the rates
    // differ.
    float const* samples;
    int32_t n;
};

// ---- Functions ------------------------------------------------------------------------------

// Static strings owned by the library; never freed.
char const* SherpaOnnxGetVersionStr(void);
// These strings must not be passed to the JSON Destroy functions, although the return type is the
// same char const*.
char const* SherpaOnnxGetGitSha1(void);
char const* SherpaOnnxGetGitDate(void);
char const* SherpaOnnxGetOnnxruntimeVersionStr(void);

// Offline recognizer. Destroy functions are NULL-safe; a recognizer must outlive its streams.
SherpaOnnxOfflineRecognizer const* SherpaOnnxCreateOfflineRecognizer(SherpaOnnxOfflineRecognizerConfig const* config);
// Destroy the streams first and the recognizer last. The const in the handle types is part of the
// library's signatures and does not mean a call leaves the object unchanged: feeding audio also
// takes a const stream.
void SherpaOnnxDestroyOfflineRecognizer(SherpaOnnxOfflineRecognizer const* recognizer);
// One stream serves one utterance: create it, give it the whole waveform, decode, fetch the JSON,
// then release the JSON and the stream. The next utterance needs a new stream, while the
// recognizer with its loaded model is reused.
SherpaOnnxOfflineStream const* SherpaOnnxCreateOfflineStream(SherpaOnnxOfflineRecognizer const* recognizer);
void SherpaOnnxDestroyOfflineStream(SherpaOnnxOfflineStream const* stream);
// At most once per stream: the whole utterance.
void SherpaOnnxAcceptWaveformOffline(
    SherpaOnnxOfflineStream const* stream, int32_t sample_rate, float const* samples, int32_t n);
// Runs on the audio the stream already holds, so it comes after AcceptWaveform and before the
// result is fetched. Pass the recognizer that created the stream.
void SherpaOnnxDecodeOfflineStream(
    SherpaOnnxOfflineRecognizer const* recognizer, SherpaOnnxOfflineStream const* stream);
// Heap string (delete[]-allocated): release only with SherpaOnnxDestroyOfflineStreamResultJson.
char const* SherpaOnnxGetOfflineStreamResultAsJson(SherpaOnnxOfflineStream const* stream);
// Because the string comes from new[], handing it to free() or plain delete would be undefined
// behaviour. Copy or parse the text before this call.
void SherpaOnnxDestroyOfflineStreamResultJson(char const* json);

// Streaming recognizer.
SherpaOnnxOnlineRecognizer const* SherpaOnnxCreateOnlineRecognizer(SherpaOnnxOnlineRecognizerConfig const* config);
void SherpaOnnxDestroyOnlineRecognizer(SherpaOnnxOnlineRecognizer const* recognizer);
// The stream holds the state of one audio source, so separate sources need separate streams, even
// if they share a recognizer. Release each stream before the recognizer.
SherpaOnnxOnlineStream const* SherpaOnnxCreateOnlineStream(SherpaOnnxOnlineRecognizer const* recognizer);
void SherpaOnnxDestroyOnlineStream(SherpaOnnxOnlineStream const* stream);
void SherpaOnnxOnlineStreamSetOption(SherpaOnnxOnlineStream const* stream, char const* key, char const* value);
// May be called repeatedly with successive chunks, unlike the offline version. It only queues
// audio; text appears after the ready and decode calls below. sample_rate describes this chunk.
void SherpaOnnxOnlineStreamAcceptWaveform(
    SherpaOnnxOnlineStream const* stream, int32_t sample_rate, float const* samples, int32_t n);
// Marks the end of the audio, so the library can process the last frames instead of waiting for
// more. Call it after the final chunk, then run the decode loop once more to get the remaining
// text.
void SherpaOnnxOnlineStreamInputFinished(SherpaOnnxOnlineStream const* stream);
// Non-zero while the stream holds enough audio for another decoding step. The usual pattern is a
// loop: while this is non-zero, call SherpaOnnxDecodeOnlineStream.
int32_t SherpaOnnxIsOnlineStreamReady(
    SherpaOnnxOnlineRecognizer const* recognizer, SherpaOnnxOnlineStream const* stream);
// Performs a single step, not the whole backlog, so calling it once per chunk can fall behind.
// Call it only after the ready check has returned non-zero.
void SherpaOnnxDecodeOnlineStream(SherpaOnnxOnlineRecognizer const* recognizer, SherpaOnnxOnlineStream const* stream);
// Takes the recognizer as well as the stream, unlike the offline getter. It can be called between
// decoding steps for a partial result, and every returned string needs its own Destroy call.
char const* SherpaOnnxGetOnlineStreamResultAsJson(
    SherpaOnnxOnlineRecognizer const* recognizer, SherpaOnnxOnlineStream const* stream);
// Pairs with the streaming getter only; keep the two JSON release functions with their own
// getters.
void SherpaOnnxDestroyOnlineStreamResultJson(char const* json);

// Voice activity detector. The float is passed in a floating-point register: keep it float.
SherpaOnnxVoiceActivityDetector const* SherpaOnnxCreateVoiceActivityDetector(
    SherpaOnnxVadModelConfig const* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(SherpaOnnxVoiceActivityDetector const* vad);
// There is no sample rate argument, so the samples have to be at the rate given in
// SherpaOnnxVadModelConfig. Audio at another rate must be resampled first, or durations and start
// positions come out wrong.
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(
    SherpaOnnxVoiceActivityDetector const* vad, float const* samples, int32_t n);
// Non-zero means no finished segment is queued. Drain the queue by repeating Front, use,
// SherpaOnnxDestroySpeechSegment and Pop while this returns 0.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(SherpaOnnxVoiceActivityDetector const* vad);
// A heap copy of the oldest queued segment (NULL when none); free with
// SherpaOnnxDestroySpeechSegment. The segment stays queued until Pop.
SherpaOnnxSpeechSegment const* SherpaOnnxVoiceActivityDetectorFront(SherpaOnnxVoiceActivityDetector const* vad);
// Removes the oldest segment from the queue but does not free the copy that Front returned.
// Leaving out Pop makes Front return the same segment again, and a drain loop would not end.
void SherpaOnnxVoiceActivityDetectorPop(SherpaOnnxVoiceActivityDetector const* vad);
// Call at the end of the audio: speech still in progress is closed and queued as a segment. Drain
// the queue once more afterwards, or that last segment is lost.
void SherpaOnnxVoiceActivityDetectorFlush(SherpaOnnxVoiceActivityDetector const* vad);
// Restarts the sample count, so start values from before and after a Reset are not on the same
// time line. A caller that reports absolute times has to add its own offset.
void SherpaOnnxVoiceActivityDetectorReset(SherpaOnnxVoiceActivityDetector const* vad);
// Frees the segment together with its samples; call it once for each non-NULL Front result.
void SherpaOnnxDestroySpeechSegment(SherpaOnnxSpeechSegment const* segment);

// Offline speaker diarization.
SherpaOnnxOfflineSpeakerDiarization const* SherpaOnnxCreateOfflineSpeakerDiarization(
    SherpaOnnxOfflineSpeakerDiarizationConfig const* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(SherpaOnnxOfflineSpeakerDiarization const* sd);
// Process takes no sample rate, so ask here for the one the models expect and resample the audio
// to it beforehand.
int32_t SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(SherpaOnnxOfflineSpeakerDiarization const* sd);
// Only config->clustering is read.
void SherpaOnnxOfflineSpeakerDiarizationSetConfig(
    SherpaOnnxOfflineSpeakerDiarization const* sd, SherpaOnnxOfflineSpeakerDiarizationConfig const* config);
SherpaOnnxOfflineSpeakerDiarizationResult const* SherpaOnnxOfflineSpeakerDiarizationProcess(
    SherpaOnnxOfflineSpeakerDiarization const* sd, float const* samples, int32_t n);
// Read this count before walking the sorted array: the array carries neither a length nor an end
// marker.
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    SherpaOnnxOfflineSpeakerDiarizationResult const* result);
// A new array of GetNumSegments elements, NULL when there are none; free the whole array with
// SherpaOnnxOfflineSpeakerDiarizationDestroySegment.
SherpaOnnxOfflineSpeakerDiarizationSegment const* SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    SherpaOnnxOfflineSpeakerDiarizationResult const* result);
// Takes the pointer to the first element and releases the whole array in one call; do not call it
// per segment.
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(SherpaOnnxOfflineSpeakerDiarizationSegment const* segments);
// The result and the sorted array are separate allocations, so releasing one does not release the
// other. Both need their own call.
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(SherpaOnnxOfflineSpeakerDiarizationResult const* result);

// Linear resampler. The cutoff is passed in a floating-point register: keep it float.
SherpaOnnxLinearResampler const* SherpaOnnxCreateLinearResampler(
    int32_t samp_rate_in_hz, int32_t samp_rate_out_hz, float filter_cutoff_hz, int32_t num_zeros);
// Keep one resampler for each continuous stream of audio, since it carries filter state from one
// call to the next; sharing it would mix the sources.
void SherpaOnnxDestroyLinearResampler(SherpaOnnxLinearResampler const* resampler);
// A non-zero flush marks the last chunk and emits the tail held back by the filter. Going from
// 48000 to 16000 Hz, 480 input samples correspond to 160 output samples, but a call without flush
// may return fewer, so use n from the result and not the computed ratio.
SherpaOnnxResampleOut const* SherpaOnnxLinearResamplerResample(
    SherpaOnnxLinearResampler const* resampler, float const* input, int32_t input_dim, int32_t flush);
// Releases the struct and its samples together; each Resample result needs one such call.
void SherpaOnnxLinearResamplerResampleFree(SherpaOnnxResampleOut const* out);

} // extern "C"

// ---- Layout pins (x86-64, LP64) -------------------------------------------------------------

#define ZARN_SHERPA_PIN_SIZE(type, size, align)           \
    static_assert(sizeof(type) == (size), #type " size"); \
    static_assert(alignof(type) == (align), #type " alignment")
// Checked at compile time and adds nothing to the binary. The pins compare positions and sizes,
// not types: an int32_t declared as float passes them, so types have to be compared by hand. The
// macro ends without a semicolon because each use supplies it.
#define ZARN_SHERPA_PIN(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

// Alignment is pinned along with size because it decides where an enclosing struct may place this
// one. Eight bytes with alignment 4 let model_config follow at 8 without padding.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxFeatureConfig, 8, 4);
ZARN_SHERPA_PIN(SherpaOnnxFeatureConfig, sample_rate, 0);
ZARN_SHERPA_PIN(SherpaOnnxFeatureConfig, feature_dim, 4);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxHomophoneReplacerConfig, 24, 8);
ZARN_SHERPA_PIN(SherpaOnnxHomophoneReplacerConfig, dict_dir, 0);
ZARN_SHERPA_PIN(SherpaOnnxHomophoneReplacerConfig, lexicon, 8);
ZARN_SHERPA_PIN(SherpaOnnxHomophoneReplacerConfig, rule_fsts, 16);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineTransducerModelConfig, 24, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineTransducerModelConfig, encoder, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineTransducerModelConfig, decoder, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineTransducerModelConfig, joiner, 16);

// Size and alignment suffice for this group: each struct has one pointer, and the first member of
// such a struct is always at offset 0.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineParaformerModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineNemoEncDecCtcModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineTdnnModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineDolphinModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineZipformerCtcModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineWenetCtcModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineOmnilingualAsrCtcModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineMedAsrCtcModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineFireRedAsrCtcModelConfig, 8, 8);

// Four pointers fill 32 bytes and three int32_t reach 44; alignment 8 rounds the size up to 48.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineWhisperModelConfig, 48, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineWhisperModelConfig, encoder, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineWhisperModelConfig, decoder, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineWhisperModelConfig, language, 16);
ZARN_SHERPA_PIN(SherpaOnnxOfflineWhisperModelConfig, task, 24);
ZARN_SHERPA_PIN(SherpaOnnxOfflineWhisperModelConfig, tail_paddings, 32);
ZARN_SHERPA_PIN(SherpaOnnxOfflineWhisperModelConfig, enable_token_timestamps, 36);
ZARN_SHERPA_PIN(SherpaOnnxOfflineWhisperModelConfig, enable_segment_timestamps, 40);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineSenseVoiceModelConfig, 24, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSenseVoiceModelConfig, model, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSenseVoiceModelConfig, language, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSenseVoiceModelConfig, use_itn, 16);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineMoonshineModelConfig, 40, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineMoonshineModelConfig, preprocessor, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineMoonshineModelConfig, encoder, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineMoonshineModelConfig, uncached_decoder, 16);
ZARN_SHERPA_PIN(SherpaOnnxOfflineMoonshineModelConfig, cached_decoder, 24);
ZARN_SHERPA_PIN(SherpaOnnxOfflineMoonshineModelConfig, merged_decoder, 32);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineFireRedAsrModelConfig, 16, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFireRedAsrModelConfig, encoder, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFireRedAsrModelConfig, decoder, 8);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineCanaryModelConfig, 40, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCanaryModelConfig, encoder, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCanaryModelConfig, decoder, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCanaryModelConfig, src_lang, 16);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCanaryModelConfig, tgt_lang, 24);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCanaryModelConfig, use_pnc, 32);

// Six pointers reach 48 and four four-byte fields reach 64, where language fits without a gap. itn
// then ends at 76, so four bytes of padding precede hotwords at 80.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineFunASRNanoModelConfig, 88, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, encoder_adaptor, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, llm, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, embedding, 16);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, tokenizer, 24);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, system_prompt, 32);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, user_prompt, 40);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, max_new_tokens, 48);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, temperature, 52);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, top_p, 56);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, seed, 60);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, language, 64);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, itn, 72);
ZARN_SHERPA_PIN(SherpaOnnxOfflineFunASRNanoModelConfig, hotwords, 80);

// Four pointers reach 32 and five four-byte fields reach 52, so hotwords moves up to 56 and the
// struct ends at 64.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineQwen3ASRModelConfig, 64, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, conv_frontend, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, encoder, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, decoder, 16);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, tokenizer, 24);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, max_total_len, 32);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, max_new_tokens, 36);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, temperature, 40);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, top_p, 44);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, seed, 48);
ZARN_SHERPA_PIN(SherpaOnnxOfflineQwen3ASRModelConfig, hotwords, 56);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineCohereTranscribeModelConfig, 32, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCohereTranscribeModelConfig, encoder, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCohereTranscribeModelConfig, decoder, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCohereTranscribeModelConfig, language, 16);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCohereTranscribeModelConfig, use_punct, 24);
ZARN_SHERPA_PIN(SherpaOnnxOfflineCohereTranscribeModelConfig, use_itn, 28);

// Each offset is the previous one plus the size of that member, for example 312 + 88 = 400 after
// funasr_nano and 472 + 32 = 504 at the end. When a nested struct changes, the first failing pin
// in this block shows where the shift begins.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineModelConfig, 504, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, transducer, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, paraformer, 24);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, nemo_ctc, 32);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, whisper, 40);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, tdnn, 88);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, tokens, 96);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, num_threads, 104);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, debug, 108);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, provider, 112);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, model_type, 120);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, modeling_unit, 128);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, bpe_vocab, 136);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, telespeech_ctc, 144);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, sense_voice, 152);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, moonshine, 176);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, fire_red_asr, 216);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, dolphin, 232);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, zipformer_ctc, 240);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, canary, 248);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, wenet_ctc, 288);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, omnilingual, 296);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, medasr, 304);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, funasr_nano, 312);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, fire_red_asr_ctc, 400);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, qwen3_asr, 408);
ZARN_SHERPA_PIN(SherpaOnnxOfflineModelConfig, cohere_transcribe, 472);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineLMConfig, 16, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineLMConfig, model, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineLMConfig, scale, 8);

// The nested configs are contiguous: 8 + 504 = 512 for lm_config and 512 + 16 = 528 for
// decoding_method. After that, each lone int32_t or float before a pointer is followed by four
// bytes of padding, as with max_active_paths at 536 and hotwords_file at 544.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineRecognizerConfig, 608, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, feat_config, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, model_config, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, lm_config, 512);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, decoding_method, 528);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, max_active_paths, 536);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, hotwords_file, 544);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, hotwords_score, 552);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, rule_fsts, 560);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, rule_fars, 568);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, blank_penalty, 576);
ZARN_SHERPA_PIN(SherpaOnnxOfflineRecognizerConfig, hr, 584);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineTransducerModelConfig, 24, 8);
ZARN_SHERPA_PIN(SherpaOnnxOnlineTransducerModelConfig, encoder, 0);
ZARN_SHERPA_PIN(SherpaOnnxOnlineTransducerModelConfig, decoder, 8);
ZARN_SHERPA_PIN(SherpaOnnxOnlineTransducerModelConfig, joiner, 16);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineParaformerModelConfig, 16, 8);
ZARN_SHERPA_PIN(SherpaOnnxOnlineParaformerModelConfig, encoder, 0);
ZARN_SHERPA_PIN(SherpaOnnxOnlineParaformerModelConfig, decoder, 8);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineZipformer2CtcModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineNemoCtcModelConfig, 8, 8);
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineToneCtcModelConfig, 8, 8);

// num_threads, debug and tokens_buf_size each stand alone before a pointer-aligned member, so each
// takes eight bytes instead of four.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineModelConfig, 136, 8);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, transducer, 0);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, paraformer, 24);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, zipformer2_ctc, 40);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, tokens, 48);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, num_threads, 56);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, provider, 64);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, debug, 72);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, model_type, 80);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, modeling_unit, 88);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, bpe_vocab, 96);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, tokens_buf, 104);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, tokens_buf_size, 112);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, nemo_ctc, 120);
ZARN_SHERPA_PIN(SherpaOnnxOnlineModelConfig, t_one_ctc, 128);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineCtcFstDecoderConfig, 16, 8);
ZARN_SHERPA_PIN(SherpaOnnxOnlineCtcFstDecoderConfig, graph, 0);
ZARN_SHERPA_PIN(SherpaOnnxOnlineCtcFstDecoderConfig, max_active, 8);

// Five four-byte fields run from 152 to 172, and hotwords_file then needs padding up to 176.
// Removing one of them would end the run at 168 and move the rest of the struct down by eight
// bytes.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOnlineRecognizerConfig, 272, 8);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, feat_config, 0);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, model_config, 8);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, decoding_method, 144);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, max_active_paths, 152);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, enable_endpoint, 156);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, rule1_min_trailing_silence, 160);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, rule2_min_trailing_silence, 164);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, rule3_min_utterance_length, 168);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, hotwords_file, 176);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, hotwords_score, 184);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, ctc_fst_decoder_config, 192);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, rule_fsts, 208);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, rule_fars, 216);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, blank_penalty, 224);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, hotwords_buf, 232);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, hotwords_buf_size, 240);
ZARN_SHERPA_PIN(SherpaOnnxOnlineRecognizerConfig, hr, 248);

// The five four-byte fields end at 28 and the size rounds to 32. Swapping two of them would leave
// the size unchanged, so only the offset pins catch a wrong order.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxSileroVadModelConfig, 32, 8);
ZARN_SHERPA_PIN(SherpaOnnxSileroVadModelConfig, model, 0);
ZARN_SHERPA_PIN(SherpaOnnxSileroVadModelConfig, threshold, 8);
ZARN_SHERPA_PIN(SherpaOnnxSileroVadModelConfig, min_silence_duration, 12);
ZARN_SHERPA_PIN(SherpaOnnxSileroVadModelConfig, min_speech_duration, 16);
ZARN_SHERPA_PIN(SherpaOnnxSileroVadModelConfig, window_size, 20);
ZARN_SHERPA_PIN(SherpaOnnxSileroVadModelConfig, max_speech_duration, 24);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxTenVadModelConfig, 32, 8);
ZARN_SHERPA_PIN(SherpaOnnxTenVadModelConfig, model, 0);
ZARN_SHERPA_PIN(SherpaOnnxTenVadModelConfig, threshold, 8);
ZARN_SHERPA_PIN(SherpaOnnxTenVadModelConfig, min_silence_duration, 12);
ZARN_SHERPA_PIN(SherpaOnnxTenVadModelConfig, min_speech_duration, 16);
ZARN_SHERPA_PIN(SherpaOnnxTenVadModelConfig, window_size, 20);
ZARN_SHERPA_PIN(SherpaOnnxTenVadModelConfig, max_speech_duration, 24);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxVadModelConfig, 88, 8);
ZARN_SHERPA_PIN(SherpaOnnxVadModelConfig, silero_vad, 0);
ZARN_SHERPA_PIN(SherpaOnnxVadModelConfig, sample_rate, 32);
ZARN_SHERPA_PIN(SherpaOnnxVadModelConfig, num_threads, 36);
ZARN_SHERPA_PIN(SherpaOnnxVadModelConfig, provider, 40);
ZARN_SHERPA_PIN(SherpaOnnxVadModelConfig, debug, 48);
ZARN_SHERPA_PIN(SherpaOnnxVadModelConfig, ten_vad, 56);

// The library allocates this struct and our code reads it, so a wrong offset would yield a wild
// samples pointer. Four bytes of padding follow start.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxSpeechSegment, 24, 8);
ZARN_SHERPA_PIN(SherpaOnnxSpeechSegment, start, 0);
ZARN_SHERPA_PIN(SherpaOnnxSpeechSegment, samples, 8);
ZARN_SHERPA_PIN(SherpaOnnxSpeechSegment, n, 16);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, 16, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, model, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig, window_shift_ratio, 8);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineSpeakerSegmentationModelConfig, 32, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerSegmentationModelConfig, pyannote, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerSegmentationModelConfig, num_threads, 16);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerSegmentationModelConfig, debug, 20);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerSegmentationModelConfig, provider, 24);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxSpeakerEmbeddingExtractorConfig, 24, 8);
ZARN_SHERPA_PIN(SherpaOnnxSpeakerEmbeddingExtractorConfig, model, 0);
ZARN_SHERPA_PIN(SherpaOnnxSpeakerEmbeddingExtractorConfig, num_threads, 8);
ZARN_SHERPA_PIN(SherpaOnnxSpeakerEmbeddingExtractorConfig, debug, 12);
ZARN_SHERPA_PIN(SherpaOnnxSpeakerEmbeddingExtractorConfig, provider, 16);

ZARN_SHERPA_PIN_SIZE(SherpaOnnxFastClusteringConfig, 12, 4);
ZARN_SHERPA_PIN(SherpaOnnxFastClusteringConfig, num_clusters, 0);
ZARN_SHERPA_PIN(SherpaOnnxFastClusteringConfig, threshold, 4);
ZARN_SHERPA_PIN(SherpaOnnxFastClusteringConfig, compute_confidence, 8);

// 32 + 24 = 56 places clustering, and its 12 bytes put min_duration_on at 68. The last float ends
// at 76, rounded up to 80 for the pointers inside.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineSpeakerDiarizationConfig, 80, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding, 32);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering, 56);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on, 68);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off, 72);

// The size is also the array stride: element 3 of the sorted array starts at byte 48.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxOfflineSpeakerDiarizationSegment, 16, 4);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationSegment, start, 0);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationSegment, end, 4);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationSegment, speaker, 8);
ZARN_SHERPA_PIN(SherpaOnnxOfflineSpeakerDiarizationSegment, confidence, 12);

// n ends at 12 and the size rounds up to 16. This struct too is filled by the library and only
// read here.
ZARN_SHERPA_PIN_SIZE(SherpaOnnxResampleOut, 16, 8);
ZARN_SHERPA_PIN(SherpaOnnxResampleOut, samples, 0);
ZARN_SHERPA_PIN(SherpaOnnxResampleOut, n, 8);

#undef ZARN_SHERPA_PIN
#undef ZARN_SHERPA_PIN_SIZE
