// The turn journal's state in memory (JournalState) and the records it holds: retained turns
// (Entry, with its tool checkpoint and replay buffer) and retained conversation contexts
// (Context). state.json is its durable form (journal_snapshot.h).
//
// Entries and contexts are held by shared pointer and shared between the journal's state and the
// copy a mutation works on: the copy is a list of pointers, and a change first takes its own copy
// of the one record it changes (own_entry, own_context). Retained events are shared the same way,
// so a mutation never duplicates the up to 128 MiB of events a full journal keeps for replay.
// Equality compares pointers first and contents only where they differ.
//
// Plain values: the journal's lock (turn_journal.h) guards the state; these functions take no lock.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/record/journal_limits.h"
#include "edge-core/acp/record/session_usage.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::acp {

// A turn's tool checkpoint: "calls" ordered by name (byte order), each a JSON object.
struct Checkpoint {
    bool observed = false;
    bool truncated = false;
    std::map<std::string, common::json::Value> calls {};

    friend bool operator==(Checkpoint const&, Checkpoint const&) = default;
};

struct RetainedEvent {
    common::json::Value value;
    std::uint64_t sequence = 0;
    // The length of the event's compact JSON text.
    std::uint64_t size = 0;

    friend bool operator==(RetainedEvent const&, RetainedEvent const&) = default;
};

using RetainedEvents = std::deque<std::shared_ptr<RetainedEvent const>>;

// A record's encoded snapshot text, kept with the record so that a snapshot re-encodes only the
// records a mutation changed (a record read from state.json starts with its stored text when that
// is the encoder's exact form). For a context it also notes how many bytes of that text its dossier
// and its interruption take, the sizes its budget counts. A copy of a record copies it (same content, same text);
// own_entry and own_context drop it before the record changes. It takes no part in equality. Safe to fill from several
// threads that encode records they share.
// A record read from state.json refers to its part of the text that was read, which it then holds:
// every such record shares the one text, kept until the last of them is gone (at most the snapshot
// bound), instead of a copy of its own.
struct EncodedRecord {
    std::string text;
    std::shared_ptr<std::string const> source {};
    std::string_view stored {};
    std::size_t dossier_bytes = 0;
    std::size_t interruption_bytes = 0;
    // For an entry, how many bytes of the text its prompt takes (0 when it has none).
    std::size_t prompt_bytes = 0;

    // The text, stored or encoded.
    std::string_view view() const { return source ? stored : std::string_view(text); }
};

class EncodedText {
public:
    EncodedText() = default;
    EncodedText(EncodedText const& other)
        : text_(other.text_.load())
    {
    }
    EncodedText& operator=(EncodedText const& other)
    {
        text_.store(other.text_.load());
        return *this;
    }
    friend bool operator==(EncodedText const&, EncodedText const&) { return true; }

    std::shared_ptr<EncodedRecord const> get() const { return text_.load(); }
    void set(std::shared_ptr<EncodedRecord const> text) const { text_.store(std::move(text)); }
    void clear() { text_.store(nullptr); }

private:
    mutable std::atomic<std::shared_ptr<EncodedRecord const>> text_ {};
};

// A turn's events kept for replay, in memory only.
struct ReplayBuffer {
    std::shared_ptr<RetainedEvents const> events = std::make_shared<RetainedEvents const>();
    std::uint64_t floor_sequence = 0;
    std::uint64_t retained_bytes = 0;
    // False for an entry loaded from state.json: its events were not kept.
    bool events_available = false;

    friend bool operator==(ReplayBuffer const& a, ReplayBuffer const& b);
};

// One retained turn. Fields in the order of the snapshot's members, then the parts kept only in
// memory.
struct Entry {
    std::string agent;
    std::string conversation;
    std::string turn;
    std::string result_id;
    std::uint64_t generation = 0;
    std::uint64_t last_sequence = 0;
    std::string payload_hash;
    std::optional<std::string> prompt {};
    std::optional<std::uint64_t> issued_at_ms {};
    std::uint64_t created = 0;
    std::optional<std::uint64_t> started {};
    std::optional<std::uint64_t> ended {};
    std::optional<common::json::Value> terminal {};
    std::optional<SessionUsage> session {};
    Checkpoint tools {};
    std::optional<common::json::Value> continued_from {};
    std::optional<std::string> session_binding {};
    std::optional<std::string> released {};
    bool conversation_claimed = false;

    ReplayBuffer replay {};
    // What the agent streamed so far (at most 65,536 bytes) and whether its start was cut.
    std::string streamed_text {};
    bool is_streamed_text_truncated = false;

    EncodedText encoded {};

    friend bool operator==(Entry const&, Entry const&) = default;
};

// The retained context of one conversation.
struct Context {
    std::string agent;
    std::string conversation;
    std::string binding;
    common::json::Value dossier {};
    std::optional<common::json::Value> interruption {};
    std::optional<std::string> continuation_turn {};
    std::uint64_t touched_ms = 0;
    std::optional<std::string> session {};

    EncodedText encoded {};

    friend bool operator==(Context const&, Context const&) = default;
};

using EntryRef = std::shared_ptr<Entry>;
using ContextRef = std::shared_ptr<Context>;

struct JournalState {
    std::vector<EntryRef> entries {};
    std::vector<ContextRef> contexts {};
    std::optional<std::string> failure {};
    std::uint64_t admission_floor_ms = 0;
    std::uint32_t version = 3;
};

// The record behind `ref`, made this holder's own first when another holder shares it.
Entry& own_entry(EntryRef& ref);
Context& own_context(ContextRef& ref);

// The copy a mutation works on: shares every record, no failure.
JournalState copy_journal_state(JournalState const& state);

bool turn_entries_eq(std::vector<EntryRef> const& a, std::vector<EntryRef> const& b);
bool retained_contexts_eq(std::vector<ContextRef> const& a, std::vector<ContextRef> const& b);
// Version, floor, entries, contexts and failure.
bool journal_states_eq(JournalState const& a, JournalState const& b);

// {"observed","truncated","calls"} with calls in name order.
common::json::Value checkpoint_to_json(Checkpoint const& checkpoint);

// What every stored checkpoint keeps to, whether read from a snapshot or copied from an
// interruption: at most 32 calls, names of 1 to 289 bytes, each call an object, 32 KiB of compact
// JSON, and shallow enough to be carried into an interruption and read back.
bool checkpoint_rules_hold(Checkpoint const& checkpoint, JournalLimits const& limits);

}
