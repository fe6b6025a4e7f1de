/*
 * Runs the model over a recording chunk by chunk and joins the logits of the chunks into one
 * matrix of probabilities. For each chunk, nemotron_diarize hands run_step a window of mel rows
 * and a context made of the cache followed by the FIFO. The chunk's embeddings then join the FIFO;
 * when that overflows, its oldest rows move to the cache, which is compressed once it is too long.
 * The chunks must run in order, since each context is built from the steps before it. The first
 * error ends the whole call without a partial result.
 */
#include "edge-stt/diarize/nemotron/streaming_diarizer.h"

#include "edge-stt/diarize/nemotron/log_mel.h"
#include "edge-stt/diarize/nemotron/speaker_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace zarn::stt {

namespace {

constexpr std::size_t mel_bins = 128;

// What one chunk leaves for the next. The embeddings are rows of `hidden` values and the
// probabilities rows of `speakers` values, both oldest first until a compression reorders the
// cache.
struct SpeakerCacheState {
    std::vector<float> cache;
    std::vector<float> cache_probabilities;
    // False until the first compression. Up to then a spill takes the cache's probabilities afresh
    // from the current step's output; afterwards it uses the stored ones, which were gathered
    // together with the compressed rows.
    bool has_valid_probabilities = false;
    std::vector<float> fifo;
};

struct StepOutput {
    std::vector<float> logits;
    std::vector<float> embeds;
};

// Copies the half-open range of rows [from, to). An empty or reversed range gives an empty vector,
// as happens when the model's output ends before the rows asked for.
template <typename T>
std::vector<T> rows_of(std::span<T const> matrix, std::size_t width, std::size_t from, std::size_t to)
{
    if (to <= from)
        return {};
    return std::vector<T>(matrix.begin() + static_cast<std::ptrdiff_t>(from * width),
        matrix.begin() + static_cast<std::ptrdiff_t>(to * width));
}

std::expected<StepOutput, std::string> run_step(NemotronDiarizer const& diarizer, std::span<float const> mel,
    std::size_t mel_rows, std::int64_t valid_mel, std::span<float const> context, std::size_t context_rows,
    std::size_t hidden)
{
    std::array<std::int64_t, 3> const mel_shape { 1, static_cast<std::int64_t>(mel_rows), mel_bins };
    auto chunk_mel = onnx::Tensor::create(mel_shape, mel);
    if (!chunk_mel)
        return std::unexpected(fmt::format("diarization step chunk_mel: {}", chunk_mel.error()));
    std::array<std::int64_t, 1> const mel_length_value { valid_mel };
    // An empty shape makes a scalar tensor, which holds one value.
    auto chunk_mel_length = onnx::Tensor::create(std::span<std::int64_t const> {}, mel_length_value);
    if (!chunk_mel_length)
        return std::unexpected(fmt::format("diarization step chunk_mel_length: {}", chunk_mel_length.error()));
    std::array<std::int64_t, 3> const context_shape { 1, static_cast<std::int64_t>(context_rows),
        static_cast<std::int64_t>(hidden) };
    auto context_embeds = onnx::Tensor::create(context_shape, context);
    if (!context_embeds)
        return std::unexpected(fmt::format("diarization step context_embeds: {}", context_embeds.error()));
    std::array<std::int64_t, 1> const context_length_value { static_cast<std::int64_t>(context_rows) };
    auto context_length = onnx::Tensor::create(std::span<std::int64_t const> {}, context_length_value);
    if (!context_length)
        return std::unexpected(fmt::format("diarization step context_length: {}", context_length.error()));

    std::array<onnx::SessionInput, 4> const inputs {
        onnx::SessionInput { "chunk_mel", *chunk_mel },
        onnx::SessionInput { "chunk_mel_length", *chunk_mel_length },
        onnx::SessionInput { "context_embeds", *context_embeds },
        onnx::SessionInput { "context_length", *context_length },
    };

    // Taken only after the inputs are built, and held until the return, so that it covers both the
    // run and the copying of the outputs into step.
    auto guard = diarizer.model().lock();
    if (!guard)
        return std::unexpected(std::string("model lock poisoned"));
    onnx::Session const& session = guard->session();
    // Every output is asked for, so that a missing one is told by name rather than by the run.
    std::vector<std::string_view> names;
    for (auto const& output : session.outputs())
        names.push_back(output.name);
    // The outputs come back in the order of names, which is why a position in names serves as an
    // index into them below.
    auto outputs = session.run(inputs, names);
    if (!outputs)
        return std::unexpected(fmt::format("diarization step run: {}", outputs.error()));
    StepOutput step;
    for (std::string_view wanted : { std::string_view("logits"), std::string_view("embeds") }) {
        auto const found = std::find(names.begin(), names.end(), wanted);
        if (found == names.end())
            return std::unexpected(fmt::format("diarization step has no `{}` output", wanted));
        auto values = (*outputs)[static_cast<std::size_t>(found - names.begin())].floats();
        if (!values)
            return std::unexpected(fmt::format("diarization step {}: {}", wanted, values.error()));
        (wanted == "logits" ? step.logits : step.embeds).assign(values->begin(), values->end());
    }
    return step;
}

}

float logistic(float x)
{
    // Each branch raises e to a power of zero or less, which cannot overflow. For -200 the first
    // form would need e^200, beyond a float, while the second gives 0.
    if (x >= 0.0f)
        return 1.0f / (1.0f + std::exp(-x));
    float const e = std::exp(x);
    return e / (1.0f + e);
}

std::expected<SpeakerProbabilities, std::string> nemotron_diarize(
    NemotronDiarizer const& diarizer, std::span<float const> samples)
{
    auto const& constants = diarizer.constants();
    auto const speakers = static_cast<std::size_t>(constants.num_speakers);
    auto const hidden = static_cast<std::size_t>(constants.hidden_size);
    // At least 1, because it is used as a divisor; the chunk length is the loop's step, and 0
    // would never advance it.
    auto const factor = std::max<std::size_t>(1, static_cast<std::size_t>(constants.subsampling_factor));
    auto const chunk_length = std::max<std::size_t>(1, static_cast<std::size_t>(constants.chunk_length));
    auto const right_context = static_cast<std::size_t>(constants.chunk_right_context);
    auto const fifo_length = static_cast<std::size_t>(constants.fifo_length);
    auto const update_period = static_cast<std::size_t>(constants.speaker_cache_update_period);
    auto const cache_length = static_cast<std::size_t>(constants.speaker_cache_length);

    auto mel = compute_log_mel(diarizer, samples);
    if (!mel)
        return std::unexpected(std::move(mel).error());
    std::size_t const mel_frames = mel->size() / mel_bins;
    // Rounded up, so that a partial last group still gets a frame: 1001 mel rows at a factor of 8
    // give 126 frames. No mel rows give no frames, and the loop is skipped.
    std::size_t const frames = (mel_frames + factor - 1) / factor;
    auto const counts = speaker_cache_counts(constants);
    std::span<float const> const mel_matrix(*mel);

    SpeakerCacheState state;
    std::vector<float> output;
    std::vector<float> context;
    for (std::size_t start = 0; start < frames; start += chunk_length) {
        std::size_t const end = std::min(frames, start + chunk_length);
        std::size_t const chunk_frames = end - start;
        std::size_t const mel_start = start * factor;
        // The window reaches past the chunk by the right context, cut at the end of the recording.
        // With a factor of 8, a chunk of frames 10 to 20 and a right context of 2, it covers mel
        // rows 80 to 176.
        std::size_t const mel_end = std::min(mel_frames, (end + right_context) * factor);
        // The recording's last mel row is passed but not counted as valid. With 1001 rows, a last
        // chunk that starts at row 1000 has one row and a valid length of 0.
        auto const valid
            = static_cast<std::int64_t>(std::min(mel_frames - 1, mel_end)) - static_cast<std::int64_t>(mel_start);

        std::size_t const cache_rows = state.cache.size() / hidden;
        std::size_t const fifo_rows = state.fifo.size() / hidden;
        std::size_t const context_rows = cache_rows + fifo_rows;
        // Cache first, then FIFO. The slices of the output taken below rely on this order: cache
        // rows, FIFO rows, then the chunk.
        context = state.cache;
        context.insert(context.end(), state.fifo.begin(), state.fifo.end());

        auto step = run_step(diarizer, mel_matrix.subspan(mel_start * mel_bins, (mel_end - mel_start) * mel_bins),
            mel_end - mel_start, std::max<std::int64_t>(0, valid), context, context_rows, hidden);
        if (!step)
            return std::unexpected(std::move(step).error());

        // Probabilities pooled over each diarization frame's mel rows.
        std::size_t const logit_rows = step->logits.size() / speakers;
        // The logits have `factor` rows for each diarization frame; an incomplete group at the end
        // is dropped.
        std::size_t const pooled_rows = logit_rows / factor;
        std::vector<float> pooled(pooled_rows * speakers, 0.0f);
        for (std::size_t b = 0; b < pooled_rows; ++b)
            for (std::size_t s = 0; s < speakers; ++s) {
                // The mean is taken over probabilities, not logits: at a factor of 2, logits of 0
                // and 100 pool to 0.75.
                float sum = 0.0f;
                for (std::size_t j = 0; j < factor; ++j)
                    sum += logistic(step->logits[(b * factor + j) * speakers + s]);
                pooled[b * speakers + s] = sum / static_cast<float>(factor);
            }

        // This chunk's embeddings join the FIFO.
        std::size_t const embed_rows = step->embeds.size() / hidden;
        // Ends with the chunk's own frames. The right context behind them is left out, since those
        // frames come again as part of a later chunk. The limits to embed_rows keep the range
        // inside a shorter output.
        std::size_t const embed_end = std::min(context_rows + chunk_frames, embed_rows);
        std::size_t const embed_start = std::min(context_rows, embed_end);
        std::vector<float> new_fifo = state.fifo;
        auto const chunk_embeds = rows_of<float>(step->embeds, hidden, embed_start, embed_end);
        new_fifo.insert(new_fifo.end(), chunk_embeds.begin(), chunk_embeds.end());
        std::size_t const new_fifo_rows = new_fifo.size() / hidden;

        if (new_fifo_rows > fifo_length) {
            // At least the excess and at least the update period, but no more than there is. With
            // a limit of 40, 50 rows and a period of 30, 30 rows leave and 20 stay, so the next
            // chunks may fit without another spill.
            std::size_t const pop = std::min(new_fifo_rows, std::max(new_fifo_rows - fifo_length, update_period));
            // The pooled rows behind the cache belong to the FIFO and this chunk, in the same
            // order as new_fifo, so the first `pop` of them match the rows that leave.
            auto const fifo_probabilities = rows_of<float>(
                pooled, speakers, std::min(cache_rows, pooled_rows), std::min(pooled_rows, cache_rows + new_fifo_rows));
            std::vector<float> probabilities = state.has_valid_probabilities
                ? state.cache_probabilities
                : rows_of<float>(pooled, speakers, 0, std::min(cache_rows, pooled_rows));
            std::vector<float> cache = state.cache;
            cache.insert(cache.end(), new_fifo.begin(), new_fifo.begin() + static_cast<std::ptrdiff_t>(pop * hidden));
            // The pooled output may be shorter than the rows that leave. The probabilities then
            // have fewer rows than the cache, which compress_speaker_cache accepts.
            std::size_t const taken = std::min(pop, fifo_probabilities.size() / speakers);
            probabilities.insert(probabilities.end(), fifo_probabilities.begin(),
                fifo_probabilities.begin() + static_cast<std::ptrdiff_t>(taken * speakers));
            state.fifo.assign(new_fifo.begin() + static_cast<std::ptrdiff_t>(pop * hidden), new_fifo.end());
            // A cache of exactly cache_length rows is kept as it is.
            if (cache.size() / hidden > cache_length) {
                auto compressed
                    = compress_speaker_cache(cache, probabilities, cache.size() / hidden, constants, counts);
                state.cache = std::move(compressed.embeddings);
                state.cache_probabilities = std::move(compressed.probabilities);
                state.has_valid_probabilities = true;
            } else {
                state.cache = std::move(cache);
                state.cache_probabilities = std::move(probabilities);
            }
        } else {
            state.fifo = std::move(new_fifo);
        }

        // Only the chunk's own rows are added to the output, at mel resolution; the logits of the
        // context and of the right context are skipped.
        std::size_t const from = std::min(logit_rows, context_rows * factor);
        std::size_t const to = std::min(logit_rows, (context_rows + chunk_frames) * factor);
        output.insert(output.end(), step->logits.begin() + static_cast<std::ptrdiff_t>(from * speakers),
            step->logits.begin() + static_cast<std::ptrdiff_t>(to * speakers));
    }

    // The last frame may stand for fewer than `factor` mel rows: 126 frames at a factor of 8 give
    // 1008 rows, which are cut to 1001. An output that is already shorter is not padded.
    if (output.size() > mel_frames * speakers)
        output.resize(mel_frames * speakers);
    // The output holds logits until here; the pooling above worked on its own converted values.
    for (auto& value : output)
        value = logistic(value);
    return SpeakerProbabilities { .values = std::move(output), .slots = speakers };
}

}
