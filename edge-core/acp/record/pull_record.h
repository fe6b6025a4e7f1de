// Record reading on the pull reader: the members of one JSON object matched against a fixed table
// of names (common/json/object_members.h; the journal skips unknown members), typed reads placing
// the typed readers' texts where the value ends. Internal to the journal.
#pragma once

#include "common/json/json_pull_reader.h"
#include "common/json/object_members.h"
#include "common/json/object_reader.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zarn::edge::acp::record_reading {

using common::json::missing_member;
using common::json::ParseError;
using common::json::PullReader;
using common::json::read_object_members;
using common::json::UnknownMembers;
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

}
