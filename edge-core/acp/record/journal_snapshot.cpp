/*
 * Writes the turn journal as one compact JSON document and reads it back. The unit of work is the
 * record: an entry or context is encoded once, its text is cached in `encoded`, and a snapshot is
 * a sequence of views of those texts. Reading runs the same encoders against the stored bytes and
 * keeps the bytes as the cached text when they agree, so a journal that is read and written again
 * needs little encoding. A cached text is used as it is, so a record must not change while it
 * holds one.
 */
#include "edge-core/acp/record/journal_snapshot.h"

#include "common/json/json_writer.h"
#include "edge-core/acp/record/pull_record.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>

namespace zarn::edge::acp {

using common::json::Value;
using namespace record_reading;

namespace {

using common::json::WrittenTextMatcher;

// The encoders below write to a std::string, or check stored text against what they would write
// through a WrittenTextMatcher (stored_text_matches).

template <typename Out>
void append_optional_text(Out& out, std::optional<std::string> const& text)
{
    // Absent is written as null, so the member stays in the text and the byte layout does not
    // depend on which values are set.
    if (text)
        common::json::append_string(out, *text);
    else
        out += "null";
}

template <typename Out>
void append_optional_number(Out& out, std::optional<std::uint64_t> const& number)
{
    if (number)
        out += std::to_string(*number);
    else
        out += "null";
}

template <typename Out>
void append_optional_value(Out& out, std::optional<Value> const& value)
{
    if (value)
        common::json::append(out, *value);
    else
        out += "null";
}

// An empty checkpoint is written as {"observed":false,"truncated":false,"calls":{}}. The calls
// follow the iteration order of their map, so stored text that lists them in another order does
// not match and is encoded anew.
template <typename Out>
void append_checkpoint(Out& out, Checkpoint const& checkpoint)
{
    out += checkpoint.observed ? "{\"observed\":true" : "{\"observed\":false";
    out += checkpoint.truncated ? ",\"truncated\":true,\"calls\":{" : ",\"truncated\":false,\"calls\":{";
    bool is_first = true;
    for (auto const& [name, call] : checkpoint.calls) {
        if (!is_first)
            out += ',';
        is_first = false;
        common::json::append_string(out, name);
        out += ':';
        common::json::append(out, call);
    }
    out += "}}";
}

// Writes the entry to `out`, noting in `record` the size of its prompt.
template <typename Out>
void encode_entry(Out& out, EncodedRecord& record, Entry const& entry)
{
    out += "{\"agent\":";
    common::json::append_string(out, entry.agent);
    out += ",\"conversation\":";
    common::json::append_string(out, entry.conversation);
    out += ",\"turn\":";
    common::json::append_string(out, entry.turn);
    out += ",\"result_id\":";
    common::json::append_string(out, entry.result_id);
    out += ",\"generation\":";
    out += std::to_string(entry.generation);
    out += ",\"last_sequence\":";
    out += std::to_string(entry.last_sequence);
    out += ",\"payload_hash\":";
    common::json::append_string(out, entry.payload_hash);
    out += ",\"prompt\":";
    // The size is the growth of `out`, so quotes and escapes are counted: the prompt hi takes 4
    // bytes. Any type used as Out therefore needs a size() that counts what has been written.
    std::size_t const prompt_start = out.size();
    append_optional_text(out, entry.prompt);
    // A missing prompt counts 0, not the four bytes of its null.
    record.prompt_bytes = entry.prompt ? out.size() - prompt_start : 0;
    out += ",\"issued_at_ms\":";
    append_optional_number(out, entry.issued_at_ms);
    out += ",\"created\":";
    out += std::to_string(entry.created);
    out += ",\"started\":";
    append_optional_number(out, entry.started);
    out += ",\"ended\":";
    append_optional_number(out, entry.ended);
    out += ",\"terminal\":";
    append_optional_value(out, entry.terminal);
    // Unlike the other optional members, an absent session is left out altogether and not written
    // as null.
    if (entry.session) {
        out += ",\"session\":";
        // json_write_session_usage appends to a std::string, so for a matcher the session is first
        // written to a temporary string and handed on from there.
        if constexpr (std::is_same_v<Out, std::string>) {
            json_write_session_usage(out, *entry.session);
        } else {
            std::string session_text;
            json_write_session_usage(session_text, *entry.session);
            out += session_text;
        }
    }
    out += ",\"tools\":";
    append_checkpoint(out, entry.tools);
    out += ",\"continued_from\":";
    append_optional_value(out, entry.continued_from);
    out += ",\"session_binding\":";
    append_optional_text(out, entry.session_binding);
    out += ",\"released\":";
    append_optional_text(out, entry.released);
    out += entry.conversation_claimed ? ",\"conversation_claimed\":true}" : ",\"conversation_claimed\":false}";
}

// Writes the context to `out`, noting in `record` the sizes of its dossier and interruption.
template <typename Out>
void encode_context_to(Out& out, EncodedRecord& record, Context const& context)
{
    out += "{\"agent\":";
    common::json::append_string(out, context.agent);
    out += ",\"conversation\":";
    common::json::append_string(out, context.conversation);
    out += ",\"binding\":";
    common::json::append_string(out, context.binding);
    out += ",\"dossier\":";
    std::size_t const dossier_start = out.size();
    common::json::append(out, context.dossier);
    // Measured like the prompt. The dossier is not optional, so a null dossier counts its four
    // bytes, while a missing interruption below counts 0.
    record.dossier_bytes = out.size() - dossier_start;
    out += ",\"interruption\":";
    std::size_t const interruption_start = out.size();
    append_optional_value(out, context.interruption);
    record.interruption_bytes = context.interruption ? out.size() - interruption_start : 0;
    out += ",\"continuation_turn\":";
    append_optional_text(out, context.continuation_turn);
    out += ",\"touched_ms\":";
    out += std::to_string(context.touched_ms);
    out += ",\"session\":";
    append_optional_text(out, context.session);
    out += '}';
}

// Gives record_text and the snapshot an encoder with the output type settled: the text goes into
// the record that also takes the sizes.
void encode_context(EncodedRecord& record, Context const& context)
{
    encode_context_to(record.text, record, context);
}

void encode_entry_record(EncodedRecord& record, Entry const& entry)
{
    encode_entry(record.text, record, entry);
}

// The record's text, encoded once per record.
template <typename Record, typename Encode>
std::shared_ptr<EncodedRecord const> record_text(Record const& record, Encode const& encode)
{
    auto text = record.encoded.get();
    if (!text) {
        auto encoded = std::make_shared<EncodedRecord>();
        encode(*encoded, record);
        text = std::move(encoded);
        // The cache is filled through a const record, so even a caller that asks only for a size
        // leaves the text ready for the next snapshot.
        record.encoded.set(text);
    }
    return text;
}

// Reading.

using Step = std::expected<void, ParseError>;

// Turns a typed read into the Step that the member callbacks return; on failure the target keeps
// its old value and the error is passed on.
template <typename T>
Step assign(Read<T> read, T& target)
{
    if (!read)
        return std::unexpected(std::move(read).error());
    target = std::move(*read);
    return {};
}

// An optional embedded value: null reads as absent, anything else is kept as read.
Read<std::optional<Value>> read_optional_value(PullReader& reader)
{
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(std::move(value).error());
    if (value->is_null())
        return std::optional<Value> {};
    return std::optional<Value>(std::move(*value));
}

Read<Checkpoint> read_checkpoint(PullReader& reader)
{
    static constexpr std::array<std::string_view, 3> names { "observed", "truncated", "calls" };
    if (auto kind = expect_kind(reader, PullReader::Kind::Object, "struct Checkpoint"); !kind)
        return std::unexpected(kind.error());
    Checkpoint checkpoint;
    auto seen = read_object_members(reader, names, UnknownMembers::Skip, [&](std::size_t index) -> Step {
        // `index` is the position in `names`: 0 and 1 are the two flags, 2 is the calls.
        if (index < 2)
            return assign(read_typed<bool>(reader), index == 0 ? checkpoint.observed : checkpoint.truncated);
        auto calls = reader.read_value();
        if (!calls)
            return std::unexpected(calls.error());
        // The value has been read by now, so the kind is checked on the result; a list or a number
        // is refused with its position.
        if (!calls->is_object())
            return std::unexpected(
                reader.error_here(common::json::invalid_type(common::json::describe_unexpected(*calls), "a map")));
        for (auto& [name, call] : *calls->get_ptr<common::json::Object*>())
            checkpoint.calls[name] = std::move(call);
        return {};
    });
    if (!seen)
        return std::unexpected(seen.error());
    // All three members are required once a checkpoint is present, although an entry may lack the
    // checkpoint itself.
    if (auto missing = missing_member(reader, names, *seen, std::bitset<3>("111")))
        return std::unexpected(*missing);
    return checkpoint;
}

// The case numbers are positions in `names`, and so are the required list and the test for index
// 14 below. Inserting a name anywhere but at the end shifts all of them. Unknown members are
// skipped, so a document with additional ones still reads.
Read<Entry> read_entry(PullReader& reader)
{
    static constexpr std::array<std::string_view, 19> names { "agent", "conversation", "turn", "result_id",
        "generation", "last_sequence", "payload_hash", "prompt", "issued_at_ms", "created", "started", "ended",
        "terminal", "session", "tools", "continued_from", "session_binding", "released", "conversation_claimed" };
    Entry entry;
    auto seen = read_object_members(reader, names, UnknownMembers::Skip, [&](std::size_t index) -> Step {
        switch (index) {
        case 0:
            return assign(read_typed<std::string>(reader), entry.agent);
        case 1:
            return assign(read_typed<std::string>(reader), entry.conversation);
        case 2:
            return assign(read_typed<std::string>(reader), entry.turn);
        case 3:
            return assign(read_typed<std::string>(reader), entry.result_id);
        case 4:
            return assign(read_typed<std::uint64_t>(reader), entry.generation);
        case 5:
            return assign(read_typed<std::uint64_t>(reader), entry.last_sequence);
        case 6:
            return assign(read_typed<std::string>(reader), entry.payload_hash);
        case 7:
            return assign(read_optional<std::string>(reader), entry.prompt);
        case 8:
            return assign(read_optional<std::uint64_t>(reader), entry.issued_at_ms);
        case 9:
            return assign(read_typed<std::uint64_t>(reader), entry.created);
        case 10:
            return assign(read_optional<std::uint64_t>(reader), entry.started);
        case 11:
            return assign(read_optional<std::uint64_t>(reader), entry.ended);
        case 12:
            return assign(read_optional_value(reader), entry.terminal);
        case 13:
            return assign(deserialize_session_usage(reader), entry.session);
        case 14:
            return assign(read_checkpoint(reader), entry.tools);
        case 15:
            return assign(read_optional_value(reader), entry.continued_from);
        case 16:
            return assign(read_optional<std::string>(reader), entry.session_binding);
        case 17:
            return assign(read_optional<std::string>(reader), entry.released);
        default:
            return assign(read_typed<bool>(reader), entry.conversation_claimed);
        }
    });
    if (!seen)
        return std::unexpected(seen.error());
    // Required: the ids, result id, generation, payload hash, created and conversation_claimed.
    std::bitset<19> required;
    // last_sequence (5) and tools (14) may be missing even though encode_entry always writes them;
    // an entry without them is accepted.
    for (std::size_t const index : { 0, 1, 2, 3, 4, 6, 9, 18 })
        required[index] = true;
    if (auto missing = missing_member(reader, names, *seen, required))
        return std::unexpected(*missing);
    // Without a "tools" member the checkpoint is set here explicitly as not observed, not left to
    // the defaults of its type.
    if (!(*seen)[14])
        entry.tools = Checkpoint { .observed = false, .truncated = false, .calls = {} };
    return entry;
}

Read<Context> read_context(PullReader& reader)
{
    static constexpr std::array<std::string_view, 8> names { "agent", "conversation", "binding", "dossier",
        "interruption", "continuation_turn", "touched_ms", "session" };
    Context context;
    auto seen = read_object_members(reader, names, UnknownMembers::Skip, [&](std::size_t index) -> Step {
        switch (index) {
        case 0:
            return assign(read_typed<std::string>(reader), context.agent);
        case 1:
            return assign(read_typed<std::string>(reader), context.conversation);
        case 2:
            return assign(read_typed<std::string>(reader), context.binding);
        case 3:
            // The dossier is kept whatever its value, null included, whereas a null interruption
            // in the next case reads as absent.
            return assign(reader.read_value(), context.dossier);
        case 4:
            return assign(read_optional_value(reader), context.interruption);
        case 5:
            return assign(read_optional<std::string>(reader), context.continuation_turn);
        case 6:
            return assign(read_typed<std::uint64_t>(reader), context.touched_ms);
        default:
            return assign(read_optional<std::string>(reader), context.session);
        }
    });
    if (!seen)
        return std::unexpected(seen.error());
    // Bit strings are read from the right, so the four ones stand for names 0 to 3: agent,
    // conversation, binding and dossier. touched_ms may be missing, though the encoder always
    // writes it.
    if (auto missing = missing_member(reader, names, *seen, std::bitset<8>("00001111")))
        return std::unexpected(*missing);
    return context;
}

// A record read from `stored` keeps that text as its encoded text when encoding the record would
// give exactly those bytes, so that writing the snapshot back need not encode it again; any other
// form (white space, other escapes or number forms, members in another order or repeated) leaves
// the record to be encoded when it is written. With a `source` (the whole text `stored` lies in)
// the record refers to its part of it; without, it keeps a copy.
void keep_stored_text(EncodedRecord& record, std::string_view stored, std::shared_ptr<std::string const> const& source)
{
    if (source) {
        // The shared pointer keeps the whole document in memory as long as one record still refers
        // to its part of it. Without an owner a view could outlive the text, hence the copy in the
        // other branch.
        record.source = source;
        record.stored = stored;
    } else {
        record.text = std::string(stored);
    }
}

void keep_stored_text(Entry const& entry, std::string_view stored, std::shared_ptr<std::string const> const& source)
{
    WrittenTextMatcher matcher(stored);
    auto record = std::make_shared<EncodedRecord>();
    // Runs the normal encoder with the matcher as its output. The prompt size is noted in `record`
    // on the way, so a kept text carries the same figures as a freshly encoded one.
    encode_entry(matcher, *record, entry);
    // On a mismatch the new record is dropped with its sizes and the cache stays empty;
    // record_text then encodes the entry when its text is needed.
    if (!matcher.matches_whole())
        return;
    keep_stored_text(*record, stored, source);
    entry.encoded.set(std::move(record));
}

void keep_stored_text(Context const& context, std::string_view stored, std::shared_ptr<std::string const> const& source)
{
    WrittenTextMatcher matcher(stored);
    auto record = std::make_shared<EncodedRecord>();
    // As for an entry; here the sizes of the dossier and the interruption are the ones noted.
    encode_context_to(matcher, *record, context);
    if (!matcher.matches_whole())
        return;
    keep_stored_text(*record, stored, source);
    context.encoded.set(std::move(record));
}

// Where the records' stored texts lie: the text being read, and its owner when records may refer to it.
struct StoredText {
    // Must be the very text the reader runs over, since read_list cuts it by the reader's offsets.
    std::string_view text;
    // Null when the caller's text is only borrowed; the records then take copies.
    std::shared_ptr<std::string const> source;
};

template <typename Record, typename ReadOne>
Step read_list(
    PullReader& reader, StoredText const& stored, std::vector<std::shared_ptr<Record>>& list, ReadOne const& read_one)
{
    if (auto kind = expect_kind(reader, PullReader::Kind::Array, "a sequence"); !kind)
        return std::unexpected(kind.error());
    if (auto begun = reader.begin_array(); !begun)
        return std::unexpected(begun.error());
    for (;;) {
        // Failure and end of list are separate: an error leaves the loop with its text, a plain
        // false ends the list successfully.
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return {};
        std::string_view const expectation = std::is_same_v<Record, Entry> ? "struct Entry" : "struct Context";
        if (auto kind_of_element = expect_kind(reader, PullReader::Kind::Object, expectation); !kind_of_element)
            return std::unexpected(kind_of_element.error());
        // Taken once the element is known to be an object and before it is read, so that the
        // stretch up to the offset after read_one is this record's own text.
        std::size_t const start = reader.offset();
        auto record = read_one(reader);
        if (!record)
            return std::unexpected(record.error());
        // The record moves into its shared object first, so the cached text is attached to the
        // object that the list will hold.
        auto made = std::make_shared<Record>(std::move(*record));
        keep_stored_text(*made, stored.text.substr(start, reader.offset() - start), stored.source);
        list.push_back(std::move(made));
    }
}

// The lists are read straight into the state, and their records get their stored texts on the way.
// A failure anywhere discards the whole state; no partly read journal is returned.
Read<JournalState> read_state(PullReader& reader, StoredText const& text)
{
    static constexpr std::array<std::string_view, 4> names { "version", "entries", "admission_floor_ms", "contexts" };
    if (auto kind = expect_kind(reader, PullReader::Kind::Object, "struct State"); !kind)
        return std::unexpected(kind.error());
    JournalState state;
    auto seen = read_object_members(reader, names, UnknownMembers::Skip, [&](std::size_t index) -> Step {
        switch (index) {
        case 0:
            return assign(read_typed<std::uint32_t>(reader), state.version);
        case 1:
            return read_list(reader, text, state.entries, read_entry);
        case 2:
            return assign(read_typed<std::uint64_t>(reader), state.admission_floor_ms);
        default:
            return read_list(reader, text, state.contexts, read_context);
        }
    });
    if (!seen)
        return std::unexpected(seen.error());
    // From the right: version, entries and admission_floor_ms are required. A document without
    // "contexts" is accepted and none are read.
    if (auto missing = missing_member(reader, names, *seen, std::bitset<4>("0111")))
        return std::unexpected(*missing);
    return state;
}

}

// Computes the length of `text` as a JSON string without writing it: two quotes, one for each
// byte, and a surcharge for escapes. The three bytes a, quote and 0x01 give 2 + 3 + 1 + 5 = 11.
// The result has to agree with what append_string writes, because entry_prompt_bytes uses either
// figure.
std::size_t json_string_length(std::string_view text)
{
    // Eight bytes at a time while none of them is below 0x20, a quote or a backslash: prompts run
    // to megabytes, and nearly all of their bytes count one.
    constexpr std::uint64_t ones = 0x0101010101010101;
    // The top bit of each of the eight bytes; the tests below leave their findings there.
    constexpr std::uint64_t highs = ones * 0x80;
    std::size_t length = 2 + text.size();
    char const* p = text.data();
    char const* const end = p + text.size();
    while (p != end) {
        if (end - p >= 8) {
            std::uint64_t word = 0;
            // Copied rather than read through a cast pointer, since `p` may stand at any
            // alignment.
            std::memcpy(&word, p, sizeof word);
            // The xor turns a byte equal to the quote into 0. Subtracting 1 from a zero byte sets
            // its top bit, and masking with ~quote removes bytes that had it set before: 0x22
            // becomes 0x00, then 0xFF, and leaves 0x80.
            std::uint64_t const quote = word ^ (ones * '"');
            std::uint64_t const backslash = word ^ (ones * '\\');
            // Subtracting 0x20 sets the top bit for bytes below it, and ~word takes out bytes from
            // 0x80 up, so UTF-8 text outside ASCII stays on the fast path. A borrow can mark a
            // neighbouring byte wrongly, but only beside a real hit, and the byte loop settles the
            // word anyway.
            std::uint64_t const low = (word - ones * 0x20) & ~word;
            if ((((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | low) & highs) {
                // Looked at byte by byte below.
            } else {
                p += sizeof word;
                continue;
            }
        }
        // Handles one byte and goes back to the loop head, which tries eight bytes again from the
        // next position. The last bytes, fewer than eight, also come through here.
        auto const byte = static_cast<unsigned char>(*p++);
        if (byte == '"' || byte == '\\' || byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D)
            length += 1;
        else if (byte < 0x20)
            length += 5;
    }
    return length;
}

namespace {

// The snapshot as the pieces it is made of, in order: the records' texts (held here) between the
// document's own few bytes. Filled in place, since the pieces refer to its members.
class SnapshotPieces {
public:
    explicit SnapshotPieces(JournalState const& state)
    {
        records_.reserve(state.entries.size() + state.contexts.size());
        // A record brings at most two pieces, a comma and its text, and the frame three more. Two
        // entries and no contexts make six pieces: head, entry, comma, entry, middle and end.
        pieces_.reserve(2 * (state.entries.size() + state.contexts.size()) + 4);
        // head_ and middle_ get their final text before they are added; changing either later
        // would leave its view dangling.
        head_ = "{\"version\":" + std::to_string(state.version) + ",\"entries\":[";
        middle_ = "],\"admission_floor_ms\":" + std::to_string(state.admission_floor_ms) + ",\"contexts\":[";
        add(head_);
        add_records(state.entries, encode_entry_record);
        add(middle_);
        add_records(state.contexts, encode_context);
        add("]}");
    }
    // A copy would hold views into the head_ and middle_ of the object it was made from. Declaring
    // these also rules out moves.
    SnapshotPieces(SnapshotPieces const&) = delete;
    SnapshotPieces& operator=(SnapshotPieces const&) = delete;

    std::vector<std::string_view> const& pieces() const { return pieces_; }
    std::size_t size() const { return size_; }

private:
    void add(std::string_view piece)
    {
        pieces_.push_back(piece);
        // The running total gives the exact document size before anything is joined or written.
        size_ += piece.size();
    }

    template <typename Record, typename Encode>
    void add_records(std::vector<std::shared_ptr<Record>> const& list, Encode const& encode)
    {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i != 0)
                add(",");
            // Holding the shared text keeps its view valid even if the record's cache is replaced
            // while the snapshot is in use. Growth of records_ would move the pointers, not the
            // texts they own.
            records_.push_back(record_text(*list[i], encode));
            add(records_.back()->view());
        }
    }

    std::string head_;
    std::string middle_;
    std::vector<std::shared_ptr<EncodedRecord const>> records_;
    std::vector<std::string_view> pieces_;
    std::size_t size_ = 0;
};

}

// Joins the pieces in memory, with the exact size reserved so that the string is allocated at most
// once.
std::string encode_journal_snapshot(JournalState const& state)
{
    SnapshotPieces const snapshot(state);
    std::string out;
    out.reserve(snapshot.size());
    for (auto const piece : snapshot.pieces())
        out += piece;
    return out;
}

std::size_t entry_prompt_bytes(Entry const& entry)
{
    if (!entry.prompt)
        return 0;
    // Uses the size noted during encoding when there is one and otherwise counts, without encoding
    // the entry. Both ways include quotes and escapes: a prompt of the letter a and a quote gives
    // 5.
    if (auto const encoded = entry.encoded.get())
        return encoded->prompt_bytes;
    return json_string_length(*entry.prompt);
}

std::size_t context_dossier_bytes(Context const& context)
{
    // Encodes the context if it has no text yet. The work is not lost, since the text stays cached
    // for the next snapshot.
    return record_text(context, encode_context)->dossier_bytes;
}

std::size_t context_interruption_bytes(Context const& context)
{
    return record_text(context, encode_context)->interruption_bytes;
}

std::expected<void, std::string> write_journal_snapshot(int folder, std::filesystem::path const& state_path,
    JournalState const& state, std::size_t max_snapshot_bytes, common::files::AtomicWriteFaults const* faults)
{
    // Written piece by piece: the records' texts go to the file as they are held, never joined.
    SnapshotPieces const snapshot(state);
    // Tested before the file is touched, so a journal that is too large leaves the stored one as
    // it was. A snapshot of exactly the limit is still written.
    if (snapshot.size() > max_snapshot_bytes)
        return std::unexpected(std::string("acp_journal_capacity: snapshot exceeds 40 MiB"));
    return common::files::write_file_atomically_in(folder, state_path, snapshot.pieces(), faults);
}

namespace {

std::expected<JournalState, std::string> deserialize(StoredText const& stored)
{
    // The reader enforces the nesting limit over the whole document, so a value inside an entry
    // has the document, the list and the record above it counted as well.
    PullReader reader(stored.text, snapshot_max_depth);
    auto state = read_state(reader, stored);
    if (!state)
        return std::unexpected(state.error().to_string());
    // Refuses anything but the end of the text after the document, so a complete journal followed
    // by other content is an error.
    if (auto finished = reader.finish(); !finished)
        return std::unexpected(finished.error().to_string());
    return std::move(*state);
}

}

// The bytes need to live only for this call, since records that keep their stored text copy it.
std::expected<JournalState, std::string> deserialize_journal_state(std::string_view bytes)
{
    return deserialize(StoredText { .text = bytes, .source = nullptr });
}

// Spares those copies: the records share ownership of `bytes` and refer to their parts of it. The
// pointer must not be null, as it is dereferenced at once.
std::expected<JournalState, std::string> deserialize_journal_state(std::shared_ptr<std::string const> bytes)
{
    // The view is taken before the pointer is moved. It refers to the string itself, so it stays
    // valid when ownership passes to the StoredText.
    std::string_view const text = *bytes;
    return deserialize(StoredText { .text = text, .source = std::move(bytes) });
}

}
