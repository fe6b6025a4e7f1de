/*
 * Turns secret aliases and usage grants into JSON text and back. The parse functions pull values
 * one at a time from a single reader: a record reader hands each member's index to a callback,
 * which reads the value and stores it under that index, and the first error ends the parse. The
 * serialize functions append to a caller's string through a small encoder that remembers whether a
 * string was not valid UTF-8. The grant readers refuse member names they do not know, so a name
 * written here must also stand in the matching name table.
 */
#include "edge-core/secrets/secret_alias_json.h"

#include "common/json/json_messages.h"
#include "common/json/json_pull_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_members.h"
#include "common/text/utf8.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <numeric>
#include <optional>
#include <utility>

namespace zarn::edge::secrets {

namespace {

using common::json::missing_member;
using common::json::ParseError;
using common::json::PullReader;
using common::json::read_object_members;
using common::json::UnknownMembers;
// `Read` carries a value or the error that stopped the parse; `Step` is the same for work whose
// result is stored elsewhere, so success has nothing to return.
template <typename T>
using Read = std::expected<T, ParseError>;
using Step = std::expected<void, ParseError>;
// A member's position in this table is its identity: it is the index given to the callbacks and
// the bit in the seen sets. The enums and `order` arrays must follow the table. An initializer
// that is one name short still compiles and leaves an empty name at the end.
template <std::size_t N>
using Names = std::array<std::string_view, N>;

// ---- values

Read<std::string> read_string(PullReader& reader)
{
    // The value is read whole before its type is checked, because the error message describes what
    // was found and takes the reader's position after it.
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(std::move(value).error());
    // The local value is discarded afterwards, so its string can be moved out instead of copied.
    if (auto* text = value->get_ptr<std::string*>())
        return std::move(*text);
    return std::unexpected(
        reader.error_here(common::json::invalid_type(common::json::describe_unexpected(*value), "a string")));
}

// Only true and false pass; a number, a string or null is a type error. A flag that may be left
// out must therefore be absent, not null.
Read<bool> read_bool(PullReader& reader)
{
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(std::move(value).error());
    if (value->is_boolean())
        return value->get<bool>();
    return std::unexpected(
        reader.error_here(common::json::invalid_type(common::json::describe_unexpected(*value), "a boolean")));
}

// Null reads as absent.
Read<std::optional<std::string>> read_optional_string(PullReader& reader)
{
    // Peeking leaves the value in place, so that anything but null can still be read, and refused
    // if it is not a string, by `read_string`.
    auto kind = reader.peek_kind();
    if (!kind)
        return std::unexpected(std::move(kind).error());
    if (*kind == PullReader::Kind::Null) {
        if (auto skipped = reader.skip_value(); !skipped)
            return std::unexpected(std::move(skipped).error());
        return std::optional<std::string> {};
    }
    auto text = read_string(reader);
    if (!text)
        return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
}

// A value of an unexpected kind, read whole so that the error stands where it ends.
template <typename T>
Read<T> refuse_kind(PullReader& reader, std::string_view expectation)
{
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::unexpected(
        reader.error_here(common::json::invalid_type(common::json::describe_unexpected(*value), expectation)));
}

// Reads an array by calling `read_element` once per element, with the reader standing at that
// element. `read_element` must consume exactly one value, since `next_element` is asked for the
// following one right after it. The first failing element drops the whole list.
template <typename T, typename ReadElement>
Read<std::vector<T>> read_list(PullReader& reader, ReadElement const& read_element)
{
    auto kind = reader.peek_kind();
    if (!kind)
        return std::unexpected(std::move(kind).error());
    if (*kind != PullReader::Kind::Array)
        return refuse_kind<std::vector<T>>(reader, "a sequence");
    if (auto begun = reader.begin_array(); !begun)
        return std::unexpected(std::move(begun).error());
    std::vector<T> list;
    for (;;) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(std::move(more).error());
        // An empty array ends here at once and gives an empty list. Null does not: it was refused
        // above as not being a sequence.
        if (!*more)
            return list;
        auto element = read_element(reader);
        if (!element)
            return std::unexpected(std::move(element).error());
        list.push_back(std::move(*element));
    }
}

Read<std::vector<std::string>> read_string_list(PullReader& reader)
{
    return read_list<std::string>(reader, read_string);
}

// Stores a read value into `target`, or passes the error on.
template <typename T>
Step store(Read<T> value, T& target)
{
    if (!value)
        return std::unexpected(std::move(value).error());
    target = std::move(*value);
    return {};
}

// ---- records

// The rest of an array whose elements are members in `order`; `position` elements were read.
template <std::size_t N, typename OnMember>
Read<std::bitset<N>> read_positional_members(
    PullReader& reader, std::span<std::size_t const> order, std::size_t position, OnMember const& on_member)
{
    std::bitset<N> seen;
    for (;; ++position) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(std::move(more).error());
        if (!*more)
            return seen;
        // Maps the place in the array to a table index, with N standing for "past the end". With
        // an `order` of two entries, positions 0 and 1 are mapped and a third element is refused
        // as "invalid length 3, expected at most 2 elements".
        std::size_t const index = position < order.size() ? order[position] : N;
        if (index == N)
            return std::unexpected(reader.error_here(
                fmt::format("invalid length {}, expected at most {} elements", position + 1, order.size())));
        // A short array is no error here. Its missing members stay unset in `seen`, and the caller
        // decides whether they were required.
        seen[index] = true;
        if (auto read = on_member(index); !read)
            return std::unexpected(std::move(read).error());
    }
}

// Builds the required set for records whose required members lead the name table: a count of 4
// sets bits 0 to 3. `count` must not exceed N.
template <std::size_t N>
std::bitset<N> first_members(std::size_t count)
{
    std::bitset<N> bits;
    for (std::size_t i = 0; i < count; ++i)
        bits[i] = true;
    return bits;
}

// A record of fixed members, as an object or positionally as an array. The first
// `required_count` members are required.
template <std::size_t N, typename OnMember>
Step read_record(PullReader& reader, Names<N> const& names, std::size_t required_count, UnknownMembers unknown,
    std::string_view expectation, OnMember const& on_member)
{
    auto kind = reader.peek_kind();
    if (!kind)
        return std::unexpected(std::move(kind).error());
    // Both forms end in the same set of seen members, so the check for missing ones below serves
    // objects and arrays alike.
    Read<std::bitset<N>> seen;
    if (*kind == PullReader::Kind::Object) {
        // `unknown` matters only for objects. Array elements have no names, so a surplus element
        // is refused even where unknown names are skipped.
        seen = read_object_members(reader, names, unknown, on_member);
    } else if (*kind == PullReader::Kind::Array) {
        if (auto begun = reader.begin_array(); !begun)
            return std::unexpected(std::move(begun).error());
        // An untagged record lists its members in table order, so the order is simply 0, 1, 2 and
        // so on. Reordering a name table would change the meaning of the array form.
        std::array<std::size_t, N> order {};
        std::iota(order.begin(), order.end(), std::size_t { 0 });
        seen = read_positional_members<N>(reader, order, 0, on_member);
    } else {
        return refuse_kind<void>(reader, expectation);
    }
    if (!seen)
        return std::unexpected(std::move(seen).error());
    // Runs after all members were read, as an object may give them in any order. Members beyond
    // `required_count` may be absent and keep the default that the record was built with.
    if (auto missing = missing_member(reader, names, *seen, first_members<N>(required_count)))
        return std::unexpected(std::move(*missing));
    return {};
}

// One variant of a tagged record: its tag value and its members after the tag, in declaration
// order (indices into the record's name table, whose entry 0 is the tag's own name).
template <std::size_t N>
struct TaggedVariant {
    std::string_view tag;
    // Points to an array it does not own; the callers use static arrays. For the array form this
    // is also the order of the elements after the tag, so inserting an entry shifts the meaning of
    // those behind it.
    std::span<std::size_t const> order;
    std::size_t required_count; // the first members of `order`
};

// A tagged record: the members of every variant share one name table; the tag decides which of
// them the record may hold. Returns the index of the variant.
template <std::size_t N, std::size_t V, typename OnMember>
Read<std::size_t> read_tagged_record(PullReader& reader, Names<N> const& names,
    std::array<TaggedVariant<N>, V> const& variants, std::string_view expectation, OnMember const& on_member)
{
    // The position found here is the function's result, which callers compare with fixed numbers.
    // The order of `variants` and the callers' cases must change together.
    auto const find_variant = [&](std::string const& tag) -> Read<std::size_t> {
        for (std::size_t i = 0; i < V; ++i) {
            if (variants[i].tag == tag)
                return i;
        }
        return std::unexpected(reader.error_here(fmt::format("unknown variant `{}`", tag)));
    };
    auto kind = reader.peek_kind();
    if (!kind)
        return std::unexpected(std::move(kind).error());
    std::size_t variant = 0;
    std::bitset<N> seen;
    if (*kind == PullReader::Kind::Object) {
        // In an object the tag may come after other members, so values are read and stored before
        // the variant is known. The callback must therefore cope with members of every variant,
        // and the check of what is allowed has to wait until the object ends.
        std::string tag;
        auto members = read_object_members(reader, names, UnknownMembers::Refuse, [&](std::size_t index) -> Step {
            if (index == 0)
                return store(read_string(reader), tag);
            return on_member(index);
        });
        if (!members)
            return std::unexpected(std::move(members).error());
        // Checked before the lookup, so that an absent tag is reported as a missing field and not
        // as an unknown variant with an empty name.
        if (!(*members)[0])
            return std::unexpected(reader.error_here(common::json::missing_field(names[0])));
        auto found = find_variant(tag);
        if (!found)
            return std::unexpected(std::move(found).error());
        variant = *found;
        // The name table is shared, so a known name may still belong to another variant. For
        // {"mode":"bearer","field":"token","name":"X"} bits 0, 1 and 2 are seen but only 0 and 1
        // are allowed, giving "unknown field `name`".
        std::bitset<N> allowed;
        allowed[0] = true;
        for (std::size_t index : variants[variant].order)
            allowed[index] = true;
        for (std::size_t i = 0; i < N; ++i) {
            if ((*members)[i] && !allowed[i])
                return std::unexpected(reader.error_here(fmt::format("unknown field `{}`", names[i])));
        }
        seen = *members;
    } else if (*kind == PullReader::Kind::Array) {
        if (auto begun = reader.begin_array(); !begun)
            return std::unexpected(std::move(begun).error());
        // In the array form the tag has to be the first element, because the meaning of the later
        // ones depends on it. An empty array is reported as lacking the tag.
        auto has_tag = reader.next_element();
        if (!has_tag)
            return std::unexpected(std::move(has_tag).error());
        if (!*has_tag)
            return std::unexpected(reader.error_here(common::json::missing_field(names[0])));
        auto tag = read_string(reader);
        if (!tag)
            return std::unexpected(std::move(tag).error());
        auto found = find_variant(*tag);
        if (!found)
            return std::unexpected(std::move(found).error());
        variant = *found;
        // Counting restarts at 0 after the tag, so lengths in error messages leave the tag out:
        // ["bearer","token","x"] gives "invalid length 2, expected at most 1 elements".
        auto members = read_positional_members<N>(reader, variants[variant].order, 0, on_member);
        if (!members)
            return std::unexpected(std::move(members).error());
        seen = *members;
    } else {
        return refuse_kind<std::size_t>(reader, expectation);
    }
    // The required members lead the variant's `order`, not the name table, so their bits can be
    // scattered. For "basic" with a count of 2, `order` holds 1 and 3, and those two bits are set.
    std::bitset<N> required;
    for (std::size_t i = 0; i < variants[variant].required_count; ++i)
        required[variants[variant].order[i]] = true;
    if (auto missing = missing_member(reader, names, seen, required))
        return std::unexpected(std::move(*missing));
    return variant;
}

// Both members are required, as an object or as a two-element array such as ["user","#login"],
// where the field comes first.
Read<BrowserBinding> read_binding(PullReader& reader)
{
    static constexpr Names<2> names { "field", "selector" };
    BrowserBinding binding;
    auto read = read_record(reader, names, 2, UnknownMembers::Refuse, "struct BrowserBinding",
        [&](std::size_t index) { return store(read_string(reader), index == 0 ? binding.field : binding.selector); });
    if (!read)
        return std::unexpected(std::move(read).error());
    return binding;
}

// Same form as a binding, but the first member is called "name"; an object with "field" in its
// place is refused.
Read<BrowserAction> read_action(PullReader& reader)
{
    static constexpr Names<2> names { "name", "selector" };
    BrowserAction action;
    auto read = read_record(reader, names, 2, UnknownMembers::Refuse, "struct BrowserAction",
        [&](std::size_t index) { return store(read_string(reader), index == 0 ? action.name : action.selector); });
    if (!read)
        return std::unexpected(std::move(read).error());
    return action;
}

// Collects the strings by table index first and builds the variant afterwards, since the "mode"
// that selects it may be the last member of the object.
Read<HttpAuth> read_auth(PullReader& reader)
{
    enum : std::size_t { Mode, Field, Name, UsernameField, Count };
    static constexpr Names<Count> names { "mode", "field", "name", "username_field" };
    // These arrays are static so that the constexpr `variants` table can hold spans to them; a
    // span to an automatic array would not be a constant expression.
    static constexpr std::array<std::size_t, 1> bearer { Field };
    static constexpr std::array<std::size_t, 2> header { Field, Name };
    static constexpr std::array<std::size_t, 2> basic { Field, UsernameField };
    static constexpr std::array<TaggedVariant<Count>, 3> variants { {
        { "bearer", bearer, 1 },
        { "header", header, 2 },
        { "basic", basic, 2 },
    } };
    // The entry for `Mode` stays empty: the tagged reader keeps the tag itself and does not pass
    // index 0 on.
    std::array<std::string, Count> texts;
    auto variant = read_tagged_record(reader, names, variants, "internally tagged enum HttpAuth",
        [&](std::size_t index) { return store(read_string(reader), texts[index]); });
    if (!variant)
        return std::unexpected(std::move(variant).error());
    // The numbers are positions in `variants`: 0 is bearer, 1 header and 2, the default, basic.
    // The needed texts are present by now, because the tagged reader has refused records that lack
    // them.
    switch (*variant) {
    case 0:
        return BearerAuth { std::move(texts[Field]) };
    case 1:
        return HeaderAuth { std::move(texts[Field]), std::move(texts[Name]) };
    default:
        return BasicAuth { std::move(texts[Field]), std::move(texts[UsernameField]) };
    }
}

// Reads one grant of either kind. Members that both kinds have are parked in the HTTP grant until
// the kind is known.
Read<SecretUsage> read_usage(PullReader& reader)
{
    enum : std::size_t {
        Kind,
        Origin,
        Methods,
        Paths,
        Auth,
        AllowPrivate,
        AllowedHeaders,
        CaPem,
        Server,
        Field,
        PageUrl,
        SubmitUrl,
        FormSelector,
        Bindings,
        Actions,
        Count
    };
    // The names must stand in the same sequence as the enum above, because the enum values index
    // this table.
    static constexpr Names<Count> names { "kind", "origin", "methods", "paths", "auth", "allow_private",
        "allowed_headers", "ca_pem", "server", "field", "page_url", "submit_url", "form_selector", "bindings",
        "actions" };
    // The sequence is the array form of the grant, with the required members first. The count of 4
    // below covers origin, methods, paths and auth; without the rest, private access is off, the
    // header list is empty and there is no certificate text.
    static constexpr std::array<std::size_t, 7> http { Origin, Methods, Paths, Auth, AllowPrivate, AllowedHeaders,
        CaPem };
    // The count of 7 below reaches up to `Bindings`, so actions, `allow_private` and `ca_pem` may
    // be left out. `Origin`, `AllowPrivate` and `CaPem` are the entries shared with the HTTP list.
    static constexpr std::array<std::size_t, 10> browser { Server, Field, Origin, PageUrl, SubmitUrl, FormSelector,
        Bindings, Actions, AllowPrivate, CaPem };
    static constexpr std::array<TaggedVariant<Count>, 2> variants { {
        { "http", http, 4 },
        { "browser", browser, 7 },
    } };
    // Both grants are filled from the members as they come; the tag decides which one is kept.
    HttpGrant http_grant;
    BrowserGrant browser_grant;
    auto variant = read_tagged_record(
        reader, names, variants, "internally tagged enum SecretUsage", [&](std::size_t index) -> Step {
            switch (index) {
            case Origin:
                return store(read_string(reader), http_grant.origin);
            case Methods:
                return store(read_string_list(reader), http_grant.methods);
            case Paths:
                return store(read_string_list(reader), http_grant.paths);
            case Auth:
                return store(read_auth(reader), http_grant.auth);
            case AllowPrivate:
                return store(read_bool(reader), http_grant.allow_private);
            case AllowedHeaders:
                return store(read_string_list(reader), http_grant.allowed_headers);
            case CaPem:
                return store(read_optional_string(reader), http_grant.ca_pem);
            case Server:
                return store(read_string(reader), browser_grant.server);
            case Field:
                return store(read_string(reader), browser_grant.field);
            case PageUrl:
                return store(read_string(reader), browser_grant.page_url);
            case SubmitUrl:
                return store(read_string(reader), browser_grant.submit_url);
            case FormSelector:
                return store(read_string(reader), browser_grant.form_selector);
            case Bindings:
                return store(read_list<BrowserBinding>(reader, read_binding), browser_grant.bindings);
            // Only `Actions` is left for this case, as `Kind` never reaches the callback. A new
            // enum entry needs its own case above, or its value would be read as actions.
            default:
                return store(read_list<BrowserAction>(reader, read_action), browser_grant.actions);
            }
        });
    if (!variant)
        return std::unexpected(std::move(variant).error());
    if (*variant == 0)
        return SecretUsage(std::move(http_grant));
    // The three shared members were stored in the HTTP grant whatever the tag said, so a browser
    // grant has to fetch them here. A further shared member needs a line here too, or it would be
    // lost for browser grants.
    browser_grant.origin = std::move(http_grant.origin);
    browser_grant.allow_private = http_grant.allow_private;
    browser_grant.ca_pem = std::move(http_grant.ca_pem);
    return SecretUsage(std::move(browser_grant));
}

// Matches the exact, case-sensitive words that `secret_provider_name` returns. The two must stay
// in step, or a written alias could not be read back.
Read<SecretProvider> read_provider(PullReader& reader)
{
    auto word = read_string(reader);
    if (!word)
        return std::unexpected(std::move(word).error());
    if (*word == "one_password")
        return SecretProvider::OnePassword;
    if (*word == "native")
        return SecretProvider::Native;
    return std::unexpected(reader.error_here(fmt::format("unknown variant `{}`", *word)));
}

// The first four members are required; usages may be missing and then the alias has no grants.
// Unknown names are skipped here, unlike in the grants, where an ignored member could change what
// is permitted.
Read<SecretAlias> read_alias(PullReader& reader)
{
    enum : std::size_t { Alias, Provider, Locator, Fields, Usages, Url, Label, Account, Count };
    static constexpr Names<Count> names { "alias", "provider", "locator", "fields", "usages", "url", "label",
        "account" };
    SecretAlias alias;
    auto read
        = read_record(reader, names, 4, UnknownMembers::Skip, "struct SecretAlias", [&](std::size_t index) -> Step {
              switch (index) {
              case Alias:
                  return store(read_string(reader), alias.alias);
              case Provider:
                  return store(read_provider(reader), alias.provider);
              case Locator:
                  return store(read_string(reader), alias.locator);
              case Fields:
                  return store(read_string_list(reader), alias.fields);
              case Usages:
                  return store(read_list<SecretUsage>(reader, read_usage), alias.usages);
              case Url:
                  return store(read_optional_string(reader), alias.url);
              case Label:
                  return store(read_optional_string(reader), alias.label);
              default:
                  return store(read_optional_string(reader), alias.account);
              }
          });
    if (!read)
        return std::unexpected(std::move(read).error());
    return alias;
}

// Gives the list reader a plain function signature, so that it can serve both as a top-level
// reader and for the "aliases" member of a document.
Read<std::vector<SecretAlias>> read_alias_list(PullReader& reader)
{
    return read_list<SecretAlias>(reader, read_alias);
}

// Runs `read_top` over the complete text. The reader is local, and the result owns its strings, so
// it does not depend on `text` after the return.
template <typename T>
Read<T> read_whole_text(std::string_view text, Read<T> (*read_top)(PullReader&))
{
    PullReader reader(text);
    auto value = read_top(reader);
    if (!value)
        return value;
    // Reading the top value is not enough: `finish` has the last word on the text, and its error
    // discards a value that was read successfully.
    if (auto finished = reader.finish(); !finished)
        return std::unexpected(std::move(finished).error());
    return value;
}

// Both members are required, so a document without aliases has to say "aliases":[]. Unknown names
// are skipped, as for an alias.
Read<Document> read_document(PullReader& reader)
{
    static constexpr Names<2> names { "revision", "aliases" };
    Document document;
    auto read = read_record(reader, names, 2, UnknownMembers::Skip, "struct Document", [&](std::size_t index) {
        return index == 0 ? store(read_string(reader), document.revision)
                          : store(read_alias_list(reader), document.aliases);
    });
    if (!read)
        return std::unexpected(std::move(read).error());
    return document;
}

// ---- writing

class Encoder {
public:
    // Keeps a reference and appends, so the string must outlive the encoder and what it already
    // holds stays in front.
    explicit Encoder(std::string& out)
        : out_(out)
    {
    }

    bool is_lossless() const { return is_lossless_; }

    // Appends without escaping or a UTF-8 check. It is for punctuation, member names and fixed
    // words; values that come from a record go through `text`.
    void raw(std::string_view piece) { out_ += piece; }

    void text(std::string_view value)
    {
        // The flag is never set back, so one bad string marks the whole output. Writing still goes
        // on, and the caller learns of it only through `is_lossless`.
        if (!common::text::is_valid_utf8(value))
            is_lossless_ = false;
        common::json::append_string(out_, value);
    }

    // Keeps a missing value apart from an empty one: the first becomes null, the second "".
    // `read_optional_string` restores the same difference.
    void optional_text(std::optional<std::string> const& value)
    {
        if (value)
            text(*value);
        else
            out_ += "null";
    }

    void flag(bool value) { out_ += value ? "true" : "false"; }

    // Commas go before each element but the first, so an empty vector gives [] and no comma
    // trails. `write_element` must write exactly one value.
    template <typename T, typename WriteElement>
    void list(std::vector<T> const& values, WriteElement const& write_element)
    {
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0)
                out_ += ',';
            write_element(values[i]);
        }
        out_ += ']';
    }

    void texts(std::vector<std::string> const& values)
    {
        list(values, [this](std::string const& value) { text(value); });
    }

private:
    std::string& out_;
    bool is_lossless_ = true;
};

// Writes the tag first and then the members in the order of the record. The last branch uses
// `std::get`, so a new alternative without a branch of its own would throw there.
void write_auth(Encoder& out, HttpAuth const& auth)
{
    if (auto const* bearer = std::get_if<BearerAuth>(&auth)) {
        out.raw(R"({"mode":"bearer","field":)");
        out.text(bearer->field);
    } else if (auto const* header = std::get_if<HeaderAuth>(&auth)) {
        out.raw(R"({"mode":"header","field":)");
        out.text(header->field);
        out.raw(R"(,"name":)");
        out.text(header->name);
    } else {
        auto const& basic = std::get<BasicAuth>(auth);
        out.raw(R"({"mode":"basic","field":)");
        out.text(basic.field);
        out.raw(R"(,"username_field":)");
        out.text(basic.username_field);
    }
    out.raw("}");
}

// Leaves the member out when there is no value, instead of writing null. The text begins with a
// comma, so it must follow another member and cannot open an object.
void write_ca_pem(Encoder& out, std::optional<std::string> const& ca_pem)
{
    if (!ca_pem)
        return;
    out.raw(R"(,"ca_pem":)");
    out.text(*ca_pem);
}

// Writes an object of two strings, such as {"field":"user","selector":"#login"}. The names are
// written raw and must need no escaping.
void write_pair(Encoder& out, std::string_view first_name, std::string const& first, std::string_view second_name,
    std::string const& second)
{
    out.raw("{\"");
    out.raw(first_name);
    out.raw("\":");
    out.text(first);
    out.raw(",\"");
    out.raw(second_name);
    out.raw("\":");
    out.text(second);
    out.raw("}");
}

// Each literal carries the comma and the punctuation around its value, so pieces have to be moved
// or removed as whole members. The names must match the table in `read_usage`, which refuses
// others.
void write_usage(Encoder& out, SecretUsage const& usage)
{
    if (auto const* http = std::get_if<HttpGrant>(&usage)) {
        out.raw(R"({"kind":"http","origin":)");
        out.text(http->origin);
        out.raw(R"(,"methods":)");
        out.texts(http->methods);
        out.raw(R"(,"paths":)");
        out.texts(http->paths);
        out.raw(R"(,"auth":)");
        write_auth(out, http->auth);
        out.raw(R"(,"allow_private":)");
        out.flag(http->allow_private);
        out.raw(R"(,"allowed_headers":)");
        out.texts(http->allowed_headers);
        write_ca_pem(out, http->ca_pem);
        out.raw("}");
        return;
    }
    auto const& browser = std::get<BrowserGrant>(usage);
    out.raw(R"({"kind":"browser","server":)");
    out.text(browser.server);
    out.raw(R"(,"field":)");
    out.text(browser.field);
    out.raw(R"(,"origin":)");
    out.text(browser.origin);
    out.raw(R"(,"page_url":)");
    out.text(browser.page_url);
    out.raw(R"(,"submit_url":)");
    out.text(browser.submit_url);
    out.raw(R"(,"form_selector":)");
    out.text(browser.form_selector);
    out.raw(R"(,"bindings":)");
    out.list(browser.bindings,
        [&](BrowserBinding const& binding) { write_pair(out, "field", binding.field, "selector", binding.selector); });
    out.raw(R"(,"actions":)");
    out.list(browser.actions,
        [&](BrowserAction const& action) { write_pair(out, "name", action.name, "selector", action.selector); });
    out.raw(R"(,"allow_private":)");
    out.flag(browser.allow_private);
    write_ca_pem(out, browser.ca_pem);
    out.raw("}");
}

// Absent url, label and account are written as null, so the same eight members appear for each
// alias. The provider word goes in raw between literal quotes, which works because both words are
// free of characters that need escaping.
void write_alias(Encoder& out, SecretAlias const& alias)
{
    out.raw(R"({"alias":)");
    out.text(alias.alias);
    out.raw(R"(,"provider":")");
    out.raw(secret_provider_name(alias.provider));
    out.raw(R"(","locator":)");
    out.text(alias.locator);
    out.raw(R"(,"fields":)");
    out.texts(alias.fields);
    out.raw(R"(,"usages":)");
    out.list(alias.usages, [&](SecretUsage const& usage) { write_usage(out, usage); });
    out.raw(R"(,"url":)");
    out.optional_text(alias.url);
    out.raw(R"(,"label":)");
    out.optional_text(alias.label);
    out.raw(R"(,"account":)");
    out.optional_text(alias.account);
    out.raw("}");
}

}

// Expects the whole catalog file, with the revision around the aliases. A failure gives only the
// error, with no partly filled document.
std::expected<Document, ParseError> parse_secret_catalog_document(std::string_view text)
{
    return read_whole_text<Document>(text, read_document);
}

// Expects the bare array of aliases without a revision; the entries follow the same rules as in
// the document.
std::expected<std::vector<SecretAlias>, ParseError> parse_secret_alias_list(std::string_view text)
{
    return read_whole_text<std::vector<SecretAlias>>(text, read_alias_list);
}

// Appends an "aliases" member to an object the caller has opened and must close.
// `{"revision":"r1"` becomes `{"revision":"r1","aliases":[]` for an empty list. A false result
// means that a string was not valid UTF-8; the text has been appended all the same, so the caller
// must check before using it.
bool serialize_secret_aliases(std::string& object_text, std::span<SecretAlias const> aliases)
{
    Encoder out(object_text);
    // An object that was only just opened takes no comma. The test looks at the very last
    // character, so a space after the brace would bring a comma in.
    if (!object_text.ends_with('{'))
        out.raw(",");
    out.raw(R"("aliases":[)");
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        if (i > 0)
            out.raw(",");
        write_alias(out, aliases[i]);
    }
    out.raw("]");
    return out.is_lossless();
}

// Appends a complete array, so unlike the aliases it needs no open object around it. Earlier
// content of `text` is kept, and the result has the same meaning: false if a string was not valid
// UTF-8.
bool serialize_secret_usages(std::string& text, std::span<SecretUsage const> usages)
{
    Encoder out(text);
    out.raw("[");
    for (std::size_t i = 0; i < usages.size(); ++i) {
        if (i > 0)
            out.raw(",");
        write_usage(out, usages[i]);
    }
    out.raw("]");
    return out.is_lossless();
}

// The views refer to string literals and stay valid for the life of the program. Any value other
// than `Native` gives "one_password", so a new provider must be added here as well as in
// `read_provider`.
std::string_view secret_provider_name(SecretProvider provider)
{
    return provider == SecretProvider::Native ? "native" : "one_password";
}

}
