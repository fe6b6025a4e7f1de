// The failure texts of reading JSON records, in one place. Records are read by member name and
// their failures are quoted by other programs and stored in files, so the wording is fixed:
//
//   invalid type: {found}, expected {expectation}      invalid_type
//   invalid value: {found}, expected {expectation}     invalid_value
//   invalid length {n}, expected {expectation}         invalid_length
//   missing field `{name}`                             missing_field
//   duplicate field `{name}`                           duplicate_field
//   unknown field `{name}`, expected ...               unknown_field
//   unknown variant `{name}`, expected ...             unknown_variant
//   data did not match any variant of untagged enum {enum}   no_untagged_variant
//
// {found} describes the value that was met: null; boolean `true`; integer `5` or `-5`; floating
// point `1.5` (in the writer's float form); string "a\"b" (quoted, with quotes, backslashes and
// ASCII control characters escaped); sequence for an array; map for an object. An expectation
// names what was wanted: "a string", "u16", "struct Foo", "internally tagged enum Foo".
//
// The functions are pure and may be called from any thread.
#pragma once

#include "common/json/json_fwd.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace zarn::common::json {

// {found} for any value.
std::string describe_unexpected(Value const& value);

// {found} for a value of a known kind, for invalid_value.
std::string unexpected_bool(bool value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_signed(std::int64_t value);
std::string unexpected_float(double value);
std::string unexpected_string(std::string_view value);

std::string invalid_type(std::string_view found, std::string_view expectation);
std::string invalid_value(std::string_view found, std::string_view expectation);
std::string invalid_length(std::size_t length, std::string_view expectation);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// The expected names are listed in order: one as "`a`", two as "`a` or `b`", more as
// "one of `a`, `b`, `c`"; none gives "there are no fields" / "there are no variants".
std::string unknown_field(std::string_view name, std::span<std::string_view const> expected);
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<std::string_view const> variants);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants);

std::string no_untagged_variant(std::string_view enum_name);

}
