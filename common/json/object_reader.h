// Typed reading of JSON values, with the failure texts of json_messages.h.
//
// read_as<T> reads one value as T. The kinds accepted, and the expectation named when the value
// is of another kind:
//   bool                                   a JSON boolean                  "a boolean"
//   std::string                            a JSON string                   "a string"
//   std::int64_t, std::uint64_t,           a JSON integer in T's range     "i64", "u64",
//   std::int32_t, std::uint32_t,           (one outside it fails with      "i32", "u32", "u16"
//   std::uint16_t                          "invalid value: integer `70000`, expected u16")
//   double, float                          any JSON number                 "f64", "f32"
//   Value                                  anything (a copy)
// A float is read as the double nearest to the text, then rounded to 32 bits; a number that
// rounds beyond the 32-bit range fails with "invalid value: floating point `1e+39`, expected f32",
// so that every float read can be written back as the same number.
//
// ObjectReader reads a record by member name: members in any order, unknown members ignored.
// A required member that is absent fails with "missing field `{name}`"; an optional member that
// is absent or null reads as nothing. A name given twice cannot reach it: the text reader keeps
// one of them or refuses the text (ParseOptions::duplicates).
//
// An ObjectReader refers to the value it reads, which must outlive it. Reading does not change
// the value; several threads may read the same value at once.
#pragma once

#include "common/json/json_messages.h"
#include "common/json/json_value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::json {

template <typename T>
std::expected<T, std::string> read_as(Value const& value);

template <>
std::expected<bool, std::string> read_as<bool>(Value const& value);
template <>
std::expected<std::string, std::string> read_as<std::string>(Value const& value);
template <>
std::expected<std::int64_t, std::string> read_as<std::int64_t>(Value const& value);
template <>
std::expected<std::uint64_t, std::string> read_as<std::uint64_t>(Value const& value);
template <>
std::expected<std::int32_t, std::string> read_as<std::int32_t>(Value const& value);
template <>
std::expected<std::uint32_t, std::string> read_as<std::uint32_t>(Value const& value);
template <>
std::expected<std::uint16_t, std::string> read_as<std::uint16_t>(Value const& value);
template <>
std::expected<double, std::string> read_as<double>(Value const& value);
template <>
std::expected<float, std::string> read_as<float>(Value const& value);
template <>
std::expected<Value, std::string> read_as<Value>(Value const& value);

// An array ("a sequence") or an object ("a map") in place.
std::expected<Array const*, std::string> read_array(Value const& value);
std::expected<Object const*, std::string> read_map(Value const& value);

class ObjectReader {
public:
    // Fails with "invalid type: {found}, expected {expectation}" unless `value` is an object;
    // `expectation` names the record as the messages should ("struct Job").
    static std::expected<ObjectReader, std::string> create(Value const& value, std::string_view expectation);

    // The member's value, or nullptr when the object has no member of that name.
    Value const* find(std::string_view name) const;

    template <typename T>
    std::expected<T, std::string> required(std::string_view name) const
    {
        Value const* member = find(name);
        if (member == nullptr)
            return std::unexpected(missing_field(name));
        return read_as<T>(*member);
    }

    template <typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view name) const
    {
        Value const* member = find(name);
        if (member == nullptr || member->is_null())
            return std::optional<T> {};
        auto value = read_as<T>(*member);
        if (!value)
            return std::unexpected(std::move(value).error());
        return std::optional<T>(std::move(*value));
    }

    // Arrays and free-form objects in place; the optional forms give nullptr for absent or null.
    std::expected<Array const*, std::string> required_array(std::string_view name) const;
    std::expected<Array const*, std::string> optional_array(std::string_view name) const;
    std::expected<Object const*, std::string> required_map(std::string_view name) const;
    std::expected<Object const*, std::string> optional_map(std::string_view name) const;

    // A nested record, read by name in its turn.
    std::expected<ObjectReader, std::string> required_record(std::string_view name, std::string_view expectation) const;
    std::expected<std::optional<ObjectReader>, std::string> optional_record(
        std::string_view name, std::string_view expectation) const;

    Object const& members() const { return *members_; }

private:
    explicit ObjectReader(Object const& members)
        : members_(&members)
    {
    }

    Object const* members_;
};

}
