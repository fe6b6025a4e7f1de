/*
 * Decides whether a requested turn may start and records it in the journal before the caller gets
 * a recorder for it. admit_turn checks identifiers and prompt first, then does the rest inside one
 * journal->mutate call: it looks for a retained entry of the same turn, checks the issue time,
 * makes room, matches any continuation against the conversation's context and appends the entry. A
 * re-sent turn has to be found before the time and capacity checks, or it would be refused instead
 * of answered with its status. The other functions check shapes and build the hash that tells a
 * re-sent turn from a changed one.
 */
#include "edge-core/acp/record/turn_admission.h"

#include "common/crypto/random.h"
#include "common/crypto/sha256.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/record/journal_snapshot.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/acp/record/turn_replay.h"

#include <algorithm>
#include <set>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// Shared by two checks in admit_turn: no released entry is left to drop, or too many entries are
// still unreleased.
constexpr std::string_view capacity_text = "acp_record_capacity: acknowledge retained results before another turn";

// An unsigned value is read as uint64 so that 2^63 and above still count as positive; they would
// not fit int64. Zero, negative numbers and non-integers give false.
bool is_json_positive_integer(Value const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() != 0;
    if (value.is_number_integer())
        return value.get<std::int64_t>() > 0;
    return false;
}

// Takes either [observed, truncated, calls] or an object with those names, so [true, false, {}]
// equals the object with the same three values. The pointers refer into `value`, and nothing is
// copied until all three have the right type. Single calls are not looked at here;
// read_tool_checkpoint puts the result through checkpoint_rules_hold.
std::expected<Checkpoint, std::string> checkpoint_from_value(Value const& value)
{
    std::string const malformed = "acp_continuation_invalid: malformed tool checkpoint";
    Checkpoint checkpoint;
    Value const* observed = nullptr;
    Value const* truncated = nullptr;
    Value const* calls = nullptr;
    if (value.is_array()) {
        if (value.size() != 3)
            return std::unexpected(malformed);
        observed = &value[0];
        truncated = &value[1];
        calls = &value[2];
    } else if (value.is_object()) {
        // Values are objects read from JSON text, so each name occurs once.
        observed = value.contains("observed") ? &value["observed"] : nullptr;
        truncated = value.contains("truncated") ? &value["truncated"] : nullptr;
        calls = value.contains("calls") ? &value["calls"] : nullptr;
    } else {
        return std::unexpected(malformed);
    }
    // The null tests must stay first: a name absent from the object form leaves its pointer null.
    if (!observed || !truncated || !calls || !observed->is_boolean() || !truncated->is_boolean() || !calls->is_object())
        return std::unexpected(malformed);
    checkpoint.observed = observed->get<bool>();
    checkpoint.truncated = truncated->get<bool>();
    for (auto const& [name, call] : calls->items())
        checkpoint.calls[name] = call;
    return checkpoint;
}

// A missing member and an explicit null look the same to the caller. Neither can equal a
// continuation field that passed is_bounded_parent_identity.
Value member_or_null(Value const& object, char const* name)
{
    auto const found = object.find(name);
    return found == object.end() ? Value(nullptr) : *found;
}

}

// The size test and the four lookups together rule out extra members. admit_turn relies on this
// before it indexes the continuation by name, and loading a journal applies the same test to a
// stored `continued_from`.
bool is_bounded_parent_identity(Value const& value, JournalLimits const& limits)
{
    if (!value.is_object() || value.size() != 4)
        return false;
    auto const turn_id = value.find("turn_id");
    auto const result_id = value.find("result_id");
    auto const generation = value.find("generation");
    auto const binding = value.find("binding");
    if (turn_id == value.end() || result_id == value.end() || generation == value.end() || binding == value.end())
        return false;
    if (!turn_id->is_string() || turn_id->get_ref<std::string const&>().empty()
        || turn_id->get_ref<std::string const&>().size() > limits.max_id_bytes)
        return false;
    if (!result_id->is_string() || !is_hex_text(result_id->get_ref<std::string const&>(), 32))
        return false;
    if (!is_json_positive_integer(*generation))
        return false;
    return binding->is_string() && is_hex_text(binding->get_ref<std::string const&>(), 64);
}

std::string admission_payload_hash(TurnAdmission const& admission)
{
    // With a digest the array has three elements, with null standing in for an absent
    // continuation; without one it has two. The differing lengths keep the two forms apart.
    // Changing any form would make a re-sent turn conflict with its entry already on disk.
    if (admission.content_digest) {
        Value input = Value::array();
        input.push_back(admission.prompt);
        input.push_back(*admission.content_digest);
        input.push_back(admission.continuation.value_or(Value(nullptr)));
        return common::crypto::sha256_hex(common::json::write(input));
    }
    if (admission.continuation) {
        Value input = Value::array();
        input.push_back(admission.prompt);
        input.push_back(*admission.continuation);
        return common::crypto::sha256_hex(common::json::write(input));
    }
    return common::crypto::sha256_hex(admission.prompt);
}

std::expected<Checkpoint, std::string> read_tool_checkpoint(
    std::vector<ContextRef> const& contexts, TurnAdmission const& admission, JournalLimits const& limits)
{
    // A fresh turn has no earlier tool calls to carry over, so it starts as fully observed with an
    // empty call list.
    if (!admission.continuation)
        return Checkpoint { .observed = true, .truncated = false, .calls = {} };
    ContextRef const* context = find_context(contexts, admission.agent, admission.conversation);
    // Each test guards the next: the context must exist, hold an interruption, and that must be an
    // object with the member before it is indexed below.
    if (!context || !(*context)->interruption || !(*context)->interruption->is_object()
        || !(*context)->interruption->contains("tool_checkpoint"))
        return std::unexpected(std::string("acp_continuation_invalid: missing tool checkpoint"));
    auto checkpoint = checkpoint_from_value((*(*context)->interruption)["tool_checkpoint"]);
    // The continuation's entry keeps this checkpoint: it must be one the journal reads back.
    if (checkpoint && !checkpoint_rules_hold(*checkpoint, limits))
        return std::unexpected(std::string("acp_continuation_invalid: malformed tool checkpoint"));
    return checkpoint;
}

std::expected<std::optional<Value>, std::string> retained_admission_status(JournalState const& state,
    TurnAdmission const& admission, std::string const& payload_hash, JournalLimits const& limits, std::uint64_t now_ms)
{
    for (auto const& entry : state.entries) {
        if (!entry_matches_turn(*entry, admission.agent, admission.conversation, admission.turn))
            continue;
        // An issue time present on one side and absent on the other also counts as a difference,
        // so a re-send must repeat the original timestamp, not only the content.
        if (entry->payload_hash != payload_hash || entry->issued_at_ms != admission.issued_at_ms)
            return std::unexpected(
                std::string("acp_turn_conflict: retained admission has different content or timestamp"));
        return project_turn_status(*entry, limits, now_ms);
    }
    return std::nullopt;
}

std::expected<AdmissionOutcome, std::string> admit_turn(
    std::shared_ptr<TurnJournal> const& journal, TurnAdmission const& admission)
{
    auto const& limits = journal->limits();
    std::string const payload_hash = admission_payload_hash(admission);
    for (auto const* id : { &admission.agent, &admission.conversation, &admission.turn }) {
        if (id->empty() || id->size() > limits.max_id_bytes)
            return std::unexpected(std::string("acp_turn_identity_invalid: identifiers must be 1..256 bytes"));
    }
    // Generation 0 names no running agent; an entry carrying it would be refused by every later open.
    if (admission.generation == 0)
        return std::unexpected(std::string("acp_turn_identity_invalid: generation must not be 0"));
    // The length is that of the prompt as a JSON string, not its raw size. Loading holds an
    // entry's prompt bytes to the same limit, so a longer prompt must not be stored.
    if (json_string_length(admission.prompt) > limits.max_prompt_json_bytes)
        return std::unexpected(
            std::string("acp_prompt_context_capacity: the prompt exceeds the durable restoration budget"));

    using Step = std::expected<std::variant<Value, std::string>, std::string>;
    // The step's value tells the two successes apart: a Value is the status of a retained turn, a
    // string is the result id of a newly appended one.
    auto admitted = journal->mutate([&](JournalState& state) -> Step {
        std::uint64_t const now = journal->now_ms();
        prune_expired_entries(state, limits, now);
        auto retained = retained_admission_status(state, admission, payload_hash, limits, now);
        if (!retained)
            return std::unexpected(std::move(retained).error());
        if (*retained)
            return Step(std::move(**retained));
        if (admission.issued_at_ms) {
            std::uint64_t const issued = *admission.issued_at_ms;
            // An issue time ahead of the clock gives age 0. With now 1000 and issued 1200 the
            // unsigned subtraction would wrap to a huge age; instead the max-ahead limit decides.
            // The floor test also refuses an issue time of 0, which the load rules do not accept.
            std::uint64_t const age = now > issued ? now - issued : 0;
            if (age > limits.admission_max_age_ms || issued > now + limits.admission_max_ahead_ms
                || issued <= state.admission_floor_ms)
                return std::unexpected(
                    std::string("acp_admission_expired: request is outside this profile's retained admission window"));
        } else if (state.admission_floor_ms != 0) {
            return std::unexpected(std::string(
                "acp_admission_required: compacted history requires a stable original admission timestamp"));
        }
        // Drops released entries from the front until one more fits. New entries are appended, so
        // the front holds the earlier admissions. Unreleased entries are never dropped here.
        while (state.entries.size() >= limits.max_entries) {
            auto const released = std::find_if(state.entries.begin(), state.entries.end(),
                [](EntryRef const& entry) { return entry->released.has_value(); });
            if (released == state.entries.end())
                return std::unexpected(std::string(capacity_text));
            // The floor remembers how far history was dropped. If the floor is 500 and the dropped
            // entry was issued at 700, it becomes 700, and a re-send issued at 700 is then refused
            // rather than run again. An entry without an issue time counts by its creation time.
            std::uint64_t const floor = (*released)->issued_at_ms.value_or((*released)->created);
            state.admission_floor_ms = std::max(state.admission_floor_ms, floor);
            state.entries.erase(released);
        }
        auto const unreleased = std::count_if(
            state.entries.begin(), state.entries.end(), [](EntryRef const& entry) { return !entry->released; });
        if (static_cast<std::size_t>(unreleased) >= limits.max_unreleased_entries)
            return std::unexpected(std::string(capacity_text));

        // A result id drawn twice would make every later open refuse the snapshot: draw again.
        std::set<std::string_view> retained_ids;
        // The views point into the entries' own strings, so the set may only be used until the
        // entries change; the draw loop below is its only user.
        for (auto const& entry : state.entries)
            retained_ids.insert(entry->result_id);
        std::string result_id;
        do {
            auto drawn = common::crypto::random_hex_id(16);
            if (!drawn)
                return std::unexpected(drawn.error());
            result_id = std::move(*drawn);
        } while (retained_ids.contains(result_id));

        if (admission.continuation && !is_bounded_parent_identity(*admission.continuation, limits))
            return std::unexpected(std::string("acp_continuation_invalid: expected a bounded parent identity"));

        ContextRef* context_ref = find_context(state.contexts, admission.agent, admission.conversation);
        std::optional<std::string> binding_key;
        if (!context_ref) {
            if (admission.continuation)
                return std::unexpected(std::string("acp_session_context_lost: continuation has no retained session"));
        } else {
            // Taken before the context is changed below; it is compared with the continuation's
            // binding and stored in the new entry.
            binding_key = context_binding_key(**context_ref);
            auto const& interruption = (*context_ref)->interruption;
            if (!interruption) {
                if (admission.continuation)
                    return std::unexpected(
                        std::string("acp_continuation_stale: interrupted result is no longer current"));
            } else if (!admission.continuation) {
                return std::unexpected(
                    std::string("acp_resume_required: this conversation was interrupted; use Resume to "
                                "continue from its retained context"));
            } else {
                Value const& continuation = *admission.continuation;
                Value const empty = Value::object();
                // An interruption that is not an object is treated as empty. Its members then read
                // as null, which no checked continuation field equals, so the result is a
                // mismatch.
                Value const& recorded = interruption->is_object() ? *interruption : empty;
                bool const is_same = continuation["binding"] == Value(*binding_key)
                    && continuation["result_id"] == member_or_null(recorded, "result_id")
                    && continuation["turn_id"] == member_or_null(recorded, "turn_id")
                    && continuation["generation"] == member_or_null(recorded, "generation");
                if (!is_same)
                    return std::unexpected(
                        std::string("acp_continuation_mismatch: continuation does not name this interrupted session"));
                auto const& claimed = (*context_ref)->continuation_turn;
                // A claim by the same turn passes: with "t7" recorded, "t7" goes on and "t8" is
                // refused.
                if (claimed && *claimed != admission.turn)
                    return std::unexpected(
                        std::string("acp_continuation_in_progress: a continuation already owns this interruption"));
                own_context(*context_ref).continuation_turn = admission.turn;
            }
            own_context(*context_ref).touched_ms = now;
        }
        auto tools = read_tool_checkpoint(state.contexts, admission, limits);
        if (!tools)
            return std::unexpected(tools.error());

        // Runs before the new entry is appended, so only earlier entries of the conversation are
        // marked. Testing the flag first leaves already marked entries untouched.
        for (auto& entry : state.entries) {
            if (entry->agent == admission.agent && entry->conversation == admission.conversation
                && !entry->conversation_claimed)
                own_entry(entry).conversation_claimed = true;
        }
        auto entry = std::make_shared<Entry>();
        entry->agent = admission.agent;
        entry->conversation = admission.conversation;
        entry->turn = admission.turn;
        // Copied, not moved, because the id is also returned to build the TurnRecorder.
        entry->result_id = result_id;
        entry->generation = admission.generation;
        entry->payload_hash = payload_hash;
        entry->prompt = admission.prompt;
        entry->issued_at_ms = admission.issued_at_ms;
        entry->created = now;
        entry->tools = std::move(*tools);
        entry->continued_from = admission.continuation;
        entry->session_binding = binding_key;
        entry->replay.events_available = true;
        state.entries.push_back(std::move(entry));
        return Step(std::move(result_id));
    });
    if (!admitted)
        return std::unexpected(admitted.error());
    if (auto* status = std::get_if<Value>(&*admitted))
        return AdmissionOutcome(AdmissionExisting { std::move(*status) });
    return AdmissionOutcome(std::in_place_type<TurnRecorder>, std::move(std::get<std::string>(*admitted)), journal);
}

}
