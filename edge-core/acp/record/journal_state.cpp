/*
 * Copy-on-write access to shared journal records, equality that avoids walking shared contents,
 * and the JSON form of a checkpoint with the limits measured on it. A mutation starts from
 * copy_journal_state and then passes each reference it will change through own_entry or
 * own_context, so holders of the earlier state keep seeing the old record.
 */
#include "edge-core/acp/record/journal_state.h"

#include "common/json/json_writer.h"

#include <algorithm>

namespace zarn::edge::acp {

bool operator==(ReplayBuffer const& a, ReplayBuffer const& b)
{
    if (a.floor_sequence != b.floor_sequence || a.retained_bytes != b.retained_bytes
        || a.events_available != b.events_available)
        return false;
    if (a.events == b.events)
        return true;
    // The four-iterator form also compares lengths, so a buffer that is a prefix of the other is
    // unequal.
    return std::equal(a.events->begin(), a.events->end(), b.events->begin(), b.events->end(),
        [](auto const& x, auto const& y) { return x == y || *x == *y; });
}

Entry& own_entry(EntryRef& ref)
{
    // With a count of 2 the record is cloned and `ref` repointed; a second call then finds a count
    // of 1 and edits in place. References taken before the clone still name the old record.
    if (ref.use_count() != 1)
        ref = std::make_shared<Entry>(*ref);
    // Cleared after the clone, so the other holders' record keeps its encoded text.
    ref->encoded.clear();
    return *ref;
}

Context& own_context(ContextRef& ref)
{
    if (ref.use_count() != 1)
        ref = std::make_shared<Context>(*ref);
    ref->encoded.clear();
    return *ref;
}

JournalState copy_journal_state(JournalState const& state)
{
    JournalState copy;
    copy.entries = state.entries;
    copy.contexts = state.contexts;
    copy.admission_floor_ms = state.admission_floor_ms;
    copy.version = state.version;
    return copy;
}

bool turn_entries_eq(std::vector<EntryRef> const& a, std::vector<EntryRef> const& b)
{
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](auto const& x, auto const& y) { return x == y || *x == *y; });
}

bool retained_contexts_eq(std::vector<ContextRef> const& a, std::vector<ContextRef> const& b)
{
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](auto const& x, auto const& y) { return x == y || *x == *y; });
}

bool journal_states_eq(JournalState const& a, JournalState const& b)
{
    return a.version == b.version && a.admission_floor_ms == b.admission_floor_ms && a.failure == b.failure
        && turn_entries_eq(a.entries, b.entries) && retained_contexts_eq(a.contexts, b.contexts);
}

common::json::Value checkpoint_to_json(Checkpoint const& checkpoint)
{
    common::json::Value object = common::json::Value::object();
    object["observed"] = checkpoint.observed;
    object["truncated"] = checkpoint.truncated;
    common::json::Value calls = common::json::Value::object();
    for (auto const& [name, call] : checkpoint.calls)
        calls[name] = call;
    object["calls"] = std::move(calls);
    return object;
}

bool checkpoint_rules_hold(Checkpoint const& checkpoint, JournalLimits const& limits)
{
    // Count and names are checked before any JSON is built.
    if (checkpoint.calls.size() > limits.max_checkpoint_calls)
        return false;
    for (auto const& [name, call] : checkpoint.calls) {
        if (name.empty() || name.size() > limits.max_call_name_bytes || !call.is_object())
            return false;
    }
    // Depth and size include the wrapping object: an empty checkpoint already takes 47 bytes.
    common::json::Value const object = checkpoint_to_json(checkpoint);
    return !common::json::nests_deeper_than(object, limits.max_checkpoint_depth)
        && common::json::write(object).size() <= limits.max_checkpoint_bytes;
}

}
