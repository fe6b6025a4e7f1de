/*
 * Shrinks an overfull cache to its most useful rows: every frame gets a score per speaker, the
 * scores are adjusted, and the highest of all speakers together decide which rows are copied.
 * Minus infinity marks a frame that may not be chosen for a speaker, and it survives the later
 * boosts because adding to it changes nothing. Plus infinity marks a silence slot. top_order ranks
 * both the boosts and the final choice, so ties go to the earlier entry in both. No state is kept
 * between calls.
 */
#include "edge-stt/diarize/nemotron/speaker_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace zarn::stt {

namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();
constexpr float plus_infinity = std::numeric_limits<float>::infinity();

// A count from a double: rounded down, negative or NaN as 0.
std::size_t floor_count(double value)
{
    // Written as a negated comparison so that NaN, which compares false, also gives 0.
    if (!(value > 0.0))
        return 0;
    return static_cast<std::size_t>(std::floor(value));
}

// max(a, b) where a NaN operand is ignored.
float max_ignoring_nan(float a, float b)
{
    if (std::isnan(a))
        return b;
    if (std::isnan(b))
        return a;
    return std::max(a, b);
}

// Adds `boost` to the best `count` scores of every speaker column.
void boost_top_scores(
    std::vector<float>& scores, std::size_t rows, std::size_t speakers, std::size_t count, float boost)
{
    if (count == 0)
        return;
    // One buffer serves all speakers, because top_order wants contiguous values and a speaker's
    // scores lie `speakers` apart.
    std::vector<float> column(rows);
    for (std::size_t j = 0; j < speakers; ++j) {
        for (std::size_t t = 0; t < rows; ++t)
            column[t] = scores[t * speakers + j];
        // The order is fixed before any score of this column changes, so one call boosts a row at
        // most once per speaker.
        auto const order = top_order(column);
        for (std::size_t k = 0; k < std::min(count, rows); ++k)
            scores[order[k] * speakers + j] += boost;
    }
}

}

SpeakerCacheCounts speaker_cache_counts(DiarizationConstants const& c)
{
    // The cache rows each speaker may count on once its silence slots are taken off. With a length
    // of 80, 4 speakers and 4 silence slots the share is 16, and a rate of 0.5 gives a count of 8.
    // A negative share with a positive rate ends as 0 in floor_count.
    double const share = static_cast<double>(c.num_speakers == 0 ? 0 : c.speaker_cache_length / c.num_speakers)
        - static_cast<double>(c.speaker_cache_silence_frames_per_speaker);
    return SpeakerCacheCounts {
        .min_positive = floor_count(c.min_positive_scores_rate * share),
        .strong_boost = floor_count(c.strong_boost_rate * share),
        .weak_boost = floor_count(c.weak_boost_rate * share),
    };
}

std::vector<std::size_t> top_order(std::span<float const> values)
{
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    // The values 1, 3, 3 give the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
    return order;
}

CompressedCache compress_speaker_cache(std::span<float const> embeddings, std::span<float const> probabilities,
    std::size_t rows, DiarizationConstants const& constants, SpeakerCacheCounts const& counts)
{
    auto const speakers = static_cast<std::size_t>(constants.num_speakers);
    auto const hidden = static_cast<std::size_t>(constants.hidden_size);
    auto const cache_length = static_cast<std::size_t>(constants.speaker_cache_length);
    auto const silence_slots = static_cast<std::size_t>(constants.speaker_cache_silence_frames_per_speaker);
    auto const threshold = static_cast<float>(constants.prediction_score_threshold);
    auto const latest_boost = static_cast<float>(constants.latest_frames_score_boost);
    float const ln2 = std::log(2.0f);
    // The model may give fewer probability rows than the cache holds (its output is shorter than
    // the context it was given); the missing rows are the last ones. A row without probabilities
    // counts as a row of zeros: confident for no speaker, so it is never chosen.
    rows = std::min(rows, embeddings.size() / hidden);
    // Never above rows. Rows from here on keep the minus infinity they start with.
    std::size_t const scored_rows = std::min(rows, probabilities.size() / speakers);

    // 1. Scores.
    std::vector<float> scores(rows * speakers, minus_infinity);
    for (std::size_t t = 0; t < scored_rows; ++t) {
        auto const q = probabilities.subspan(t * speakers, speakers);
        std::vector<float> l(speakers);
        float sum = 0.0f;
        for (std::size_t j = 0; j < speakers; ++j) {
            // The threshold is a floor under the logarithm: a probability of 1 gives
            // log(threshold) and not log(0), and a NaN probability gives the same.
            l[j] = std::log(max_ignoring_nan(1.0f - q[j], threshold));
            sum += l[j];
        }
        // A speaker's own l[j] cancels out of the sum, which leaves log(q[j]) plus log(1 - q) of
        // the others plus ln2. The score is high when this speaker is likely and the others are
        // not: 0.9 and 0.1 give the first about 0.48, while 0.8 and 0.8 give both about -1.14. A
        // probability of 0.5 or less, or NaN, rules the frame out.
        for (std::size_t j = 0; j < speakers; ++j)
            scores[t * speakers + j]
                = q[j] > 0.5f ? std::log(max_ignoring_nan(q[j], threshold)) - l[j] + sum + ln2 : minus_infinity;
    }

    // 2. Confident speakers lose their weak frames.
    for (std::size_t j = 0; j < speakers; ++j) {
        std::size_t positive = 0;
        for (std::size_t t = 0; t < rows; ++t)
            positive += scores[t * speakers + j] > 0.0f ? 1 : 0;
        // A speaker with too few clearly positive frames keeps its weak ones, which would
        // otherwise leave it with hardly any candidates.
        if (positive < counts.min_positive)
            continue;
        // Stops at scored_rows because probabilities has no rows beyond it.
        for (std::size_t t = 0; t < scored_rows; ++t) {
            float& score = scores[t * speakers + j];
            if (score <= 0.0f && probabilities[t * speakers + j] > 0.5f)
                score = minus_infinity;
        }
    }

    // 3. The newest frames are favoured.
    for (std::size_t t = cache_length; t < rows; ++t)
        for (std::size_t j = 0; j < speakers; ++j)
            scores[t * speakers + j] += latest_boost;

    // 4. Each speaker's best frames, twice.
    boost_top_scores(scores, rows, speakers, counts.strong_boost, 1.3862944f);
    // Ranks the scores as the first pass left them, so a row can receive both boosts, 2.0794416
    // together.
    boost_top_scores(scores, rows, speakers, counts.weak_boost, 0.6931472f);

    // 5. Flatten speaker by speaker, with the silence slots (always chosen first).
    std::size_t const width = rows + silence_slots;
    // Entry j * width + t is speaker j's frame t. With 5 rows and 1 silence slot, index 8 is
    // speaker 1's frame 2 and index 5 is speaker 0's silence slot. A frame can be chosen once for
    // each speaker, so it may appear more than once in the result.
    std::vector<float> flat(speakers * width);
    for (std::size_t j = 0; j < speakers; ++j)
        for (std::size_t t = 0; t < width; ++t)
            flat[j * width + t] = t < rows ? scores[t * speakers + j] : plus_infinity;

    // 6. Choose.
    auto const order = top_order(flat);
    std::size_t const kept = std::min(cache_length, flat.size());
    // One past the last real index, so these entries sort behind all chosen ones.
    std::size_t const disabled = flat.size();
    std::vector<std::size_t> positions(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept));
    // Fewer eligible frames than kept leaves some minus infinity entries among the chosen. They
    // are replaced before the sort, or they would land in the middle of a speaker's block.
    for (auto& position : positions)
        if (flat[position] == minus_infinity)
            position = disabled;
    // Back from score order to speaker blocks, each in time order with its silence slots last.
    std::sort(positions.begin(), positions.end());

    // 7. Gather.
    CompressedCache result;
    result.embeddings.reserve(kept * hidden);
    result.probabilities.reserve(kept * speakers);
    for (auto const position : positions) {
        // The remainder gives the frame within its block. The disabled index is a multiple of
        // width and would give frame 0, so it is mapped past the rows by hand.
        std::size_t const t = position == disabled ? width : position % width;
        if (position == disabled || t >= rows) {
            // silence_embeds has to hold exactly `hidden` values, or all later rows would shift.
            result.embeddings.insert(
                result.embeddings.end(), constants.silence_embeds.begin(), constants.silence_embeds.end());
            result.probabilities.insert(result.probabilities.end(), speakers, 0.0f);
        } else {
            auto const e = embeddings.subspan(t * hidden, hidden);
            result.embeddings.insert(result.embeddings.end(), e.begin(), e.end());
            if (t < scored_rows) {
                auto const p = probabilities.subspan(t * speakers, speakers);
                result.probabilities.insert(result.probabilities.end(), p.begin(), p.end());
            } else {
                result.probabilities.insert(result.probabilities.end(), speakers, 0.0f);
            }
        }
    }
    return result;
}

}
