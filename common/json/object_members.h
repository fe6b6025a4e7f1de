// Reading a record's members on the pull reader against a fixed table of names, for records read
// member by member as they come rather than as a whole value:
//
//   static constexpr std::array<std::string_view, 2> names { "id", "name" };
//   auto seen = read_object_members(reader, names, UnknownMembers::Skip, [&](std::size_t index) { ... });
//   if (auto missing = missing_member(reader, names, *seen, required)) ...
//
// `on_member(index)` reads the value of the member names[index] from the reader and returns
// std::expected<void, ParseError>. A name given twice is refused with "duplicate field `{name}`",
// a name not in the table is skipped unread or refused with "unknown field `{name}`", both placed
// at the member name. missing_member gives "missing field `{name}`" for the first required member
// (in table order) that did not occur, placed where the reader stands (after the closing brace).
#pragma once

#include "common/json/json_messages.h"
#include "common/json/json_pull_reader.h"

#include <array>
#include <bitset>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::json {

enum class UnknownMembers { Skip, Refuse };

// Walks the members of the object at the reader; returns which of `names` occurred.
template <std::size_t N, typename OnMember>
std::expected<std::bitset<N>, ParseError> read_object_members(
    PullReader& reader, std::array<std::string_view, N> const& names, UnknownMembers unknown, OnMember&& on_member)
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
        std::size_t index = 0;
        while (index < N && names[index] != **name)
            ++index;
        if (index == N) {
            if (unknown == UnknownMembers::Refuse)
                return std::unexpected(reader.error_at_member_name("unknown field `" + **name + "`"));
            if (auto skipped = reader.skip_value(); !skipped)
                return std::unexpected(std::move(skipped).error());
            continue;
        }
        if (seen[index])
            return std::unexpected(reader.error_at_member_name(duplicate_field(names[index])));
        seen[index] = true;
        if (auto read = on_member(index); !read)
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
            return reader.error_here(missing_field(names[i]));
    }
    return std::nullopt;
}

}
