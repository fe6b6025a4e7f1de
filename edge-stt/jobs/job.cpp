/*
 * Keeps each job as a JSON file in a folder of its own and reads it back. Encoding goes through
 * PrettyWriter, which adds commas and indentation while the write_ functions decide the order of
 * the keys. Decoding parses the text and passes each record to a read_ function, which takes its
 * members through a RecordReader; TRY hands the first error straight up to the caller. The two
 * directions mirror each other, so a new member needs a write, a read and an entry in the record's
 * list of names. Writing, reading and listing share one layout, the job's folder with
 * job_file_name in it.
 */
#include "edge-stt/jobs/job.h"

#include "common/error/system_error_text.h"
#include "common/files/atomic_write.h"
#include "common/files/path_text.h"
#include "common/files/whole_file.h"
#include "common/json/json_messages.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "common/text/utf8.h"
#include "common/try.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <system_error>

namespace zarn::stt {

namespace {

namespace json = common::json;

// ---- writing

class PrettyWriter {
public:
    // The output so far. encode_job_json moves it out at the end.
    std::string text;

    // Writes no line break itself. The first item does that, so a container without items closes
    // on the same line.
    void open(char bracket)
    {
        text += bracket;
        ++depth_;
        first_ = true;
    }
    // Every call must match an earlier open, since the depth is unsigned. The depth drops before
    // the line break, which puts the bracket at the indentation of the line that opened it.
    void close(char bracket)
    {
        --depth_;
        if (!first_)
            newline();
        text += bracket;
        // The container just closed was itself an item of the one around it, so the next item
        // there needs a comma.
        first_ = false;
    }
    // Exactly one value has to follow each key, written by one of the value functions or by an
    // open and close pair.
    void key(std::string_view name)
    {
        item();
        json::append_string(text, name);
        text += ": ";
    }
    // Starts an array element.
    void item()
    {
        // The comma is written when the next item starts, so the last item has none after it.
        if (!first_)
            text += ',';
        newline();
        first_ = false;
    }
    void value(json::Value const& value) { json::append(text, value); }
    void f32(float value) { json::append(text, json::from_f32(value)); }
    void string(std::string_view value) { json::append_string(text, value); }
    // An absent value is written as null, which keeps the key in the file.
    void optional_string(std::optional<std::string> const& value)
    {
        if (value)
            string(*value);
        else
            text += "null";
    }
    // An empty list is "[]" on its own.
    template <typename T, typename F>
    void list(std::vector<T> const& items, F&& each)
    {
        if (items.empty()) {
            text += "[]";
            return;
        }
        open('[');
        // The callback writes only the value; the comma, the line break and the indentation are
        // already there.
        for (auto const& element : items) {
            item();
            each(element);
        }
        close(']');
    }

private:
    void newline()
    {
        text += '\n';
        text.append(2 * depth_, ' ');
    }

    std::size_t depth_ = 0;
    // True while the innermost open container has no items. One flag is enough for any nesting,
    // because close sets it to false for the container it returns to.
    bool first_ = true;
};

void write_word(PrettyWriter& out, Word const& word)
{
    out.open('{');
    out.key("text");
    out.string(word.text);
    out.key("start");
    out.f32(word.start);
    out.key("end");
    out.f32(word.end);
    out.close('}');
}

void write_segment(PrettyWriter& out, Segment const& segment)
{
    out.open('{');
    out.key("id");
    out.value(json::Value(segment.id));
    out.key("start");
    out.f32(segment.start);
    out.key("end");
    out.f32(segment.end);
    out.key("text");
    out.string(segment.text);
    // Left out when absent, where the job's own optional members are written as null. The reader
    // takes both forms as no value.
    if (segment.speaker) {
        out.key("speaker");
        out.string(*segment.speaker);
    }
    // An empty list is left out, and read_segment turns the missing member back into an empty
    // list.
    if (!segment.words.empty()) {
        out.key("words");
        out.list(segment.words, [&](Word const& word) { write_word(out, word); });
    }
    out.close('}');
}

void write_chunk(PrettyWriter& out, Chunk const& chunk)
{
    out.open('{');
    out.key("index");
    out.value(json::Value(chunk.index));
    out.key("start_s");
    out.f32(chunk.start_s);
    out.key("end_s");
    out.f32(chunk.end_s);
    out.key("done");
    out.value(json::Value(chunk.done));
    out.key("segments");
    // Written even when empty, as "[]", unlike the words of a segment.
    out.list(chunk.segments, [&](Segment const& segment) { write_segment(out, segment); });
    out.close('}');
}

// A turn is an array of start, end and label without names, so the order here must stay the same
// as in read_turn.
void write_turn(PrettyWriter& out, DiarizationTurn const& turn)
{
    out.open('[');
    out.item();
    out.f32(turn.start);
    out.item();
    out.f32(turn.end);
    out.item();
    out.string(turn.label);
    out.close(']');
}

// ---- reading

// A record given as an object (members by name) or as an array of its members' values in order.
class RecordReader {
public:
    // The reader keeps pointers into value, which must outlive it. The expectation is used in the
    // error texts.
    static std::expected<RecordReader, std::string> create(
        json::Value const& value, std::string_view expectation, std::initializer_list<std::string_view> names)
    {
        if (value.is_array()) {
            auto const& array = value.get_ref<json::Array const&>();
            // A shorter array is accepted, and its missing last members count as absent. A longer
            // one is refused, as its extra values have no name.
            if (array.size() > names.size())
                return std::unexpected(
                    json::invalid_length(array.size(), fmt::format("{} with {} elements", expectation, names.size())));
            return RecordReader(&array, nullptr, names);
        }
        // Made only to check that the value is an object and to get the error text if it is not;
        // the lookups go to the object itself.
        auto object = json::ObjectReader::create(value, expectation);
        if (!object)
            return std::unexpected(std::move(object).error());
        return RecordReader(nullptr, &value.get_ref<json::Object const&>(), names);
    }

    // The member's value; null when absent.
    json::Value const* find(std::string_view name) const
    {
        if (object_ != nullptr) {
            for (auto const& [key, member] : *object_)
                if (key == name)
                    return &member;
            return nullptr;
        }
        // For an array, the place of a name in names_ is the index of its value: in a word, "end"
        // is the third name and reads element 2. Changing the order of the names changes what such
        // arrays mean.
        std::size_t index = 0;
        for (auto const& known : names_) {
            if (known == name)
                return index < array_->size() ? &(*array_)[index] : nullptr;
            ++index;
        }
        // A name missing from the list given to create is never found in an array.
        return nullptr;
    }

    // Only an absent member is a missing field. A null is passed to read_as like any other value.
    template <typename T>
    std::expected<T, std::string> required(std::string_view name) const
    {
        auto const* member = find(name);
        if (member == nullptr)
            return std::unexpected(json::missing_field(name));
        return json::read_as<T>(*member);
    }

    // Absent and null both give an empty optional, which matches what optional_string writes.
    template <typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view name) const
    {
        auto const* member = find(name);
        if (member == nullptr || member->is_null())
            return std::optional<T> {};
        auto value = json::read_as<T>(*member);
        if (!value)
            return std::unexpected(std::move(value).error());
        return std::optional<T>(std::move(*value));
    }

    // The fallback is for an absent member only; a null goes to read_as.
    template <typename T>
    std::expected<T, std::string> with_default(std::string_view name, T fallback) const
    {
        auto const* member = find(name);
        if (member == nullptr)
            return fallback;
        return json::read_as<T>(*member);
    }

    // A list member; absent gives an empty list (or, when required, a missing-field error).
    template <typename T, typename F>
    std::expected<std::vector<T>, std::string> list(std::string_view name, bool is_required, F&& read_one) const
    {
        auto const* member = find(name);
        if (member == nullptr) {
            if (is_required)
                return std::unexpected(json::missing_field(name));
            return std::vector<T> {};
        }
        auto array = json::read_array(*member);
        if (!array)
            return std::unexpected(std::move(array).error());
        std::vector<T> items;
        items.reserve((*array)->size());
        // The first element that fails discards the whole list and returns that element's error.
        for (auto const& element : **array) {
            auto item = read_one(element);
            if (!item)
                return std::unexpected(std::move(item).error());
            items.push_back(std::move(*item));
        }
        return items;
    }

private:
    RecordReader(json::Array const* array, json::Object const* object, std::initializer_list<std::string_view> names)
        : array_(array)
        , object_(object)
        , names_(names)
    {
    }

    // Exactly one of these two pointers is set, and find chooses its way of looking up by it.
    json::Array const* array_;
    json::Object const* object_;
    // The names are literals; the list itself is copied, since an initializer_list's array lives
    // only as long as the call that made it.
    std::vector<std::string_view> names_;
};

// Indexed by the numeric value of JobStatus in both directions, so the order must follow the
// enumerators.
constexpr std::array<std::string_view, 4> status_words { "pending", "running", "completed", "failed" };

std::expected<JobStatus, std::string> read_status(json::Value const& value)
{
    auto word = json::read_as<std::string>(value);
    if (!word)
        return std::unexpected(std::move(word).error());
    // The match is exact, including the case of the letters.
    for (std::size_t i = 0; i < status_words.size(); ++i)
        if (*word == status_words[i])
            return static_cast<JobStatus>(i);
    return std::unexpected(json::unknown_variant(*word, status_words));
}

std::expected<Word, std::string> read_word(json::Value const& value)
{
    auto record = TRY(RecordReader::create(value, "struct Word", { "text", "start", "end" }));
    // Braced initializers are evaluated from left to right, so with several bad members the error
    // is about the first one in this order.
    return Word {
        .text = TRY(record.required<std::string>("text")),
        .start = TRY(record.required<float>("start")),
        .end = TRY(record.required<float>("end")),
    };
}

std::expected<Segment, std::string> read_segment(json::Value const& value)
{
    auto record
        = TRY(RecordReader::create(value, "struct Segment", { "id", "start", "end", "text", "speaker", "words" }));
    Segment segment;
    segment.id = TRY(record.required<std::uint64_t>("id"));
    segment.start = TRY(record.required<float>("start"));
    segment.end = TRY(record.required<float>("end"));
    segment.text = TRY(record.required<std::string>("text"));
    segment.speaker = TRY(record.optional<std::string>("speaker"));
    // The false makes the list optional.
    segment.words = TRY(record.list<Word>("words", false, read_word));
    return segment;
}

std::expected<Chunk, std::string> read_chunk(json::Value const& value)
{
    auto record = TRY(RecordReader::create(value, "struct Chunk", { "index", "start_s", "end_s", "done", "segments" }));
    Chunk chunk;
    chunk.index = TRY(record.required<std::uint64_t>("index"));
    chunk.start_s = TRY(record.required<float>("start_s"));
    chunk.end_s = TRY(record.required<float>("end_s"));
    // A chunk without this member counts as not done.
    chunk.done = TRY(record.with_default<bool>("done", false));
    chunk.segments = TRY(record.list<Segment>("segments", false, read_segment));
    return chunk;
}

std::expected<DiarizationTurn, std::string> read_turn(json::Value const& value)
{
    auto array = TRY(json::read_array(value));
    // All three elements are needed here, whereas the records read through RecordReader may be cut
    // short as arrays.
    if (array->size() != 3)
        return std::unexpected(json::invalid_length(array->size(), "a tuple of size 3"));
    return DiarizationTurn {
        .start = TRY(json::read_as<float>((*array)[0])),
        .end = TRY(json::read_as<float>((*array)[1])),
        .label = TRY(json::read_as<std::string>((*array)[2])),
    };
}

std::expected<JobParams, std::string> read_params(json::Value const& value)
{
    // The two optional members and the default make an empty object a valid value: no language, no
    // diarization and no speaker count.
    auto record = TRY(RecordReader::create(value, "struct JobParams", { "language", "diarize", "num_speakers" }));
    JobParams params;
    params.language = TRY(record.optional<std::string>("language"));
    params.diarize = TRY(record.with_default<bool>("diarize", false));
    params.num_speakers = TRY(record.optional<std::int32_t>("num_speakers"));
    return params;
}

std::expected<Job, std::string> read_job(json::Value const& value)
{
    // The names stand in the order in which encode_job_json writes them, and this order also gives
    // the positions when a job comes as an array.
    auto record = TRY(RecordReader::create(value, "struct Job",
        { "id", "status", "params", "audio_file", "created_at", "updated_at", "detected_language", "audio_duration_s",
            "transcript_text", "chunks", "diarization", "error", "ws_request_id" }));
    Job job;
    job.id = TRY(record.required<std::string>("id"));
    // Looked up by hand because the word needs read_status, while required can only convert
    // through read_as. The same holds for params below.
    auto const* status = record.find("status");
    if (status == nullptr)
        return std::unexpected(json::missing_field("status"));
    job.status = TRY(read_status(*status));
    auto const* params = record.find("params");
    if (params == nullptr)
        return std::unexpected(json::missing_field("params"));
    job.params = TRY(read_params(*params));
    job.audio_file = TRY(record.required<std::string>("audio_file"));
    job.created_at = TRY(record.required<std::uint64_t>("created_at"));
    job.updated_at = TRY(record.required<std::uint64_t>("updated_at"));
    job.detected_language = TRY(record.optional<std::string>("detected_language"));
    job.audio_duration_s = TRY(record.optional<float>("audio_duration_s"));
    job.transcript_text = TRY(record.optional<std::string>("transcript_text"));
    job.chunks = TRY(record.list<Chunk>("chunks", false, read_chunk));
    job.diarization = TRY(record.list<DiarizationTurn>("diarization", false, read_turn));
    job.error = TRY(record.optional<std::string>("error"));
    job.ws_request_id = TRY(record.optional<std::string>("ws_request_id"));
    return job;
}

}

// A value outside the four statuses makes at() throw std::out_of_range.
std::string_view job_status_word(JobStatus status)
{
    return status_words.at(static_cast<std::size_t>(status));
}

// Only joins the two and touches no file. With an id that passes is_plain_file_name, the result is
// a direct child of jobs_root.
std::filesystem::path job_folder(std::filesystem::path const& jobs_root, std::string_view job_id)
{
    return jobs_root / std::filesystem::path(std::string(job_id));
}

// The keys always come in the same order, and every member of the job is written even when it has
// no value, so equal jobs give equal text.
std::string encode_job_json(Job const& job)
{
    PrettyWriter out;
    out.open('{');
    out.key("id");
    out.string(job.id);
    out.key("status");
    out.string(job_status_word(job.status));
    out.key("params");
    out.open('{');
    out.key("language");
    out.optional_string(job.params.language);
    out.key("diarize");
    out.value(json::Value(job.params.diarize));
    out.key("num_speakers");
    // A default json::Value is null, which stands for an absent count here and for an absent
    // duration below.
    out.value(
        job.params.num_speakers ? json::Value(static_cast<std::int64_t>(*job.params.num_speakers)) : json::Value());
    out.close('}');
    out.key("audio_file");
    out.string(job.audio_file);
    out.key("created_at");
    out.value(json::Value(job.created_at));
    out.key("updated_at");
    out.value(json::Value(job.updated_at));
    out.key("detected_language");
    out.optional_string(job.detected_language);
    out.key("audio_duration_s");
    out.value(job.audio_duration_s ? json::from_f32(*job.audio_duration_s) : json::Value());
    out.key("transcript_text");
    out.optional_string(job.transcript_text);
    out.key("chunks");
    out.list(job.chunks, [&](Chunk const& chunk) { write_chunk(out, chunk); });
    out.key("diarization");
    out.list(job.diarization, [&](DiarizationTurn const& turn) { write_turn(out, turn); });
    out.key("error");
    out.optional_string(job.error);
    out.key("ws_request_id");
    out.optional_string(job.ws_request_id);
    out.close('}');
    // A member of a local object is not moved on return by itself, so without std::move the whole
    // text would be copied.
    return std::move(out.text);
}

std::expected<Job, std::string> decode_job_json(std::string_view text)
{
    // A member given twice is refused, so there is no question of which of its values counts.
    auto parsed = json::parse(text, json::ParseOptions { .duplicates = json::DuplicateMembers::Reject });
    if (!parsed)
        return std::unexpected(parsed.error().to_string());
    return read_job(*parsed);
}

// Creates the job's folder first, along with any missing parents, since the file is written inside
// it. A folder that already exists is no error, so the same call serves for new jobs and for
// updates.
std::expected<void, std::string> write_job_json(std::filesystem::path const& jobs_root, Job const& job)
{
    auto const folder = job_folder(jobs_root, job.id);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("create {}: {}", common::files::path_text(folder), error.message()));
    return common::files::write_file_atomically(folder / job_file_name, encode_job_json(job));
}

std::expected<Job, std::string> read_job_json(std::filesystem::path const& jobs_root, std::string_view job_id)
{
    auto const path = job_folder(jobs_root, job_id) / job_file_name;
    auto bytes = common::files::read_whole_file(path);
    if (!bytes)
        return std::unexpected(fmt::format("read {}: {}", common::files::path_text(path), bytes.error()));
    // The read succeeded but there is no file. It is reported with the system's own text for a
    // missing file, in the same form as a failed read.
    if (!*bytes)
        return std::unexpected(fmt::format("read {}: {}", common::files::path_text(path),
            std::make_error_code(std::errc::no_such_file_or_directory).message()));
    auto job = decode_job_json(**bytes);
    if (!job)
        return std::unexpected(fmt::format("decode {}: {}", common::files::path_text(path), job.error()));
    return job;
}

// No value means that jobs_root could not be opened, while an empty list means that it holds no
// jobs. The names come in the order the directory gives them, not sorted.
std::optional<std::vector<std::string>> list_job_folders(std::filesystem::path const& jobs_root)
{
    std::error_code error;
    std::filesystem::directory_iterator listing(jobs_root, error);
    if (error)
        return std::nullopt;
    std::vector<std::string> names;
    // If moving to the next entry fails, the listing ends there and the names found so far are
    // still returned.
    for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) {
        if (error)
            break;
        auto const& entry = *listing;
        auto name = entry.path().filename().string();
        // Names that are not UTF-8 are skipped without an error.
        if (!common::text::is_valid_utf8(name))
            continue;
        // Separate from the loop's own error code, so that an entry that cannot be examined is
        // skipped and does not end the listing.
        std::error_code status_error;
        // A folder counts as a job only once its file is there, so one that write_job_json has
        // created but not yet filled is left out.
        if (!std::filesystem::is_regular_file(entry.path() / job_file_name, status_error))
            continue;
        names.push_back(std::move(name));
    }
    return names;
}

// Tells whether the name can stand as a single path component. "." and ".." are refused because
// they name a folder already there, a slash because it would start another component, and a NUL
// because system calls would end the name at it. Other names with dots, such as "a..b", pass.
bool is_plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

}
