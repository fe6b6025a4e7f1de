/*
 * Reads content blocks from JSON into typed structs and writes them back, as text or as a JSON
 * value. Reading is driven by tables: the tag picks a record, read_record (object form) or
 * read_positional (array form) fills one slot per table field, and build_block moves the slots
 * into the struct. Failures come back as text in std::expected. Writing goes through
 * write_members, a template over a sink, so both outputs take a block's members from one sequence.
 * No state is kept between calls; the tag list, record list, build_block cases and field tables
 * are tied together by position alone.
 */
#include "edge-core/acp/proto/acp_content_block.h"

#include "common/json/json_messages.h"
#include "common/json/json_writer.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <span>
#include <string_view>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// The position of a tag is its number everywhere: read_tag returns it, block_records and the cases
// of build_block are chosen by it, and write_members looks the tag up by the variant's index().
// The alternatives of ContentBlock must therefore stand in this same order; a new block kind goes
// into all of these at the same position.
constexpr std::array<std::string_view, 5> block_tags = { "text", "image", "audio", "resource_link", "resource" };

// How one member is read. Required texts and the embedded resource are strict; the rest forgiving.
enum class Kind {
    RequiredText,
    OptionalText,
    Annotations,
    Meta,
    Size,
    Resource,
    Audience,
    Priority,
};

struct Field {
    std::string_view name;
    Kind kind;
};

// The name appears only in error texts, as in "struct TextContent with 3 elements". The span
// borrows the static table, so a Record is cheap to copy and never owns its fields.
struct Record {
    std::string_view name;
    std::span<Field const> fields;
};

// Field order is a contract in all these tables: it is the element order of the array form and the
// slot index used by build_block, read_annotations and read_resource. Inserting a field in the
// middle shifts the slot numbers there as well as the accepted array layout.
constexpr Field text_fields[]
    = { { "annotations", Kind::Annotations }, { "text", Kind::RequiredText }, { "_meta", Kind::Meta } };
constexpr Field image_fields[] = { { "annotations", Kind::Annotations }, { "data", Kind::RequiredText },
    { "mimeType", Kind::RequiredText }, { "uri", Kind::OptionalText }, { "_meta", Kind::Meta } };
constexpr Field audio_fields[] = { { "annotations", Kind::Annotations }, { "data", Kind::RequiredText },
    { "mimeType", Kind::RequiredText }, { "_meta", Kind::Meta } };
constexpr Field link_fields[] = { { "annotations", Kind::Annotations }, { "description", Kind::OptionalText },
    { "mimeType", Kind::OptionalText }, { "name", Kind::RequiredText }, { "size", Kind::Size },
    { "title", Kind::OptionalText }, { "uri", Kind::RequiredText }, { "_meta", Kind::Meta } };
constexpr Field embedded_fields[]
    = { { "annotations", Kind::Annotations }, { "resource", Kind::Resource }, { "_meta", Kind::Meta } };
constexpr Field text_contents_fields[] = { { "mimeType", Kind::OptionalText }, { "text", Kind::RequiredText },
    { "uri", Kind::RequiredText }, { "_meta", Kind::Meta } };
constexpr Field blob_contents_fields[] = { { "blob", Kind::RequiredText }, { "mimeType", Kind::OptionalText },
    { "uri", Kind::RequiredText }, { "_meta", Kind::Meta } };
constexpr Field annotations_fields[] = { { "audience", Kind::Audience }, { "lastModified", Kind::OptionalText },
    { "priority", Kind::Priority }, { "_meta", Kind::Meta } };

constexpr Record text_record { "TextContent", text_fields };
constexpr Record image_record { "ImageContent", image_fields };
constexpr Record audio_record { "AudioContent", audio_fields };
constexpr Record link_record { "ResourceLink", link_fields };
constexpr Record embedded_record { "EmbeddedResource", embedded_fields };
constexpr Record text_contents_record { "TextResourceContents", text_contents_fields };
constexpr Record blob_contents_record { "BlobResourceContents", blob_contents_fields };
constexpr Record annotations_record { "Annotations", annotations_fields };

// Decides three things for a field: whether its absence is an error, whether null is passed to
// read_member instead of being skipped, and whether the builders may use take_required on its
// slot. A new strict kind has to be added here, or a missing member would go unreported.
bool is_required(Kind kind)
{
    return kind == Kind::RequiredText || kind == Kind::Resource;
}

using Slot = std::variant<std::monostate, std::string, Annotations, Value, std::int64_t, EmbeddedResourceResource,
    std::vector<Role>, double>;

// Declared ahead because the reading is mutually recursive: read_member calls these two, and they
// come back to it through read_any. The depth is bounded whatever the input, since the tables for
// annotations and resource contents hold no annotations or resource field themselves.
std::expected<EmbeddedResourceResource, std::string> read_resource(Value const& value);
std::optional<Annotations> read_annotations(Value const& value);

// Reads one member into its slot; an error only for strict members.
std::expected<void, std::string> read_member(Kind kind, Value const& value, Slot& slot)
{
    // Success does not mean the slot was filled. A forgiving kind with an unusable value returns
    // success and leaves the slot at monostate, which take later turns into nullopt, the same
    // result as an absent member.
    switch (kind) {
    case Kind::RequiredText:
        if (!value.is_string())
            return std::unexpected(common::json::invalid_type(common::json::describe_unexpected(value), "a string"));
        slot = value.get<std::string>();
        return {};
    case Kind::OptionalText:
        if (value.is_string())
            slot = value.get<std::string>();
        return {};
    case Kind::Annotations:
        // A failed read drops the annotations as a whole and the block is still accepted.
        if (auto annotations = read_annotations(value))
            slot = std::move(*annotations);
        return {};
    case Kind::Meta:
        if (value.is_object())
            slot = value;
        return {};
    case Kind::Size:
        // Unsigned numbers are tested first so that the range check happens before the cast:
        // 9223372036854775807 is kept, while 9223372036854775808 would not fit int64 and leaves
        // the size absent. Negative integers take the second branch and are kept as they are.
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                slot = static_cast<std::int64_t>(value.get<std::uint64_t>());
        } else if (value.is_number_integer()) {
            slot = value.get<std::int64_t>();
        }
        return {};
    case Kind::Resource: {
        auto resource = read_resource(value);
        if (!resource)
            return std::unexpected(std::move(resource).error());
        slot = std::move(*resource);
        return {};
    }
    case Kind::Audience: {
        if (!value.is_array())
            return {};
        // Roles are collected in a local list and stored only once every element is known, so one
        // unknown role discards the entire audience: ["user", "system"] gives no audience, not a
        // list with just the user. An empty array gives a present but empty list, which is written
        // back as [].
        std::vector<Role> roles;
        for (auto const& element : value) {
            if (element == "assistant")
                roles.push_back(Role::Assistant);
            else if (element == "user")
                roles.push_back(Role::User);
            else
                return {};
        }
        slot = std::move(roles);
        return {};
    }
    case Kind::Priority:
        if (value.is_number())
            slot = value.get<double>();
        return {};
    }
    return {};
}

// Reads a record by name (an object; `skip_type` passes over the block's tag) or by position (an
// array). Slots follow the record's field order.
std::expected<std::vector<Slot>, std::string> read_record(Record const& record, Value const& value, bool skip_type)
{
    std::vector<Slot> slots(record.fields.size());
    std::vector<bool> seen(record.fields.size(), false);
    if (value.is_object()) {
        // Members may come in any order; a name that is not in the table matches nothing and is
        // ignored. The first strict member that fails ends the read, so which error is reported
        // depends on the iteration order of the object.
        for (auto const& [name, member] : value.items()) {
            if (skip_type && name == "type")
                continue;
            for (std::size_t i = 0; i < record.fields.size(); ++i) {
                if (record.fields[i].name != name)
                    continue;
                seen[i] = true;
                // Null on a forgiving member counts as absent. On a required one it reaches
                // read_member, so "text": null is reported as a wrong type and not as a missing
                // field.
                auto const forgiving_null = !is_required(record.fields[i].kind) && member.is_null();
                if (!forgiving_null) {
                    auto read = read_member(record.fields[i].kind, member, slots[i]);
                    if (!read)
                        return std::unexpected(std::move(read).error());
                }
                break;
            }
        }
        // Runs after all present members were read, so a wrong type is reported ahead of a missing
        // field. Among missing fields the first in table order wins: an image block with only its
        // tag reports "data", not "mimeType".
        for (std::size_t i = 0; i < record.fields.size(); ++i) {
            if (is_required(record.fields[i].kind) && !seen[i])
                return std::unexpected(common::json::missing_field(record.fields[i].name));
        }
        return slots;
    }
    // read_any and acp_content_block_from_json send arrays to read_positional before they get
    // here.
    if (value.is_array())
        return std::unexpected(std::string("internal: positional records are read by read_positional"));
    return std::unexpected(
        common::json::invalid_type(common::json::describe_unexpected(value), fmt::format("struct {}", record.name)));
}

// Reads the array form, where element i belongs to field i. Trailing optional fields may be left
// out, and null stands for an optional field in the middle. For an image, [null, "QUJD"] ends
// before mimeType at index 2, which is required, so the error gives length 2 against "struct
// ImageContent with 5 elements".
std::expected<std::vector<Slot>, std::string> read_positional(Record const& record, std::span<Value const> elements)
{
    std::vector<Slot> slots(record.fields.size());
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        if (i >= elements.size()) {
            if (is_required(record.fields[i].kind))
                return std::unexpected(common::json::invalid_length(
                    elements.size(), fmt::format("struct {} with {} elements", record.name, record.fields.size())));
            continue;
        }
        if (!is_required(record.fields[i].kind) && elements[i].is_null())
            continue;
        auto read = read_member(record.fields[i].kind, elements[i], slots[i]);
        if (!read)
            return std::unexpected(std::move(read).error());
    }
    // Surplus elements are an error, unlike unknown names in the object form. The check comes
    // last, so a bad element within the table's range is reported first.
    if (elements.size() > record.fields.size())
        return std::unexpected(common::json::invalid_length(elements.size(),
            fmt::format("{} element{} in sequence", record.fields.size(), record.fields.size() == 1 ? "" : "s")));
    return slots;
}

// Entry point for the nested records, which carry no tag in either form. The blocks themselves do
// not use it, because their array form has the tag as an extra first element.
std::expected<std::vector<Slot>, std::string> read_any(Record const& record, Value const& value)
{
    if (value.is_array()) {
        auto const& array = value.get_ref<common::json::Array const&>();
        return read_positional(record, std::span<Value const>(array.data(), array.size()));
    }
    return read_record(record, value, false);
}

// Empties a slot into an optional; monostate gives nullopt. The value is moved out, so a slot can
// be taken only once.
template <typename T>
std::optional<T> take(Slot& slot)
{
    if (auto* value = std::get_if<T>(&slot))
        return std::move(*value);
    return std::nullopt;
}

// Precondition: the slot belongs to a required field of a record that was read successfully. Both
// readers reject such a field when it is absent or mistyped, so the slot holds a T; otherwise
// std::get would throw std::bad_variant_access.
template <typename T>
T take_required(Slot& slot)
{
    return std::move(std::get<T>(slot));
}

// All fields of this record are forgiving, so an object is accepted whatever its members hold:
// {"priority": "high"} gives annotations with no priority. Nullopt results for a value that is
// neither object nor array, and for an array of more than four elements.
std::optional<Annotations> read_annotations(Value const& value)
{
    if (!value.is_object() && !value.is_array())
        return std::nullopt;
    auto slots = read_any(annotations_record, value);
    if (!slots)
        return std::nullopt;
    Annotations annotations;
    annotations.audience = take<std::vector<Role>>((*slots)[0]);
    annotations.last_modified = take<std::string>((*slots)[1]);
    annotations.priority = take<double>((*slots)[2]);
    annotations.meta = take<Value>((*slots)[3]);
    return annotations;
}

std::expected<EmbeddedResourceResource, std::string> read_resource(Value const& value)
{
    if (value.is_object() || value.is_array()) {
        if (auto slots = read_any(text_contents_record, value)) {
            TextResourceContents contents;
            contents.mime_type = take<std::string>((*slots)[0]);
            contents.text = take_required<std::string>((*slots)[1]);
            contents.uri = take_required<std::string>((*slots)[2]);
            contents.meta = take<Value>((*slots)[3]);
            return contents;
        }
        if (auto slots = read_any(blob_contents_record, value)) {
            BlobResourceContents contents;
            contents.blob = take_required<std::string>((*slots)[0]);
            contents.mime_type = take<std::string>((*slots)[1]);
            contents.uri = take_required<std::string>((*slots)[2]);
            contents.meta = take<Value>((*slots)[3]);
            return contents;
        }
    }
    // The errors of both attempts are discarded; the caller gets one text saying that no variant
    // matched.
    return std::unexpected(common::json::no_untagged_variant("EmbeddedResourceResource"));
}

// Slot numbers are positions in the field table of the chosen record, so slots must come from
// reading block_records[tag]. The values are moved out, which leaves the slots used up.
ContentBlock build_block(std::size_t tag, std::vector<Slot>& slots)
{
    switch (tag) {
    case 0: {
        TextContent block;
        block.annotations = take<Annotations>(slots[0]);
        block.text = take_required<std::string>(slots[1]);
        block.meta = take<Value>(slots[2]);
        return block;
    }
    case 1: {
        ImageContent block;
        block.annotations = take<Annotations>(slots[0]);
        block.data = take_required<std::string>(slots[1]);
        block.mime_type = take_required<std::string>(slots[2]);
        block.uri = take<std::string>(slots[3]);
        block.meta = take<Value>(slots[4]);
        return block;
    }
    case 2: {
        AudioContent block;
        block.annotations = take<Annotations>(slots[0]);
        block.data = take_required<std::string>(slots[1]);
        block.mime_type = take_required<std::string>(slots[2]);
        block.meta = take<Value>(slots[3]);
        return block;
    }
    case 3: {
        ResourceLink block;
        block.annotations = take<Annotations>(slots[0]);
        block.description = take<std::string>(slots[1]);
        block.mime_type = take<std::string>(slots[2]);
        block.name = take_required<std::string>(slots[3]);
        block.size = take<std::int64_t>(slots[4]);
        block.title = take<std::string>(slots[5]);
        block.uri = take_required<std::string>(slots[6]);
        block.meta = take<Value>(slots[7]);
        return block;
    }
    default: {
        EmbeddedResource block;
        block.annotations = take<Annotations>(slots[0]);
        block.resource = take_required<EmbeddedResourceResource>(slots[1]);
        block.meta = take<Value>(slots[2]);
        return block;
    }
    }
}

// Same order as block_tags, since the number from read_tag indexes both.
constexpr Record const* block_records[]
    = { &text_record, &image_record, &audio_record, &link_record, &embedded_record };

std::expected<std::size_t, std::string> read_tag(Value const& tag)
{
    if (!tag.is_string())
        return std::unexpected(
            common::json::invalid_type(common::json::describe_unexpected(tag), "variant identifier"));
    auto const& text = tag.get_ref<std::string const&>();
    for (std::size_t i = 0; i < block_tags.size(); ++i) {
        if (block_tags[i] == text)
            return i;
    }
    return std::unexpected(common::json::unknown_variant(text, std::span(block_tags)));
}

// ---- writing: one member list per record, used by both writers so their bytes cannot differ.

// A sink the two writers share: members are added in order to a JSON value or appended as text.
class ValueSink {
public:
    Value object = Value::object();
    void text(std::string_view name, std::string const& value) { object[std::string(name)] = value; }
    void integer(std::string_view name, std::int64_t value) { object[std::string(name)] = value; }
    void value(std::string_view name, Value const& value) { object[std::string(name)] = value; }
    void nested(std::string_view name, Value nested) { object[std::string(name)] = std::move(nested); }
};

// Appends one JSON object straight to the caller's string. The constructor writes the opening
// brace, but no destructor writes the closing one, so finish must be called once after the last
// member.
class TextSink {
public:
    explicit TextSink(std::string& out)
        : out_(out)
    {
        out_ += '{';
    }
    void finish() { out_ += '}'; }
    void text(std::string_view name, std::string const& value)
    {
        key(name);
        common::json::append_string(out_, value);
    }
    void integer(std::string_view name, std::int64_t value)
    {
        key(name);
        out_ += std::to_string(value);
    }
    void value(std::string_view name, Value const& value)
    {
        key(name);
        common::json::append(out_, value);
    }
    // Writes the key and hands out the string for a value the sink has no method for. The caller
    // must append exactly one complete JSON value before the next member is added, or the text is
    // no longer valid JSON.
    std::string& raw(std::string_view name)
    {
        key(name);
        return out_;
    }

private:
    void key(std::string_view name)
    {
        if (!is_first_)
            out_ += ',';
        is_first_ = false;
        common::json::append_string(out_, name);
        out_ += ':';
    }

    std::string& out_;
    bool is_first_ = true;
};

std::string_view role_text(Role role)
{
    return role == Role::Assistant ? "assistant" : "user";
}

// Annotations have one writer per output, this one and annotations_to_json. A member added here
// must be added there at the same place.
void write_annotations(Annotations const& annotations, std::string& out)
{
    TextSink sink(out);
    if (annotations.audience) {
        auto& raw = sink.raw("audience");
        raw += '[';
        for (std::size_t i = 0; i < annotations.audience->size(); ++i) {
            if (i != 0)
                raw += ',';
            common::json::append_string(raw, role_text((*annotations.audience)[i]));
        }
        raw += ']';
    }
    if (annotations.last_modified)
        sink.text("lastModified", *annotations.last_modified);
    if (annotations.priority)
        common::json::append_f64(sink.raw("priority"), *annotations.priority);
    if (annotations.meta)
        sink.value("_meta", *annotations.meta);
    sink.finish();
}

Value annotations_to_json(Annotations const& annotations)
{
    ValueSink sink;
    if (annotations.audience) {
        Value roles = Value::array();
        for (auto role : *annotations.audience)
            roles.push_back(std::string(role_text(role)));
        sink.nested("audience", std::move(roles));
    }
    if (annotations.last_modified)
        sink.text("lastModified", *annotations.last_modified);
    if (annotations.priority)
        sink.nested("priority", Value(*annotations.priority));
    if (annotations.meta)
        sink.value("_meta", *annotations.meta);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return; without it the whole JSON tree would be copied.
    return std::move(sink.object);
}

// The record's members in table order; annotations and the embedded resource are nested objects.
template <typename Sink, typename Nested>
void write_members(ContentBlock const& block, Sink& sink, Nested&& nested)
{
    auto annotations = [&](std::optional<Annotations> const& value) {
        if (value)
            nested.annotations(sink, *value);
    };
    auto optional_text = [&](std::string_view name, std::optional<std::string> const& value) {
        if (value)
            sink.text(name, *value);
    };
    auto meta = [&](std::optional<Value> const& value) {
        if (value)
            sink.value("_meta", *value);
    };
    // The tag goes first and is looked up by the variant's index, so the alternative order decides
    // what is written. The copy into std::string is there because the sinks take a std::string
    // const&.
    sink.text("type", std::string(block_tags[block.index()]));
    if (auto const* text = std::get_if<TextContent>(&block)) {
        annotations(text->annotations);
        sink.text("text", text->text);
        meta(text->meta);
    } else if (auto const* image = std::get_if<ImageContent>(&block)) {
        annotations(image->annotations);
        sink.text("data", image->data);
        sink.text("mimeType", image->mime_type);
        optional_text("uri", image->uri);
        meta(image->meta);
    } else if (auto const* audio = std::get_if<AudioContent>(&block)) {
        annotations(audio->annotations);
        sink.text("data", audio->data);
        sink.text("mimeType", audio->mime_type);
        meta(audio->meta);
    } else if (auto const* link = std::get_if<ResourceLink>(&block)) {
        annotations(link->annotations);
        optional_text("description", link->description);
        optional_text("mimeType", link->mime_type);
        sink.text("name", link->name);
        if (link->size)
            sink.integer("size", *link->size);
        optional_text("title", link->title);
        sink.text("uri", link->uri);
        meta(link->meta);
    } else if (auto const* embedded = std::get_if<EmbeddedResource>(&block)) {
        annotations(embedded->annotations);
        nested.resource(sink, embedded->resource);
        meta(embedded->meta);
    }
}

// Writes the members without opening or closing an object, since that differs by sink. No tag is
// written either; read_resource tells the two kinds apart by which required members are present.
template <typename Sink>
void write_contents(EmbeddedResourceResource const& resource, Sink& sink)
{
    if (auto const* text = std::get_if<TextResourceContents>(&resource)) {
        if (text->mime_type)
            sink.text("mimeType", *text->mime_type);
        sink.text("text", text->text);
        sink.text("uri", text->uri);
        if (text->meta)
            sink.value("_meta", *text->meta);
    } else {
        auto const& blob = std::get<BlobResourceContents>(resource);
        sink.text("blob", blob.blob);
        if (blob.mime_type)
            sink.text("mimeType", *blob.mime_type);
        sink.text("uri", blob.uri);
        if (blob.meta)
            sink.value("_meta", *blob.meta);
    }
}

struct TextNested {
    void annotations(TextSink& sink, Annotations const& value) { write_annotations(value, sink.raw("annotations")); }
    void resource(TextSink& sink, EmbeddedResourceResource const& value)
    {
        // The key has to be in the output before the inner sink exists, because its constructor
        // appends the brace at once. Passing raw() as the argument ensures that. Both sinks share
        // one string, so the outer one must stay idle until inner.finish().
        TextSink inner(sink.raw("resource"));
        write_contents(value, inner);
        inner.finish();
    }
};

struct ValueNested {
    void annotations(ValueSink& sink, Annotations const& value)
    {
        sink.nested("annotations", annotations_to_json(value));
    }
    void resource(ValueSink& sink, EmbeddedResourceResource const& value)
    {
        ValueSink inner;
        write_contents(value, inner);
        sink.nested("resource", std::move(inner.object));
    }
};

}

std::expected<ContentBlock, std::string> acp_content_block_from_json(Value const& value)
{
    if (value.is_array()) {
        // Checked before value[0] is read and before the size is reduced by one below, which would
        // wrap around for an empty array.
        if (value.empty())
            return std::unexpected(common::json::missing_field("type"));
        auto tag = read_tag(value[0]);
        if (!tag)
            return std::unexpected(std::move(tag).error());
        auto const& array = value.get_ref<common::json::Array const&>();
        // Skips the tag, so element 1 of the array is field 0 of the record: ["text", null, "hi"]
        // gives no annotations, the text "hi" and no _meta. Lengths in error texts likewise do not
        // count the tag.
        auto slots = read_positional(*block_records[*tag], std::span<Value const>(array.data() + 1, array.size() - 1));
        if (!slots)
            return std::unexpected(std::move(slots).error());
        return build_block(*tag, *slots);
    }
    if (!value.is_object())
        return std::unexpected(common::json::invalid_type(
            common::json::describe_unexpected(value), "internally tagged enum ContentBlock"));
    auto type = value.find("type");
    if (type == value.end())
        return std::unexpected(common::json::missing_field("type"));
    auto tag = read_tag(*type);
    if (!tag)
        return std::unexpected(std::move(tag).error());
    auto slots = read_record(*block_records[*tag], value, true);
    if (!slots)
        return std::unexpected(std::move(slots).error());
    return build_block(*tag, *slots);
}

// Appends to `out` without clearing it, which lets acp_content_blocks_write build a list in one
// string.
void acp_content_block_write(ContentBlock const& block, std::string& out)
{
    TextSink sink(out);
    TextNested nested;
    write_members(block, sink, nested);
    sink.finish();
}

void acp_content_blocks_write(std::vector<ContentBlock> const& blocks, std::string& out)
{
    out += '[';
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i != 0)
            out += ',';
        acp_content_block_write(blocks[i], out);
    }
    out += ']';
}

Value acp_content_block_to_json(ContentBlock const& block)
{
    ValueSink sink;
    ValueNested nested;
    write_members(block, sink, nested);
    return std::move(sink.object);
}

}
