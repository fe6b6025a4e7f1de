/*
 * Reads, writes and validates the usage record of a session, with its optional usage report. Each
 * record can arrive as an object or as an array; both forms end in the same member readers, which
 * pick a field by its index in the name tables. Writing exists twice, as direct text and as a JSON
 * value, and the two have to produce the same members. Reading checks types and presence, while
 * ranges, lengths and fixed words are left to session_usage_is_valid, so a record that reads well
 * may still be invalid.
 */
#include "edge-core/acp/record/session_usage.h"

#include "common/crypto/hex.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "edge-core/acp/record/pull_record.h"

#include <fmt/format.h>

#include <limits>

namespace zarn::edge::acp {

using common::json::Value;
using namespace record_reading;

namespace {

// The order is part of the format: it gives the position in the array form, the index in
// read_usage_member and the bit in the required mask of read_usage_object. Moving a name means
// changing all of these.
constexpr std::array<std::string_view, 5> usage_names { "session_id", "session_epoch", "model", "adapter_info",
    "usage_report" };
// Order matters here as well: read_report_member switches on the index, and index 4,
// source_result_id, is the one member an object may leave out.
constexpr std::array<std::string_view, 6> report_names { "report_id", "observed_at_ms", "source", "scope",
    "source_result_id", "update" };

// Appends to the text without clearing it. Keep the members in step with report_to_json, which
// builds the same record as a value.
void write_report(std::string& out, UsageReport const& report)
{
    out += "{\"report_id\":";
    common::json::append_string(out, report.report_id);
    out += ",\"observed_at_ms\":";
    out += std::to_string(report.observed_at_ms);
    out += ",\"source\":";
    common::json::append_string(out, report.source);
    out += ",\"scope\":";
    common::json::append_string(out, report.scope);
    // An absent id is left out, not written as null.
    if (report.source_result_id) {
        out += ",\"source_result_id\":";
        common::json::append_string(out, *report.source_result_id);
    }
    out += ",\"update\":";
    common::json::append(out, report.update);
    out += '}';
}

Value report_to_json(UsageReport const& report)
{
    Value object = Value::object();
    object["report_id"] = report.report_id;
    object["observed_at_ms"] = report.observed_at_ms;
    object["source"] = report.source;
    object["scope"] = report.scope;
    if (report.source_result_id)
        object["source_result_id"] = *report.source_result_id;
    object["update"] = report.update;
    return object;
}

// One member of a report, by its place in report_names, which is also its place in the array form.
std::expected<void, ParseError> read_report_member(PullReader& reader, std::size_t index, UsageReport& report)
{
    // Indexes 0, 2 and 3 share a branch because they are plain strings; the nested conditional
    // then picks the field.
    switch (index) {
    case 0:
    case 2:
    case 3: {
        auto v = read_typed<std::string>(reader);
        if (!v)
            return std::unexpected(v.error());
        (index == 0 ? report.report_id : index == 2 ? report.source : report.scope) = std::move(*v);
        return {};
    }
    case 1: {
        auto v = read_typed<std::uint64_t>(reader);
        if (!v)
            return std::unexpected(v.error());
        report.observed_at_ms = *v;
        return {};
    }
    case 4: {
        auto v = read_optional<std::string>(reader);
        if (!v)
            return std::unexpected(v.error());
        report.source_result_id = std::move(*v);
        return {};
    }
    // Stands for index 5, the update. It is kept as arbitrary JSON here, and its content is
    // checked later by usage_update_is_valid.
    default: {
        auto v = reader.read_value();
        if (!v)
            return std::unexpected(v.error());
        report.update = std::move(*v);
        return {};
    }
    }
}

// One member of a usage record, by its place in usage_names, which is also its place in the array form.
std::expected<void, ParseError> read_usage_member(PullReader& reader, std::size_t index, SessionUsage& usage)
{
    // The first two members are required strings, the next two optional strings, and the last one
    // the report, which may be null.
    if (index < 2) {
        auto v = read_typed<std::string>(reader);
        if (!v)
            return std::unexpected(v.error());
        (index == 0 ? usage.session_id : usage.session_epoch) = std::move(*v);
    } else if (index < 4) {
        auto v = read_optional<std::string>(reader);
        if (!v)
            return std::unexpected(v.error());
        (index == 2 ? usage.model : usage.adapter_info) = std::move(*v);
    } else {
        auto v = deserialize_usage_report(reader);
        if (!v)
            return std::unexpected(v.error());
        usage.usage_report = std::move(*v);
    }
    return {};
}

Read<UsageReport> read_report_array(PullReader& reader)
{
    UsageReport report;
    if (auto begun = reader.begin_array(); !begun)
        return std::unexpected(begun.error());
    std::size_t index = 0;
    // The index doubles as the element count: when the loop ends it equals the array's length.
    for (;; ++index) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        // A seventh element is refused before it is read, which is why the text can name the
        // length 7. Without this test the default branch of read_report_member would overwrite the
        // update with it.
        if (index >= report_names.size())
            return std::unexpected(reader.error_here("invalid length 7, expected struct UsageReport with 6 elements"));
        if (auto read = read_report_member(reader, index, report); !read)
            return std::unexpected(read.error());
    }
    // The array form needs all six positions, so an absent source_result_id has to be given as
    // null, while the object form may omit it. Four elements fail with "invalid length 4".
    if (index != 6)
        return std::unexpected(
            reader.error_here(fmt::format("invalid length {}, expected struct UsageReport with 6 elements", index)));
    return report;
}

Read<SessionUsage> read_usage_array(PullReader& reader)
{
    SessionUsage usage;
    if (auto begun = reader.begin_array(); !begun)
        return std::unexpected(begun.error());
    std::size_t index = 0;
    for (;; ++index) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        // Stops a sixth element, which would otherwise fall into the last branch of
        // read_usage_member and replace the report.
        if (index >= usage_names.size())
            return std::unexpected(
                reader.error_here("invalid length 6, expected struct SessionUsage with at most 5 elements"));
        if (auto read = read_usage_member(reader, index, usage); !read)
            return std::unexpected(read.error());
    }
    // Trailing optional members may be left off: two to five elements are accepted, and the
    // missing ones stay empty.
    if (index < 2)
        return std::unexpected(reader.error_here(
            fmt::format("invalid length {}, expected struct SessionUsage with at least 2 elements", index)));
    return usage;
}

// A whole number may be held as signed or unsigned, depending on how the value was built. A signed
// 5 passes; -1 and a floating-point 5.0 do not.
bool is_json_u64(Value const& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}

// The length must match exactly, so a shorter or longer run of valid digits fails. The context
// rules use it with 64 digits, the usage record with 32.
bool is_hex_text(std::string_view text, std::size_t digits)
{
    if (text.size() != digits)
        return false;
    for (char const c : text) {
        if (common::crypto::hex_digit_value(c) < 0)
            return false;
    }
    return true;
}

// Appends compact JSON in a fixed order and leaves absent members out. The size limit in
// session_usage_is_valid is measured on exactly this text.
void json_write_session_usage(std::string& out, SessionUsage const& usage)
{
    out += "{\"session_id\":";
    common::json::append_string(out, usage.session_id);
    out += ",\"session_epoch\":";
    common::json::append_string(out, usage.session_epoch);
    if (usage.model) {
        out += ",\"model\":";
        common::json::append_string(out, *usage.model);
    }
    if (usage.adapter_info) {
        out += ",\"adapter_info\":";
        common::json::append_string(out, *usage.adapter_info);
    }
    if (usage.usage_report) {
        out += ",\"usage_report\":";
        write_report(out, *usage.usage_report);
    }
    out += '}';
}

// The value form of json_write_session_usage; a member added to one belongs in the other, or the
// depth check and the size check would look at different records.
Value session_usage_to_json(SessionUsage const& usage)
{
    Value object = Value::object();
    object["session_id"] = usage.session_id;
    object["session_epoch"] = usage.session_epoch;
    if (usage.model)
        object["model"] = *usage.model;
    if (usage.adapter_info)
        object["adapter_info"] = *usage.adapter_info;
    if (usage.usage_report)
        object["usage_report"] = report_to_json(*usage.usage_report);
    return object;
}

namespace {

// Unknown members are skipped, so a record with additional names still reads. The seen flags then
// tell which known ones were present, and the first required one missing is named: with only
// report_id and source given, the error names observed_at_ms.
Read<UsageReport> read_report_object(PullReader& reader)
{
    UsageReport report;
    auto seen = read_object_members(reader, report_names, UnknownMembers::Skip,
        [&](std::size_t index) { return read_report_member(reader, index, report); });
    if (!seen)
        return std::unexpected(seen.error());
    // Checked in this order: report_id, observed_at_ms, source, scope, update.
    for (std::size_t const index : { 0, 1, 2, 3, 5 }) {
        if (!(*seen)[index])
            return std::unexpected(reader.error_here(fmt::format("missing field `{}`", report_names[index])));
    }
    return report;
}

}

// A JSON null succeeds with an empty optional, which lets a usage record carry "usage_report":
// null without an error.
std::expected<std::optional<UsageReport>, ParseError> deserialize_usage_report(PullReader& reader)
{
    return read_nullable_record<UsageReport>(reader, "struct UsageReport", read_report_array, read_report_object);
}

namespace {

Read<SessionUsage> read_usage_object(PullReader& reader)
{
    SessionUsage usage;
    auto seen = read_object_members(reader, usage_names, UnknownMembers::Skip,
        [&](std::size_t index) { return read_usage_member(reader, index, usage); });
    if (!seen)
        return std::unexpected(seen.error());
    // A bitset string puts bit 0 at its right end, so "00011" marks indexes 0 and 1, session_id
    // and session_epoch, as required.
    if (auto missing = missing_member(reader, usage_names, *seen, std::bitset<5>("00011")))
        return std::unexpected(*missing);
    return usage;
}

}

std::expected<std::optional<SessionUsage>, ParseError> deserialize_session_usage(PullReader& reader)
{
    return read_nullable_record<SessionUsage>(reader, "struct SessionUsage", read_usage_array, read_usage_object);
}

std::expected<SessionUsage, std::string> session_usage_from_json(Value const& value)
{
    // The value is re-read through the record reader so that both forms follow one rule set.
    std::string const text = common::json::write(value);
    PullReader reader(text);
    auto usage = deserialize_session_usage(reader);
    if (!usage)
        return std::unexpected(usage.error().to_string());
    // Null is a successful read of no record, but this function has no way to return "none", so it
    // becomes an error here.
    if (!*usage)
        return std::unexpected(std::string("invalid type: null, expected struct SessionUsage"));
    return std::move(**usage);
}

// Members beyond the ones tested are ignored, so an update may carry more than this and still
// pass.
bool usage_update_is_valid(Value const& update, SessionUsageLimits const& limits)
{
    if (!update.is_object())
        return false;
    auto const kind = update.find("sessionUpdate");
    // The order of the tests matters: the string may be taken by reference only once the member is
    // known to exist and to be a string.
    if (kind == update.end() || !kind->is_string() || kind->get_ref<std::string const&>() != "usage_update")
        return false;
    // Both counts must be whole and not negative. Zero passes, and the two are not compared with
    // each other.
    for (char const* name : { "used", "size" }) {
        auto const member = update.find(name);
        if (member == update.end() || !is_json_u64(*member))
            return false;
    }
    auto const cost = update.find("cost");
    // The cost is optional, and null counts as absent. Once it is an object, both amount and
    // currency are needed.
    if (cost == update.end() || cost->is_null())
        return true;
    if (!cost->is_object())
        return false;
    auto const amount = cost->find("amount");
    auto const currency = cost->find("currency");
    if (amount == cost->end() || !amount->is_number())
        return false;
    if (currency == cost->end() || !currency->is_string())
        return false;
    auto const& text = currency->get_ref<std::string const&>();
    // The limit counts bytes, not characters: "EUR" and the single sign "€" both take three.
    return !text.empty() && text.size() <= limits.max_currency_bytes;
}

// The cheap field checks run first; the two that serialize the record come last.
bool session_usage_is_valid(SessionUsage const& usage, SessionUsageLimits const& limits)
{
    if (usage.session_id.empty() || usage.session_id.size() > limits.max_session_id_bytes)
        return false;
    if (!is_hex_text(usage.session_epoch, 32))
        return false;
    // An optional text that is present must not be empty; absence is the one way to say that there
    // is none.
    if (usage.model && (usage.model->empty() || usage.model->size() > limits.max_model_bytes))
        return false;
    if (usage.adapter_info
        && (usage.adapter_info->empty() || usage.adapter_info->size() > limits.max_adapter_info_bytes))
        return false;
    if (auto const& report = usage.usage_report) {
        if (!is_hex_text(report->report_id, 32) || report->observed_at_ms == 0 || report->source != "session/update"
            || report->scope != "session")
            return false;
        if (report->source_result_id && !is_hex_text(*report->source_result_id, 32))
            return false;
        if (!usage_update_is_valid(report->update, limits))
            return false;
        // Depth is measured on the whole record, because the update sits inside the report, which
        // sits inside the record, and those outer levels count too. Without a report the record is
        // a flat object of strings, so the test is not needed.
        if (common::json::nests_deeper_than(session_usage_to_json(usage), limits.max_journal_depth))
            return false;
    }
    std::string text;
    json_write_session_usage(text, usage);
    // Measuring the written text includes names and escapes: a quotation mark inside a model name
    // takes two bytes, not one. A text of exactly the limit passes.
    return text.size() <= limits.max_journal_json_bytes;
}

}
