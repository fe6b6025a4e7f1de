/*
 * Turns a Value into a C++ value, or into a pointer to the array or object inside it, and reports
 * failure as a message text instead of throwing one. A value of the wrong kind gives an
 * invalid-type text, and a number that does not fit its target gives an invalid-value text.
 * ObjectReader looks a member up by name and passes it to these same readers, so the rules for a
 * value are the same at the top level and inside a record. The required forms hand a null member
 * on to the reader, while the optional forms treat it like an absent one.
 */
#include "common/json/object_reader.h"

#include <cmath>
#include <limits>
#include <utility>

namespace zarn::common::json {

namespace {

// The unsigned kind must be tested first: nlohmann's get_ptr for the signed type also succeeds on
// an unsigned number, and would show one above the signed 64-bit maximum as negative.
template <typename Integer>
std::expected<Integer, std::string> read_integer(Value const& value, std::string_view expectation)
{
    if (auto const* unsigned_value = value.get_ptr<Value::number_unsigned_t const*>()) {
        // in_range compares by mathematical value, before any cast: 3000000000 read as a 32-bit
        // signed integer exceeds 2147483647 and fails.
        if (std::in_range<Integer>(*unsigned_value))
            return static_cast<Integer>(*unsigned_value);
        return std::unexpected(invalid_value(unexpected_unsigned(*unsigned_value), expectation));
    }
    if (auto const* signed_value = value.get_ptr<Value::number_integer_t const*>()) {
        // Here -1 read as an unsigned type is refused instead of wrapping to the type's largest
        // value.
        if (std::in_range<Integer>(*signed_value))
            return static_cast<Integer>(*signed_value);
        return std::unexpected(invalid_value(unexpected_signed(*signed_value), expectation));
    }
    // Floats end here too, even whole ones: 1.0 is stored as a float and is not converted to an
    // integer.
    return std::unexpected(invalid_type(describe_unexpected(value), expectation));
}

// Integers are accepted as well, but beyond 2^53 not every one has an exact double:
// 9007199254740993 becomes 9007199254740992.
std::expected<double, std::string> read_number(Value const& value, std::string_view expectation)
{
    switch (value.type()) {
    case Value::value_t::number_float:
        return *value.get_ptr<Value::number_float_t const*>();
    case Value::value_t::number_unsigned:
        return static_cast<double>(*value.get_ptr<Value::number_unsigned_t const*>());
    case Value::value_t::number_integer:
        return static_cast<double>(*value.get_ptr<Value::number_integer_t const*>());
    default:
        return std::unexpected(invalid_type(describe_unexpected(value), expectation));
    }
}

}

template <>
std::expected<bool, std::string> read_as<bool>(Value const& value)
{
    if (auto const* boolean = value.get_ptr<Value::boolean_t const*>())
        return *boolean;
    return std::unexpected(invalid_type(describe_unexpected(value), "a boolean"));
}

// Returns a copy, so the string stays valid after the value is gone, unlike the pointers from
// read_array and read_map.
template <>
std::expected<std::string, std::string> read_as<std::string>(Value const& value)
{
    if (auto const* string = value.get_ptr<Value::string_t const*>())
        return *string;
    return std::unexpected(invalid_type(describe_unexpected(value), "a string"));
}

template <>
std::expected<std::int64_t, std::string> read_as<std::int64_t>(Value const& value)
{
    return read_integer<std::int64_t>(value, "i64");
}

template <>
std::expected<std::uint64_t, std::string> read_as<std::uint64_t>(Value const& value)
{
    return read_integer<std::uint64_t>(value, "u64");
}

template <>
std::expected<std::int32_t, std::string> read_as<std::int32_t>(Value const& value)
{
    return read_integer<std::int32_t>(value, "i32");
}

template <>
std::expected<std::uint32_t, std::string> read_as<std::uint32_t>(Value const& value)
{
    return read_integer<std::uint32_t>(value, "u32");
}

template <>
std::expected<std::uint16_t, std::string> read_as<std::uint16_t>(Value const& value)
{
    return read_integer<std::uint16_t>(value, "u16");
}

template <>
std::expected<double, std::string> read_as<double>(Value const& value)
{
    return read_number(value, "f64");
}

// Goes through double so that every JSON number kind is accepted, then narrows. Only overflow is
// refused; lost precision is not, and a tiny number such as 1e-50 becomes zero.
template <>
std::expected<float, std::string> read_as<float>(Value const& value)
{
    auto number = read_number(value, "f32");
    if (!number)
        return std::unexpected(std::move(number).error());
    // A number beyond the 32-bit range would round to infinity, which the writer can only write
    // as null: a record holding it would read once and never again.
    auto const rounded = static_cast<float>(*number);
    if (std::isinf(rounded))
        return std::unexpected(invalid_value(unexpected_float(*number), "f32"));
    return rounded;
}

// Cannot fail on kind, which lets callers take a member of any kind. A null member gives a null
// Value through required but nothing through optional.
template <>
std::expected<Value, std::string> read_as<Value>(Value const& value)
{
    return value;
}

// The pointer leads into the value and is never null on success; it must not be used once the
// value is destroyed or assigned anew.
std::expected<Array const*, std::string> read_array(Value const& value)
{
    if (auto const* array = value.get_ptr<Array const*>())
        return array;
    return std::unexpected(invalid_type(describe_unexpected(value), "a sequence"));
}

std::expected<Object const*, std::string> read_map(Value const& value)
{
    if (auto const* object = value.get_ptr<Object const*>())
        return object;
    return std::unexpected(invalid_type(describe_unexpected(value), "a map"));
}

// Keeps only the address of the object, so creating or copying a reader copies no members.
std::expected<ObjectReader, std::string> ObjectReader::create(Value const& value, std::string_view expectation)
{
    if (auto const* object = value.get_ptr<Object const*>())
        return ObjectReader(*object);
    return std::unexpected(invalid_type(describe_unexpected(value), expectation));
}

// Scans the members in order, so each lookup costs time in proportion to their number. nullptr
// means absent; a member that is present but null gives a pointer to a null Value, and callers
// rely on that difference.
Value const* ObjectReader::find(std::string_view name) const
{
    for (auto const& [member_name, member] : *members_) {
        if (member_name == name)
            return &member;
    }
    return nullptr;
}

// A member that is present but null fails as an invalid type, not as a missing field.
std::expected<Array const*, std::string> ObjectReader::required_array(std::string_view name) const
{
    Value const* member = find(name);
    if (member == nullptr)
        return std::unexpected(missing_field(name));
    return read_array(*member);
}

// Success can carry nullptr, so a caller tests the result first and the pointer second. A present
// member of another kind is still an error.
std::expected<Array const*, std::string> ObjectReader::optional_array(std::string_view name) const
{
    Value const* member = find(name);
    if (member == nullptr || member->is_null())
        return nullptr;
    return read_array(*member);
}

std::expected<Object const*, std::string> ObjectReader::required_map(std::string_view name) const
{
    Value const* member = find(name);
    if (member == nullptr)
        return std::unexpected(missing_field(name));
    return read_map(*member);
}

std::expected<Object const*, std::string> ObjectReader::optional_map(std::string_view name) const
{
    Value const* member = find(name);
    if (member == nullptr || member->is_null())
        return nullptr;
    return read_map(*member);
}

// The name serves the lookup and the missing-field text; if the member is not an object, the
// message carries the expectation instead.
std::expected<ObjectReader, std::string> ObjectReader::required_record(
    std::string_view name, std::string_view expectation) const
{
    Value const* member = find(name);
    if (member == nullptr)
        return std::unexpected(missing_field(name));
    return create(*member, expectation);
}

// There are three outcomes: an error for a member that is neither null nor an object, an empty
// optional for an absent or null one, and otherwise a reader on the nested object.
std::expected<std::optional<ObjectReader>, std::string> ObjectReader::optional_record(
    std::string_view name, std::string_view expectation) const
{
    Value const* member = find(name);
    if (member == nullptr || member->is_null())
        return std::optional<ObjectReader> {};
    auto record = create(*member, expectation);
    if (!record)
        return std::unexpected(std::move(record).error());
    return std::optional<ObjectReader>(*record);
}

}
