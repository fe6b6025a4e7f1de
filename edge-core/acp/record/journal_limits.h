// Every bound and age rule of the turn journal, with the values the system uses as defaults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zarn::edge::acp {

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
    // Replay: per retained event, per entry, per reply.
    std::size_t max_event_bytes = 131'072;
    std::size_t max_retained_events = 128;
    std::size_t max_retained_event_bytes = 524'288;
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
