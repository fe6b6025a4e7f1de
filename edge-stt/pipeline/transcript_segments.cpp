/*
 * Turns the recognizer's tokens for one chunk into timed words and groups those words into
 * sentence segments. Tokens are first merged into word drafts whose times count from the start of
 * the chunk; the chunk's own start is added only when a finished group becomes a segment. When no
 * token time is above zero, the recognized text is used whole instead.
 */
#include "edge-stt/pipeline/transcript_segments.h"

#include "common/text/utf8.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace zarn::stt {

namespace {

constexpr std::string_view word_marker = "\u2581";

// Skipped tokens: control tokens "<|…" and anything in angle brackets ("<blk>", "<unk>").
bool is_control_token(std::string_view token)
{
    if (token.starts_with("<|"))
        return true;
    // The size test comes first because front() and back() need a non-empty token.
    return token.size() >= 2 && token.front() == '<' && token.back() == '>';
}

struct WordDraft {
    std::string text;
    float start = 0.0f;
    float end = 0.0f;
};

// The group must not be empty, since the segment takes its bounds from the first and last word.
// Only those bounds are rounded; the word times keep full precision.
Segment make_segment(std::vector<WordDraft> const& group, float offset_s, std::uint64_t id)
{
    Segment segment;
    segment.id = id;
    std::string joined;
    for (auto const& draft : group) {
        if (!segment.words.empty())
            joined += ' ';
        joined += draft.text;
        segment.words.push_back(Word { draft.text, draft.start + offset_s, draft.end + offset_s });
    }
    segment.text = std::string(trim_white_space(joined));
    segment.start = round_to_ms(segment.words.front().start);
    segment.end = round_to_ms(segment.words.back().end);
    return segment;
}

bool ends_sentence(std::string_view text)
{
    // Only the end matters, so trimming both ends is the same as trimming the end.
    text = trim_white_space(text);
    return !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
}

}

float round_to_ms(float seconds)
{
    return std::round(seconds * 1000.0f) / 1000.0f;
}

std::string_view trim_white_space(std::string_view text)
{
    return common::text::trim_unicode_white_space(text);
}

std::vector<Segment> chunk_segments(RecognitionResult const& result, float chunk_start_s, float chunk_end_s)
{
    auto const& ts = result.timestamps;
    std::vector<Segment> segments;
    // Also true for an empty list. A single time above zero is enough to take the token path.
    if (std::none_of(ts.begin(), ts.end(), [](float t) { return t > 0.0f; })) {
        auto const text = trim_white_space(result.text);
        if (!text.empty())
            segments.push_back(Segment {
                .id = 0,
                .start = round_to_ms(chunk_start_s),
                .end = round_to_ms(chunk_end_s),
                .text = std::string(text),
            });
        return segments;
    }

    std::vector<float> durations = result.durations;
    if (durations.empty()) {
        durations.resize(ts.size());
        for (std::size_t i = 0; i < ts.size(); ++i) {
            // Without durations, a token lasts until the next one starts, the last until the chunk
            // ends, and at most half a second. Times 0.0, 0.2 and 1.5 in a 1.8 s chunk give 0.2,
            // 0.5 and 0.3. Times that run backwards give 0.
            float const next = i + 1 < ts.size() ? ts[i + 1] : chunk_end_s - chunk_start_s;
            durations[i] = std::min(0.5f, std::max(0.0f, next - ts[i]));
        }
    }

    std::vector<WordDraft> words;
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
        std::string_view token = result.tokens[i];
        if (is_control_token(token))
            continue;
        float const t = i < ts.size() ? ts[i] : 0.0f;
        float const d = i < durations.size() ? durations[i] : 0.0f;
        bool const starts_word = token.starts_with(" ") || token.starts_with(word_marker);
        if (starts_word) {
            for (;;) {
                if (token.starts_with(" "))
                    token.remove_prefix(1);
                else if (token.starts_with(word_marker))
                    token.remove_prefix(word_marker.size());
                else
                    break;
            }
            // A token made only of markers opens an empty word, which the next unmarked token
            // fills.
            words.push_back(WordDraft { std::string(token), t, t + d });
        } else if (!words.empty()) {
            words.back().text += token;
            words.back().end = t + d;
        } else {
            words.push_back(WordDraft { std::string(token), t, t + d });
        }
    }

    std::vector<WordDraft> group;
    for (auto& word : words) {
        // Tested before the move below empties the word. "3.14" does not close a sentence, but
        // "Dr." does.
        bool const closes = ends_sentence(word.text);
        group.push_back(std::move(word));
        if (closes) {
            segments.push_back(make_segment(group, chunk_start_s, segments.size()));
            group.clear();
        }
    }
    // Words after the last closing mark still form a segment.
    if (!group.empty())
        segments.push_back(make_segment(group, chunk_start_s, segments.size()));
    return segments;
}

}
