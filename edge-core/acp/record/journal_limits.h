// Every bound and age rule of the turn journal, with the values the system uses as defaults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::edge::acp {

// The snapshot reader counts nesting over the whole document, as the frame reader counts it over a
// frame. A value an entry or a context holds as a member (terminal metadata, a session record, a
// tool checkpoint, a dossier, an interruption) starts below the document, its list and its record,
// so it may itself nest only three levels less. A value that arrived in a peer's frame may be
// deeper than that: it is refused where it would be recorded, never written.
inline constexpr std::size_t snapshot_max_depth = 127;
inline constexpr std::size_t record_member_max_depth = snapshot_max_depth - 3;

struct JournalLimits {
    std::size_t max_profiles = 32;
    std::size_t max_snapshot_bytes = 41'943'040;
    std::size_t max_entries = 1'024;
    std::size_t max_unreleased_entries = 256;
    std::size_t max_id_bytes = 256;
    // A prompt's size written as a JSON string, quotes and escapes counted.
    std::size_t max_prompt_json_bytes = 131'072;
    std::size_t max_terminal_bytes = 131'072;
    std::size_t max_streamed_text_bytes = 65'536;
    std::size_t max_checkpoint_calls = 32;
    std::size_t max_checkpoint_bytes = 32'768;
    std::size_t max_call_name_bytes = 289;
    // A tool checkpoint also travels inside an interruption, one level further down.
    std::size_t max_checkpoint_depth = record_member_max_depth - 1;
    std::size_t max_terminal_depth = record_member_max_depth;
    std::size_t max_dossier_depth = record_member_max_depth;
    // Replay: per retained event, per entry, per reply.
    std::size_t max_event_bytes = 131'072;
    std::size_t max_retained_events = 128;
    std::size_t max_retained_event_bytes = 524'288;
    // Every retained turn's events together.
    std::size_t max_journal_event_bytes = 8'388'608;
    std::size_t replay_page_events = 32;
    std::size_t replay_page_bytes = 524'288;
    // Contexts and their dossier budget.
    std::size_t max_contexts = 1'024;
    std::size_t max_context_bytes = 16'777'216;
    std::size_t max_dossier_bytes = 131'072;
    std::size_t max_interruption_bytes = 196'608;
    // Ages, in milliseconds.
    std::uint64_t admission_max_age_ms = 604'799'999;
    std::uint64_t admission_max_ahead_ms = 300'000;
    std::uint64_t result_expiry_ms = 86'400'000;
    std::uint64_t entry_removal_ms = 604'800'000;
    // Told to the cloud in every status.
    std::uint64_t retention_secs = 86'400;
};

}
