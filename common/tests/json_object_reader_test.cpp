/*
 * Checks how parsed JSON becomes typed C++ values, and which message comes back when it can't.
 * Single values go through one table: outcome turns a read into text, readers finds that function
 * by type name, and the test compares the text. Records go through read_job, which asks for
 * members by name and stops at the first failure, so a failing input gives one message. Arrays,
 * maps and nested records are also read directly.
 */
#include "common/json/object_reader.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/try.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace zarn::common::json {
namespace {

// A text that doesn't parse marks the test as failed but doesn't stop it: the caller gets a
// default Value and the remaining table entries still run.
Value json(std::string_view text)
{
    auto value = parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : Value();
}

// "ok <value as written>" or "error <message>", so that every type fits one table.
template <typename T>
std::string outcome(Value const& value)
{
    auto const read = read_as<T>(value);
    if (!read)
        return "error " + read.error();
    // A float goes through from_f32 before it is written. Widened to a plain double, 0.1f would be
    // 0.10000000149011612, and the table's "ok 0.1" wouldn't match.
    if constexpr (std::is_same_v<T, float>)
        return "ok " + write(from_f32(*read));
    else
        return "ok " + write(Value(*read));
}

using Reader = std::function<std::string(Value const&)>;

// Table rows name their type by these keys. The lookup uses at(), which throws for a missing name,
// so a new type needs an entry here first.
std::map<std::string, Reader> const readers = {
    { "bool", outcome<bool> },
    { "string", outcome<std::string> },
    { "i64", outcome<std::int64_t> },
    { "u64", outcome<std::uint64_t> },
    { "i32", outcome<std::int32_t> },
    { "u32", outcome<std::uint32_t> },
    { "u16", outcome<std::uint16_t> },
    { "f64", outcome<double> },
    { "f32", outcome<float> },
    { "value", outcome<Value> },
};

struct ReadCase {
    char const* type;
    char const* input;
    char const* outcome;
};

// Two failures are kept apart: a value of the wrong kind is an invalid type, an integer that
// doesn't fit is an invalid value. Integers convert to floating point, but not the other way: f64
// takes 1, u16 refuses 1.0.
TEST(JsonObjectReader, ValuesAreReadAsTypesWithRangeChecks)
{
    // The parser's number kinds decide some messages. 9223372036854775808 still fits 64 unsigned
    // bits, so i64 sees an integer out of range; 18446744073709551616 doesn't, is parsed as a
    // float, and gives u64 a wrong type. The f32 limit lies halfway between the largest float and
    // 2^128, about 3.40282356779734e38: -3.4028235677973e38 is just inside and rounds to the
    // largest magnitude, while -3.40282357e38 is outside and is refused.
    ReadCase const cases[] = {
        { "bool", "true", "ok true" },
        { "bool", "1", "error invalid type: integer `1`, expected a boolean" },
        { "bool", "null", "error invalid type: null, expected a boolean" },
        { "string", R"("")", R"(ok "")" },
        { "string", "5", "error invalid type: integer `5`, expected a string" },
        { "string", "[]", "error invalid type: sequence, expected a string" },
        { "u16", "0", "ok 0" },
        { "u16", "65535", "ok 65535" },
        { "u16", "65536", "error invalid value: integer `65536`, expected u16" },
        { "u16", "70000", "error invalid value: integer `70000`, expected u16" },
        { "u16", "-1", "error invalid value: integer `-1`, expected u16" },
        { "u16", "1.0", "error invalid type: floating point `1.0`, expected u16" },
        { "u16", R"("5")", R"(error invalid type: string "5", expected u16)" },
        { "u32", "4294967295", "ok 4294967295" },
        { "u32", "4294967296", "error invalid value: integer `4294967296`, expected u32" },
        { "i32", "-2147483648", "ok -2147483648" },
        { "i32", "2147483647", "ok 2147483647" },
        { "i32", "2147483648", "error invalid value: integer `2147483648`, expected i32" },
        { "i32", "-2147483649", "error invalid value: integer `-2147483649`, expected i32" },
        { "u64", "18446744073709551615", "ok 18446744073709551615" },
        { "u64", "-1", "error invalid value: integer `-1`, expected u64" },
        { "u64", "18446744073709551616", "error invalid type: floating point `1.8446744073709552e+19`, expected u64" },
        { "u64", "5.5", "error invalid type: floating point `5.5`, expected u64" },
        { "i64", "-9223372036854775808", "ok -9223372036854775808" },
        { "i64", "9223372036854775807", "ok 9223372036854775807" },
        { "i64", "9223372036854775808", "error invalid value: integer `9223372036854775808`, expected i64" },
        { "i64", "1e2", "error invalid type: floating point `100.0`, expected i64" },
        { "f64", "1", "ok 1.0" },
        { "f64", "-3", "ok -3.0" },
        { "f64", "0.25", "ok 0.25" },
        { "f64", "true", "error invalid type: boolean `true`, expected f64" },
        { "f32", "0.1", "ok 0.1" },
        { "f32", "16000.5", "ok 16000.5" },
        { "f32", "7", "ok 7.0" },
        { "f32", "3.4028234663852886e38", "ok 3.4028235e+38" },
        // The largest float as the writer writes it, and a number just short of rounding past it.
        { "f32", "3.4028235e38", "ok 3.4028235e+38" },
        { "f32", "-3.4028235677973e38", "ok -3.4028235e+38" },
        // Beyond the float range a number would become infinite, which can only be written as null.
        { "f32", "1e39", "error invalid value: floating point `1e+39`, expected f32" },
        { "f32", "-3.40282357e38", "error invalid value: floating point `-3.40282357e+38`, expected f32" },
        { "f32", "1e308", "error invalid value: floating point `1e+308`, expected f32" },
        // Too small for a float is zero, which reads back as zero.
        { "f32", "1e-50", "ok 0.0" },
        { "f32", R"("0.1")", R"(error invalid type: string "0.1", expected f32)" },
        { "value", R"({"b":[1,null]})", R"(ok {"b":[1,null]})" },
        { "value", "null", "ok null" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.type) + " " + test_case.input);
        EXPECT_EQ(readers.at(test_case.type)(json(test_case.input)), test_case.outcome);
    }
}

TEST(JsonObjectReader, ArraysAndMapsAreCheckedInPlace)
{
    Value const list = json("[1,2]");
    auto const array = read_array(list);
    ASSERT_TRUE(array.has_value());
    // Equal addresses show that read_array hands out the Value's own array and makes no copy, so
    // the pointer is good for no longer than list is.
    EXPECT_EQ(*array, list.get_ptr<Array const*>());
    EXPECT_EQ(read_array(json("{}")).error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_map(json("[]")).error(), "invalid type: sequence, expected a map");
    // The Value here is a temporary, so a pointer into it would dangle after this statement; just
    // its presence is checked.
    EXPECT_TRUE(read_map(json(R"({"a":1})")).has_value());
}

// A record read the way later code reads its own: required and optional members by name.
struct Job {
    std::string id;
    std::uint64_t size = 0;
    std::optional<std::string> language;
    std::optional<float> duration;
    // Just the length of "chunks" is kept; its elements aren't looked at, so [{},{}] gives 2.
    std::size_t chunk_count = 0;
    std::optional<std::int32_t> speakers;
};

// The order of the TRY lines decides which of several failures is reported, wherever the members
// stand in the text. With both "id" and "chunks" absent, the error is missing field `id`.
std::expected<Job, std::string> read_job(Value const& value)
{
    auto const record = TRY(ObjectReader::create(value, "struct Job"));
    Job job;
    job.id = TRY(record.required<std::string>("id"));
    job.size = TRY(record.required<std::uint64_t>("size"));
    job.language = TRY(record.optional<std::string>("language"));
    job.duration = TRY(record.optional<float>("duration"));
    job.chunk_count = TRY(record.required_array("chunks"))->size();
    auto const options = TRY(record.optional_record("options", "struct Options"));
    if (options)
        job.speakers = TRY(options->optional<std::int32_t>("num_speakers"));
    return job;
}

TEST(JsonObjectReader, RecordsAreReadByNameInAnyOrder)
{
    // The members stand in another order than read_job asks for them. "unknown" isn't asked for
    // and causes no error, and the null "language" counts as absent because it is read as
    // optional.
    auto const job = read_job(json(R"({"chunks":[{},{}],"unknown":{"x":[]},"size":12,"duration":1.5,"id":"j1",
        "language":null,"options":{"num_speakers":-1}})"));
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(job->id, "j1");
    EXPECT_EQ(job->size, 12u);
    EXPECT_EQ(job->language, std::nullopt);
    EXPECT_EQ(job->duration, 1.5f);
    EXPECT_EQ(job->chunk_count, 2u);
    EXPECT_EQ(job->speakers, -1);

    auto const minimal = read_job(json(R"({"id":"j2","size":0,"chunks":[]})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->duration, std::nullopt);
    EXPECT_EQ(minimal->speakers, std::nullopt);
}

struct RecordFailureCase {
    char const* input;
    char const* message;
};

TEST(JsonObjectReader, RecordFailuresNameTheMemberOrTheRecord)
{
    // A required member that is null is of the wrong type, not missing, and names match by exact
    // case, so "ID" doesn't stand in for "id". Missing-field messages carry the member's name; the
    // others say what was found and what was expected.
    RecordFailureCase const cases[] = {
        { R"("job")", R"(invalid type: string "job", expected struct Job)" },
        { "[]", "invalid type: sequence, expected struct Job" },
        { "null", "invalid type: null, expected struct Job" },
        { R"({"size":1,"chunks":[]})", "missing field `id`" },
        { R"({"ID":"j","size":1,"chunks":[]})", "missing field `id`" },
        { R"({"id":null,"size":1,"chunks":[]})", "invalid type: null, expected a string" },
        { R"({"id":"j","size":-1,"chunks":[]})", "invalid value: integer `-1`, expected u64" },
        { R"({"id":"j","size":1,"chunks":[],"language":5})", "invalid type: integer `5`, expected a string" },
        { R"({"id":"j","size":1})", "missing field `chunks`" },
        { R"({"id":"j","size":1,"chunks":{}})", "invalid type: map, expected a sequence" },
        { R"({"id":"j","size":1,"chunks":[],"options":true})",
            "invalid type: boolean `true`, expected struct Options" },
        { R"({"id":"j","size":1,"chunks":[],"options":{"num_speakers":2147483648}})",
            "invalid value: integer `2147483648`, expected i32" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.input);
        auto const job = read_job(json(test_case.input));
        ASSERT_FALSE(job.has_value());
        EXPECT_EQ(job.error(), test_case.message);
    }
}

TEST(JsonObjectReader, MapsAndNestedRecordsHaveRequiredAndOptionalForms)
{
    Value const value = json(R"({"meta":{"k":1},"none":null,"list":null,"record":{"a":1}})");
    auto const record = ObjectReader::create(value, "struct R");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->required_map("meta").value()->size(), 1u);
    // The optional forms report a null or absent member as success with a null pointer, so callers
    // must test the pointer as well as the result.
    EXPECT_EQ(record->optional_map("none").value(), nullptr);
    EXPECT_EQ(record->optional_map("absent").value(), nullptr);
    EXPECT_EQ(record->optional_array("list").value(), nullptr);
    EXPECT_EQ(record->required_map("absent").error(), "missing field `absent`");
    // The same null that optional_array took as absence is an error once the member is required.
    EXPECT_EQ(record->required_array("list").error(), "invalid type: null, expected a sequence");
    EXPECT_EQ(record->required_record("absent", "struct A").error(), "missing field `absent`");
    EXPECT_EQ(record->required_record("record", "struct A").value().required<std::uint64_t>("a").value(), 1u);
    EXPECT_EQ(record->find("absent"), nullptr);
    EXPECT_EQ(record->members().size(), 4u);
}

}
}
