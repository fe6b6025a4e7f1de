// state.json, the journal's whole durable state as one compact JSON document:
//   {"version":3,"entries":[Entry…],"admission_floor_ms":u64,"contexts":[Context…]}
// Entry has 19 members in a fixed order (absent values written as null; an entry without a
// session record has no "session" member); Context 8. Retained events and streamed text are never
// written.
//
// Reading: records by name, unknown members skipped, a member named twice in a record refused
// ("duplicate field `x`"), required members refused when missing ("missing field `x`"), type and
// range errors with the typed readers' texts, every message ending "at line {} column {}". Values
// embedded whole (the dossier, an interruption, terminal metadata, a continuation, tool calls)
// keep the last of a repeated member. Nesting is limited to 127 levels over the whole document.
// A record whose stored text is exactly what encoding it would give keeps that text as its encoded
// text (checked against the encoder piece by piece while reading), so that the open's write-back
// copies it instead of encoding it again; a record stored in any other form is encoded anew.
//
// Errors: "acp_journal_capacity: snapshot exceeds 40 MiB" (nothing written), the texts of
// write_file_atomically_in. Pure functions apart from the write; the caller serialises writers.
#pragma once

#include "common/files/atomic_write.h"
#include "edge-core/acp/record/journal_state.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::edge::acp {

// The state as state.json bytes.
std::string encode_journal_snapshot(JournalState const& state);

// Encodes, checks the size bound, then replaces the file inside the held folder.
std::expected<void, std::string> write_journal_snapshot(int folder, std::filesystem::path const& state_path,
    JournalState const& state, std::size_t max_snapshot_bytes,
    common::files::AtomicWriteFaults const* faults = nullptr);

// The reader's message with its position, or the state (failure absent, events unavailable).
std::expected<JournalState, std::string> deserialize_journal_state(std::string_view bytes);
// The same, the records that keep their stored text referring to `bytes` instead of copying it.
std::expected<JournalState, std::string> deserialize_journal_state(std::shared_ptr<std::string const> bytes);

// The compact sizes of a context's dossier and interruption (0 when absent), from its encoded text.
std::size_t context_dossier_bytes(Context const& context);
std::size_t context_interruption_bytes(Context const& context);

// The JSON size of an entry's prompt (0 when absent): from its encoded text when it has one, which
// a record read from state.json usually does, without looking at the prompt again.
std::size_t entry_prompt_bytes(Entry const& entry);

// The JSON-string length of `text`: quotes and escapes counted.
std::size_t json_string_length(std::string_view text);

}
