// Record reading on the pull reader: the members of one JSON object matched against a fixed table
// of names, a name given twice refused with "duplicate field `{}`" at the name, a required member
// that did not occur refused with "missing field `{}`" after the closing brace, unknown members
// skipped. Typed reads place the typed readers' texts where the value ends. Internal to the journal.
#pragma once

#include "common/json/json_pull_reader.h"
#include "common/json/object_reader.h"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zarn::edge::acp::record_reading {

using common::json::ParseError;
using common::json::PullReader;
using common::json::Value;

template <typename T>
using Read = std::expected<T, ParseError>;

// Reads one value as T with the typed readers' texts.
template <typename T>
Read<T> read_typed(PullReader& reader)
{
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(std::move(value).error());
    // A string is moved out rather than copied: prompts run to megabytes.
    if constexpr (std::is_same_v<T, std::string>) {
        if (auto* text = value->template get_ptr<std::string*>())
            return std::move(*text);
    }
    auto typed = common::json::read_as<T>(*value);
    if (!typed)
        return std::unexpected(reader.error_here(std::move(typed).error()));
    return std::move(*typed);
}

// Consumes a null and says so; leaves any other value in place.
inline Read<bool> take_null(PullReader& reader)
{
    auto kind = reader.peek_kind();
    if (!kind)
        return std::unexpected(std::move(kind).error());
    if (*kind != PullReader::Kind::Null)
        return false;
    if (auto skipped = reader.skip_value(); !skipped)
        return std::unexpected(std::move(skipped).error());
    return true;
}

// The kind of the next value when it is `first` or `second`; any other value is read and refused
// with the type error naming `expectation`, placed where it ends.
inline Read<PullReader::Kind> expect_kind(
    PullReader& reader, PullReader::Kind first, PullReader::Kind second, std::string_view expectation)
{
    auto kind = reader.peek_kind();
    if (!kind)
        return std::unexpected(std::move(kind).error());
    if (*kind == first || *kind == second)
        return *kind;
    auto value = reader.read_value();
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::unexpected(
        reader.error_here(common::json::invalid_type(common::json::describe_unexpected(*value), expectation)));
}

inline Read<PullReader::Kind> expect_kind(PullReader& reader, PullReader::Kind kind, std::string_view expectation)
{
    return expect_kind(reader, kind, kind, expectation);
}

// Null reads as absent; anything else as T.
template <typename T>
Read<std::optional<T>> read_optional(PullReader& reader)
{
    auto is_null = take_null(reader);
    if (!is_null)
        return std::unexpected(std::move(is_null).error());
    if (*is_null)
        return std::optional<T> {};
    auto value = read_typed<T>(reader);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
}

// A record that may be null (absent), an object or its positional array form.
template <typename Record, typename ReadArray, typename ReadObject>
Read<std::optional<Record>> read_nullable_record(
    PullReader& reader, std::string_view expectation, ReadArray const& read_array, ReadObject const& read_object)
{
    auto is_null = take_null(reader);
    if (!is_null)
        return std::unexpected(std::move(is_null).error());
    if (*is_null)
        return std::optional<Record> {};
    auto kind = expect_kind(reader, PullReader::Kind::Object, PullReader::Kind::Array, expectation);
    if (!kind)
        return std::unexpected(std::move(kind).error());
    auto record = *kind == PullReader::Kind::Array ? read_array(reader) : read_object(reader);
    if (!record)
        return std::unexpected(std::move(record).error());
    return std::optional<Record>(std::move(*record));
}

// Walks the members of the object at the reader: `on_member(index, reader)` reads the value of
// the member names[index]; unknown members are skipped. Returns which members occurred.
template <std::size_t N, typename OnMember>
Read<std::bitset<N>> read_members(
    PullReader& reader, std::array<std::string_view, N> const& names, OnMember&& on_member)
{
    if (auto begun = reader.begin_object(); !begun)
        return std::unexpected(std::move(begun).error());
    std::bitset<N> seen;
    for (;;) {
        auto name = reader.next_member();
        if (!name)
            return std::unexpected(std::move(name).error());
        if (!*name)
            return seen;
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == **name) {
                index = i;
                break;
            }
        }
        if (index == N) {
            if (auto skipped = reader.skip_value(); !skipped)
                return std::unexpected(std::move(skipped).error());
            continue;
        }
        if (seen[index])
            return std::unexpected(reader.error_at_member_name(fmt::format("duplicate field `{}`", names[index])));
        seen[index] = true;
        if (auto read = on_member(index, reader); !read)
            return std::unexpected(std::move(read).error());
    }
}

// The first required member (in table order) that did not occur, as the missing-field error.
template <std::size_t N>
std::optional<ParseError> missing_member(PullReader const& reader, std::array<std::string_view, N> const& names,
    std::bitset<N> const& seen, std::bitset<N> const& required)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (required[i] && !seen[i])
            return reader.error_here(fmt::format("missing field `{}`", names[i]));
    }
    return std::nullopt;
}

}
