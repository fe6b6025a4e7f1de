/*
 * Keeps one context per agent and conversation in the journal's state and decides when it is
 * replaced, evicted, refused or read back. The functions that take a TurnJournal work inside a
 * mutate callback and report a refusal as that callback's error. Retaining encodes the dossier
 * first, stores it, evicts old contexts until the budget fits, then checks the result against the
 * limits. Loading compares the agent's binding and then the adapter version before it hands a
 * dossier out. The version helpers at the end serve that last comparison.
 */
#include "edge-core/acp/record/session_context.h"

#include "common/crypto/sha256.h"
#include "common/json/json_writer.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"
#include "edge-core/acp/record/journal_snapshot.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/acp/record/turn_outcome.h"

#include <fmt/format.h>

#include <set>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// Used for two refusals in retain_session_context: nothing left to evict, and a context list that
// still breaks context_rules_hold afterwards.
constexpr std::string_view capacity_text
    = "acp_session_context_capacity: close an unused conversation or reduce its context";

common::logging::Logger& retention_log()
{
    static auto& log = common::logging::logger("zarn_edge_core::acp::record::context::retention");
    return log;
}

}

// Returns the address of the vector's element, not of the context behind it, so a caller can
// change the reference itself or work out its index. The pointer goes stale once the vector grows
// or an element is erased. A null result means no match.
ContextRef* find_context(std::vector<ContextRef>& contexts, std::string_view agent, std::string_view conversation)
{
    for (auto& context : contexts) {
        if (context->agent == agent && context->conversation == conversation)
            return &context;
    }
    return nullptr;
}

ContextRef const* find_context(
    std::vector<ContextRef> const& contexts, std::string_view agent, std::string_view conversation)
{
    // The cast lets both overloads share one search. The mutable overload only reads the vector,
    // and the result becomes const again on return.
    return find_context(const_cast<std::vector<ContextRef>&>(contexts), agent, conversation);
}

// A stored session key wins. Otherwise the key is the hash of a two-element JSON array: binding
// "ab" with dossier id "s1" hashes ["ab","s1"], and a dossier without an id hashes ["ab",null].
// Interrupted turns are matched on this key, so a change to the array's order or content would
// stop entries recorded earlier from matching.
std::string context_binding_key(Context const& context)
{
    if (context.session)
        return *context.session;
    Value pair = Value::array();
    pair.push_back(context.binding);
    if (context.dossier.is_object() && context.dossier.contains("id"))
        pair.push_back(context.dossier["id"]);
    else
        pair.push_back(nullptr);
    return common::crypto::sha256_hex(common::json::write(pair));
}

// Sets an existing member to null instead of erasing it, so the dossier keeps its full set of
// members. A dossier without the member is left as it is.
void clear_dossier_briefing(Value& dossier)
{
    if (dossier.is_object() && dossier.contains("briefing"))
        dossier["briefing"] = nullptr;
}

// Counts the dossier and the interruption, not the ids or the binding. Retaining adds and
// subtracts this same figure, so its running total stays exact while contexts are evicted.
std::size_t context_retained_size(Context const& context)
{
    return context_dossier_bytes(context) + context_interruption_bytes(context);
}

// Checks the number of contexts and then each one alone. The byte budget over all contexts
// together is not checked here; the eviction loop in retain_session_context enforces it.
bool context_rules_hold(std::vector<ContextRef> const& contexts, JournalLimits const& limits)
{
    if (contexts.size() > limits.max_contexts)
        return false;
    // The views point into the contexts' own strings, which stay unchanged while this function
    // runs.
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (auto const& ref : contexts) {
        Context const& context = *ref;
        if (context.agent.empty() || context.agent.size() > limits.max_id_bytes || context.conversation.empty()
            || context.conversation.size() > limits.max_id_bytes)
            return false;
        if (!is_hex_text(context.binding, 64) || (context.session && !is_hex_text(*context.session, 64)))
            return false;
        if (!context.dossier.is_object() || context_dossier_bytes(context) > limits.max_dossier_bytes)
            return false;
        if (context.interruption
            && (!context.interruption->is_object()
                || context_interruption_bytes(context) > limits.max_interruption_bytes))
            return false;
        // The pair must be unique, not the conversation alone: two agents may each hold a context
        // for the same conversation name.
        if (!pairs.emplace(context.agent, context.conversation).second)
            return false;
    }
    return true;
}

// Does nothing, without an error, when the result is unknown, its entry was not interrupted, the
// context is gone, or the entry belongs to another session than the context now holds.
void record_context_interruption(JournalState& state, std::string const& result_id)
{
    auto const found = std::find_if(state.entries.begin(), state.entries.end(),
        [&](EntryRef const& entry) { return entry->result_id == result_id; });
    if (found == state.entries.end() || !entry_interrupted(**found))
        return;
    Entry const& entry = **found;
    ContextRef* context_ref = find_context(state.contexts, entry.agent, entry.conversation);

    Value original_prompt = nullptr;
    // A continued turn takes the prompt from the interruption already stored, so a chain keeps its
    // first prompt. If turn 1 asks "fix the tests" and is interrupted, and turn 2 continues it and
    // is interrupted too, the new record still says "fix the tests". With no prompt to find, the
    // member is null.
    if (!entry.continued_from) {
        if (entry.prompt)
            original_prompt = *entry.prompt;
    } else if (context_ref && (*context_ref)->interruption && (*context_ref)->interruption->is_object()) {
        auto const& interruption = *(*context_ref)->interruption;
        if (interruption.contains("original_prompt"))
            original_prompt = interruption["original_prompt"];
    }
    Value object = Value::object();
    object["original_prompt"] = std::move(original_prompt);
    object["turn_id"] = entry.turn;
    object["result_id"] = entry.result_id;
    object["generation"] = entry.generation;
    object["tool_checkpoint"] = checkpoint_to_json(entry.tools);

    // The keys differ when the conversation has moved to another session since the turn was
    // recorded; its interruption must not be attached to the new session.
    if (!context_ref || !entry.session_binding || *entry.session_binding != context_binding_key(**context_ref))
        return;
    Context const& current = **context_ref;
    // A turn that never started may not overwrite an earlier interruption, unless it is the turn
    // that claimed the continuation. Otherwise the record of real work would be lost to a turn
    // that did none.
    bool const is_stored = entry.started || !current.interruption || current.continuation_turn == entry.turn;
    if (!is_stored)
        return;
    Context& context = own_context(*context_ref);
    context.interruption = std::move(object);
    // The claim belonged to the record just replaced, so it is cleared together with it.
    context.continuation_turn.reset();
}

std::expected<void, std::string> retain_session_context(TurnJournal& journal, std::string const& agent_id,
    std::string const& binding, std::string const& conversation, Dossier const& dossier)
{
    // Encoding and the depth check come before the mutation, so a dossier that fails either one
    // never reaches the journal's state.
    auto const& limits = journal.limits();
    auto value = dossier_to_json(dossier);
    if (!value)
        return std::unexpected(fmt::format("acp_session_context_encode: {}", value.error()));
    // The agent's configuration and the MCP servers' metadata may nest as deep as the frames that
    // carried them; a dossier the snapshot could not read back is refused here, for this session.
    if (common::json::nests_deeper_than(*value, limits.max_dossier_depth))
        return std::unexpected(
            fmt::format("acp_session_context_encode: the dossier nests more than {} levels", limits.max_dossier_depth));
    std::uint64_t const now = journal.now_ms();
    return journal.mutate([&](JournalState& state) -> std::expected<void, std::string> {
        if (ContextRef* found = find_context(state.contexts, agent_id, conversation)) {
            // The same conversation under another binding is never overwritten here. The old
            // context has to be removed first, by a load with discard_stale or by a release.
            if ((*found)->binding != binding)
                return std::unexpected(
                    std::string("acp_session_identity_changed: refusing to replace another session binding"));
            // Only the dossier and the time are replaced. An interruption or a claimed
            // continuation on the context survives a new retain.
            Context& context = own_context(*found);
            context.dossier = *value;
            context.touched_ms = now;
        } else {
            state.contexts.push_back(std::make_shared<Context>(Context { .agent = agent_id,
                .conversation = conversation,
                .binding = binding,
                .dossier = *value,
                .touched_ms = now }));
        }
        std::size_t total = 0;
        for (auto const& context : state.contexts)
            total += context_retained_size(*context);
        // The new or updated context is already counted in both figures. With a limit of 1,024
        // contexts, a new conversation arriving at a full store makes 1,025, and one eviction is
        // enough if the bytes fit too.
        while (state.contexts.size() > limits.max_contexts || total > limits.max_context_bytes) {
            std::set<std::pair<std::string_view, std::string_view>> unfinished;
            for (auto const& entry : state.entries) {
                if (!entry->ended)
                    unfinished.emplace(entry->agent, entry->conversation);
            }
            // An index equal to the size stands for "nothing chosen yet".
            std::size_t chosen = state.contexts.size();
            for (std::size_t i = 0; i < state.contexts.size(); ++i) {
                Context const& candidate = *state.contexts[i];
                // The context being retained is never a candidate. If it exceeds the byte budget
                // alone, the loop runs out of candidates and ends in the capacity error.
                if ((candidate.agent == agent_id && candidate.conversation == conversation) || candidate.interruption
                    || candidate.continuation_turn || unfinished.contains({ candidate.agent, candidate.conversation }))
                    continue;
                // The strict comparison lets the earlier element win a tie: times 50, 20, 20
                // choose index 1.
                if (chosen == state.contexts.size() || candidate.touched_ms < state.contexts[chosen]->touched_ms)
                    chosen = i;
            }
            if (chosen == state.contexts.size())
                return std::unexpected(std::string(capacity_text));
            // This copy of the reference keeps the context alive after the erase, for the size and
            // the log line below.
            ContextRef removed = state.contexts[chosen];
            state.contexts.erase(state.contexts.begin() + static_cast<std::ptrdiff_t>(chosen));
            total -= context_retained_size(*removed);
            ZARN_LOG_INFO(retention_log(),
                "acp: dropped the dossier of '{}' in conversation {} (the least recently active) to keep the store "
                "within {} dossiers and {} bytes",
                removed->agent, removed->conversation, limits.max_contexts, limits.max_context_bytes);
        }
        // The total fits by now, so what can still fail is a rule for a single context, such as an
        // oversized dossier or an id that is too long.
        if (!context_rules_hold(state.contexts, limits))
            return std::unexpected(std::string(capacity_text));
        return {};
    });
}

// Removes the context whatever its binding, interruption or unfinished turns. False means there
// was nothing to remove, which is not an error.
std::expected<bool, std::string> journal_release_conversation(
    TurnJournal& journal, std::string const& agent_id, std::string const& conversation)
{
    return journal.mutate([&](JournalState& state) -> std::expected<bool, std::string> {
        auto const removed = std::erase_if(state.contexts, [&](ContextRef const& context) {
            return context->agent == agent_id && context->conversation == conversation;
        });
        return removed > 0;
    });
}

// An empty result means the caller has no session to resume: either nothing was stored or, with
// discard_stale, a stale context was dropped. Without discard_stale the same staleness is an error
// and the context stays.
std::expected<std::optional<Dossier>, std::string> load_session_dossier(TurnJournal& journal,
    std::string const& agent_id, std::string const& binding, std::optional<std::string> const& adapter_version,
    std::string const& conversation, bool discard_stale)
{
    auto taken = journal.mutate([&](JournalState& state) -> std::expected<std::optional<Value>, std::string> {
        ContextRef* found = find_context(state.contexts, agent_id, conversation);
        if (!found)
            return std::optional<Value> {};
        // Reading does not update touched_ms, so a load alone does not protect a context from
        // eviction.
        if ((*found)->binding == binding)
            return std::optional<Value>((*found)->dossier);
        if (!discard_stale) {
            return std::unexpected(std::string("acp_session_identity_changed: adapter, account, region or permissions "
                                               "changed; reopen this conversation to start a new session"));
        }
        // Subtracting the data pointer turns the element address from find_context into an index.
        state.contexts.erase(state.contexts.begin() + (found - state.contexts.data()));
        return std::optional<Value> {};
    });
    if (!taken)
        return std::unexpected(taken.error());
    if (!*taken)
        return std::optional<Dossier> {};
    auto dossier = dossier_from_json(**taken);
    if (!dossier)
        return std::unexpected(fmt::format("acp_session_context_invalid: {}", dossier.error()));
    // Compared only when both versions are known; an equal or newer adapter passes. A stored
    // 1.10.0 with a running 1.9.2 counts as a downgrade, because parts compare as numbers.
    if (dossier->adapter_version && adapter_version && version_less_than(*adapter_version, *dossier->adapter_version)) {
        if (!discard_stale) {
            return std::unexpected(
                fmt::format("acp_session_identity_changed: the adapter was downgraded from {} to {}; "
                            "reopen this conversation to start a new session",
                    *dossier->adapter_version, *adapter_version));
        }
        // The dossier is parsed after the first mutation has ended, so dropping it takes a second
        // one.
        auto released = journal_release_conversation(journal, agent_id, conversation);
        if (!released)
            return std::unexpected(released.error());
        return std::optional<Dossier> {};
    }
    return std::optional<Dossier>(std::move(*dossier));
}

// Never fails: whatever cannot be read counts as 0. "v1.12.3-beta" gives 1, 12, 3 and "2.x" gives
// 2, 0, 0. A fourth part is ignored, and a pre-release equals its release.
std::array<std::uint64_t, 3> parse_version_triple(std::string_view version)
{
    std::string_view text = common::text::trim_unicode_white_space(version);
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    std::array<std::uint64_t, 3> triple { 0, 0, 0 };
    for (std::size_t part = 0; part < 3; ++part) {
        auto const dot = text.find('.');
        std::string_view const piece = text.substr(0, dot);
        std::uint64_t number = 0;
        bool is_overflowed = false;
        for (char const c : piece) {
            if (c < '0' || c > '9')
                break;
            auto const digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, since unsigned overflow would wrap silently. At
            // 1844674407370955161 a next digit of 5 still fits and gives the largest value, while
            // 6 does not.
            if (number > (UINT64_MAX - digit) / 10) {
                is_overflowed = true;
                break;
            }
            number = number * 10 + digit;
        }
        triple[part] = is_overflowed ? 0 : number;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return triple;
}

bool version_less_than(std::string_view x, std::string_view y)
{
    // Arrays compare element by element from the first, so 1.9.9 is older than 1.10.0.
    return parse_version_triple(x) < parse_version_triple(y);
}

}
