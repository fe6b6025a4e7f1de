/*
 * Builds vault, account, item and item-description records from JSON text in one forward pass,
 * without first building a document for the whole output. Each public reader hands a reading
 * function to read_output, which creates one PullReader and passes it down by reference through
 * arrays, records and single values. That reader's position is the state they share, so on success
 * each function must have consumed exactly its own value. Errors travel up as strings through
 * std::expected, and the first one ends the whole read, so a caller gets a complete result or
 * none.
 */
#include "edge-core/secrets/op_records.h"

#include "common/json/json_pull_reader.h"
#include "common/json/json_value.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>

namespace zarn::edge::secrets {

namespace {

using common::json::ParseError;
using common::json::PullReader;
using Kind = PullReader::Kind;
template <typename T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> failed(ParseError const& error)
{
    return std::unexpected(error.to_string());
}

// Only peeks, so on success the value is still there for the caller to read, and on a mismatch the
// error is raised while the reader still stands at the offending value.
Read<void> expect_kind(PullReader& reader, Kind kind, std::string_view expected)
{
    auto const next = reader.peek_kind();
    if (!next)
        return failed(next.error());
    if (*next != kind)
        return failed(reader.error_here("invalid type: expected " + std::string(expected)));
    return {};
}

Read<std::string> read_string(PullReader& reader)
{
    if (auto kind = expect_kind(reader, Kind::String, "a string"); !kind)
        return std::unexpected(std::move(kind).error());
    auto value = reader.read_value();
    if (!value)
        return failed(value.error());
    // Access by reference needs a value that really holds a string, which the kind check above has
    // settled.
    return std::move(value->get_ref<std::string&>());
}

Read<bool> read_bool(PullReader& reader)
{
    if (auto kind = expect_kind(reader, Kind::Boolean, "a boolean"); !kind)
        return std::unexpected(std::move(kind).error());
    auto value = reader.read_value();
    if (!value)
        return failed(value.error());
    return value->get<bool>();
}

// Null gives nullopt; anything else is read by `read`.
template <typename T>
Read<std::optional<T>> read_nullable(PullReader& reader, std::function<Read<T>(PullReader&)> const& read)
{
    auto const next = reader.peek_kind();
    if (!next)
        return failed(next.error());
    if (*next == Kind::Null) {
        // The null was only peeked at, so it has to be consumed here; otherwise the reader would
        // still stand on it when the enclosing object asks for its next member.
        if (auto skipped = reader.skip_value(); !skipped)
            return failed(skipped.error());
        return std::optional<T> {};
    }
    auto value = read(reader);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
}

// Entries keep their order in the text, and an empty array gives an empty vector. One bad entry
// discards those already read.
template <typename T>
Read<std::vector<T>> read_array(PullReader& reader, std::function<Read<T>(PullReader&)> const& read)
{
    if (auto kind = expect_kind(reader, Kind::Array, "an array"); !kind)
        return std::unexpected(std::move(kind).error());
    if (auto begun = reader.begin_array(); !begun)
        return failed(begun.error());
    std::vector<T> entries;
    for (;;) {
        auto more = reader.next_element();
        if (!more)
            return failed(more.error());
        if (!*more)
            return entries;
        auto entry = read(reader);
        if (!entry)
            return std::unexpected(std::move(entry).error());
        entries.push_back(std::move(*entry));
    }
}

// Reads an object whose listed keys are `keys`: `on_member` reads the value of the listed key with
// that index, given at most once; every other member is skipped unread. Then the required keys
// (`required`, indexes into `keys`) must all have been given.
Read<void> read_members(PullReader& reader, std::initializer_list<std::string_view> keys,
    std::initializer_list<std::size_t> required, std::function<Read<void>(std::size_t)> const& on_member)
{
    if (auto kind = expect_kind(reader, Kind::Object, "an object"); !kind)
        return kind;
    if (auto begun = reader.begin_object(); !begun)
        return failed(begun.error());
    std::vector<bool> given(keys.size(), false);
    for (;;) {
        auto name = reader.next_member();
        if (!name)
            return failed(name.error());
        if (!*name)
            break;
        auto const listed = std::ranges::find(keys, std::string_view(**name));
        if (listed == keys.end()) {
            // An unlisted member sets no flag, so repeating its name is no error at this point.
            if (auto skipped = reader.skip_value(); !skipped)
                return failed(skipped.error());
            continue;
        }
        auto const index = static_cast<std::size_t>(listed - keys.begin());
        // Tested before the value is read, so a second occurrence can't overwrite the first. For a
        // vault, {"id":"a","id":"b"} fails at the second name because flag 0 is already set.
        if (given[index])
            return failed(reader.error_at_member_name("duplicate field `" + **name + "`"));
        given[index] = true;
        if (auto read = on_member(index); !read)
            return read;
    }
    // Has to wait for the end of the object, since members may come in any order. The order of
    // `required` decides which absence is reported: for a vault, `{}` leaves both flags false and
    // the error names `id`.
    for (std::size_t const index : required) {
        if (!given[index])
            return failed(reader.error_here("missing field `" + std::string(keys.begin()[index]) + "`"));
    }
    return {};
}

// Stores a read value into `slot`, or passes the error on.
template <typename T>
Read<void> store(Read<T> value, T& slot)
{
    if (!value)
        return std::unexpected(std::move(value).error());
    slot = std::move(*value);
    return {};
}

// One record of type T through read_members, `on_member` filling in the listed key it is given.
template <typename T>
Read<T> read_record(PullReader& reader, std::initializer_list<std::string_view> keys,
    std::initializer_list<std::size_t> required, std::function<Read<void>(T&, std::size_t)> const& on_member)
{
    // Value-initialised, so optional keys that don't turn up keep the defaults of the type, such
    // as `primary` false or an empty `urls`. The lambda below refers to this local, which works
    // because read_members calls it only while running.
    T record {};
    auto read = read_members(reader, keys, required, [&](std::size_t key) { return on_member(record, key); });
    if (!read)
        return std::unexpected(std::move(read).error());
    return record;
}

Read<OpVault> read_vault(PullReader& reader)
{
    // Key numbers are positions in the key list, so 0 fills `id` and 1 fills `name`; reordering
    // the list means changing the choice below too.
    return read_record<OpVault>(reader, { "id", "name" }, { 0, 1 },
        [&](OpVault& vault, std::size_t key) { return store(read_string(reader), key == 0 ? vault.id : vault.name); });
}

Read<RawAccount> read_account(PullReader& reader)
{
    return read_record<RawAccount>(
        reader, { "url", "email", "account_uuid" }, { 0, 1, 2 }, [&](RawAccount& account, std::size_t key) {
            // Must stay in the order of the key list above, as `key` indexes both: 1 is "email"
            // and `&account.email`. All three are strings, so a mix-up would compile and silently
            // swap values.
            std::string* const slots[] = { &account.url, &account.email, &account.account_uuid };
            return store(read_string(reader), *slots[key]);
        });
}

Read<RawUrl> read_url(PullReader& reader)
{
    // Only key 0 is required. "primary" may be absent but not null, since read_bool accepts
    // nothing but a boolean.
    return read_record<RawUrl>(reader, { "href", "primary" }, { 0 }, [&](RawUrl& url, std::size_t key) {
        return key == 0 ? store(read_string(reader), url.href) : store(read_bool(reader), url.primary);
    });
}

Read<RawItem> read_item(PullReader& reader)
{
    return read_record<RawItem>(
        reader, { "id", "title", "category", "urls" }, { 0, 1, 2 }, [&](RawItem& item, std::size_t key) {
            // Handled first because `slots` below has just three entries, and index 3 would run
            // past its end. "urls" may be absent, but a null fails in read_array.
            if (key == 3)
                return store(read_array<RawUrl>(reader, read_url), item.urls);
            std::string* const slots[] = { &item.id, &item.title, &item.category };
            return store(read_string(reader), *slots[key]);
        });
}

Read<RawSection> read_section(PullReader& reader)
{
    return read_record<RawSection>(reader, { "id", "label" }, { 0 }, [&](RawSection& section, std::size_t key) {
        if (key == 0)
            return store(read_string(reader), section.id);
        // An absent label and a null one both end as nullopt, so callers can't tell them apart.
        return store(read_nullable<std::string>(reader, read_string), section.label);
    });
}

Read<RawField> read_field(PullReader& reader)
{
    return read_record<RawField>(
        reader, { "id", "label", "type", "section" }, { 0, 1, 2 }, [&](RawField& field, std::size_t key) {
            // A null section becomes nullopt, while an object goes to read_section on the same
            // reader and must then have its own `id`.
            if (key == 3)
                return store(read_nullable<RawSection>(reader, read_section), field.section);
            std::string* const slots[] = { &field.id, &field.label, &field.type };
            return store(read_string(reader), *slots[key]);
        });
}

Read<RawDescription> read_description(PullReader& reader)
{
    // With no required key, `{}` is a valid description without fields. The key number is left
    // unnamed because only 0 can occur.
    return read_record<RawDescription>(reader, { "fields" }, {}, [&](RawDescription& description, std::size_t) {
        return store(read_array<RawField>(reader, read_field), description.fields);
    });
}

// The whole output as one value read by `read`, with nothing but white space after it.
template <typename T>
Read<T> read_output(std::string_view output, std::function<Read<T>(PullReader&)> const& read)
{
    PullReader reader(output);
    auto value = read(reader);
    if (!value)
        return value;
    // Runs only after a good value: `[] []` yields an empty array first and then fails here, and
    // the array is dropped.
    if (auto finished = reader.finish(); !finished)
        return failed(finished.error());
    return value;
}

}

std::expected<std::vector<OpVault>, std::string> read_op_vaults(std::string_view output)
{
    return read_output<std::vector<OpVault>>(
        output, [](PullReader& reader) { return read_array<OpVault>(reader, read_vault); });
}

std::expected<std::vector<RawAccount>, std::string> read_raw_accounts(std::string_view output)
{
    return read_output<std::vector<RawAccount>>(
        output, [](PullReader& reader) { return read_array<RawAccount>(reader, read_account); });
}

std::expected<std::vector<RawItem>, std::string> read_raw_items(std::string_view output)
{
    return read_output<std::vector<RawItem>>(
        output, [](PullReader& reader) { return read_array<RawItem>(reader, read_item); });
}

std::expected<RawDescription, std::string> read_raw_description(std::string_view output)
{
    // Unlike the listings, the top-level value here is an object, so an array fails the kind check
    // in read_members.
    return read_output<RawDescription>(output, read_description);
}

}
