#include "desktop/upload/upload_journal.h"

#include "common/error/system_error_text.h"
#include "common/files/data_folders.h"
#include "common/json/json_messages.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"
#include "common/try.h"
#include "desktop/upload/upload_json.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace zarn::desktop {

namespace json = common::json;

namespace {

auto& journal_log()
{
    return common::logging::logger("zarn_desktop_lib::upload_journal");
}
auto& app_log()
{
    return common::logging::logger("zarn_desktop_lib");
}

constexpr std::string_view journal_file_name = "upload_journal.jsonl";
constexpr std::size_t default_list_limit = 100;

constexpr std::array<std::string_view, 5> kind_names { "enqueued", "attempt_failed", "uploaded", "manual_retry",
    "removed" };

std::expected<JournalEventKind, std::string> read_kind(json::Value const& value)
{
    auto name = TRY(json::read_as<std::string>(value));
    for (std::size_t index = 0; index < kind_names.size(); ++index) {
        if (kind_names[index] == name)
            return static_cast<JournalEventKind>(index);
    }
    return std::unexpected(json::unknown_variant(name, kind_names));
}

}

json::Value journal_event_json(JournalEvent const& event)
{
    json::Value object = json::Value::object();
    object["ts_ms"] = event.ts_ms;
    object["id"] = event.id;
    object["event"] = std::string(journal_event_kind_name(event.event));
    object["attempt"] = upload_json::or_null(event.attempt);
    object["error"] = upload_json::or_null(event.error);
    object["capture_id"] = upload_json::or_null(event.capture_id);
    object["title"] = upload_json::or_null(event.title);
    object["bytes"] = upload_json::or_null(event.bytes);
    object["duration_secs"] = upload_json::or_null(event.duration_secs);
    return object;
}

namespace {

// Writes all of `line` with as few write(2) calls as the kernel allows: one, for a regular file, so
// that concurrent appenders' lines never mix.
std::expected<void, std::string> write_line(int descriptor, std::string_view line)
{
    while (!line.empty()) {
        ssize_t const written = ::write(descriptor, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(fmt::format("write journal: {}", common::system_error_text(errno)));
        }
        if (written == 0)
            return std::unexpected(std::string("write journal: failed to write whole buffer"));
        line.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Whether the file is empty or ends in a line feed. A file that cannot be read is taken as ended:
// the write that follows reports the real trouble.
bool ends_with_line_feed(int descriptor)
{
    struct stat status { };
    if (::fstat(descriptor, &status) != 0 || status.st_size <= 0)
        return true;
    char last = '\n';
    ssize_t got;
    do
        got = ::pread(descriptor, &last, 1, status.st_size - 1);
    while (got < 0 && errno == EINTR);
    return got != 1 || last == '\n';
}

std::expected<void, std::string> append_line(std::filesystem::path const& path, std::string_view line)
{
    int descriptor;
    do
        descriptor = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return std::unexpected(fmt::format("open journal: {}", common::system_error_text(errno)));
    // An append that stopped mid-line (a crash, a full disk) leaves the file without its final line
    // feed; writing on after it would join this event to the torn one and both would be unreadable.
    // The torn line is ended first, in the same write. Appenders take the file's lock around the
    // look at its end and their write, so that none takes another's write in progress for a torn
    // line; a lock that cannot be taken only risks an empty line, which listing skips.
    int locked;
    do
        locked = ::flock(descriptor, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    std::string ended;
    if (!ends_with_line_feed(descriptor)) {
        ended.reserve(line.size() + 1);
        ended += '\n';
        ended += line;
        line = ended;
    }
    auto written = write_line(descriptor, line);
    ::close(descriptor);
    return written;
}

}

std::string_view journal_event_kind_name(JournalEventKind kind)
{
    return kind_names[static_cast<std::size_t>(kind)];
}

void init_upload_journal(UploadJournal& journal, common::files::DataFolders const& folders)
{
    auto folder = folders.local();
    if (!folder) {
        ZARN_LOG_ERROR(app_log(), "upload journal init failed: {}", fmt::format("create data dir: {}", folder.error()));
        return;
    }
    journal.install_path(*folder / journal_file_name);
}

JournalEvent journal_event_for_entry(common::Clock const& clock, JournalEventKind kind, UploadEntry const& entry)
{
    return JournalEvent {
        .ts_ms = desktop_unix_time_ms_now(clock),
        .id = entry.id,
        .event = kind,
        .attempt = std::nullopt,
        .error = std::nullopt,
        .capture_id = std::nullopt,
        .title = entry.explicit_title ? entry.explicit_title : entry.detected_title,
        .bytes = entry.bytes,
        .duration_secs = entry.duration_secs,
    };
}

void serialize_journal_event(std::string& out, JournalEvent const& event)
{
    json::append(out, journal_event_json(event));
}

std::string serialize_journal_event(JournalEvent const& event)
{
    std::string out;
    out.reserve(128);
    serialize_journal_event(out, event);
    return out;
}

std::expected<JournalEvent, std::string> parse_journal_event(std::string_view line)
{
    auto value = TRY(upload_json::parse_rejecting_duplicates(line));
    auto reader = TRY(json::ObjectReader::create(value, "struct JournalEvent"));

    JournalEvent event;
    json::Value const* ts = reader.find("ts_ms");
    if (ts == nullptr)
        return std::unexpected(json::missing_field("ts_ms"));
    event.ts_ms = TRY(upload_json::read_millis(*ts));
    event.id = TRY(reader.required<std::string>("id"));
    json::Value const* kind = reader.find("event");
    if (kind == nullptr)
        return std::unexpected(json::missing_field("event"));
    event.event = TRY(read_kind(*kind));
    event.attempt = TRY(reader.optional<std::uint32_t>("attempt"));
    event.error = TRY(reader.optional<std::string>("error"));
    event.capture_id = TRY(reader.optional<std::string>("capture_id"));
    event.title = TRY(reader.optional<std::string>("title"));
    event.bytes = TRY(reader.optional<std::uint64_t>("bytes"));
    event.duration_secs = TRY(reader.optional<double>("duration_secs"));
    return event;
}

void append_upload_journal(UploadJournal const& journal, JournalEvent const& event)
{
    std::filesystem::path const* path = journal.path();
    if (path == nullptr)
        return;
    std::string line = serialize_journal_event(event);
    line.push_back('\n');
    if (auto appended = append_line(*path, line); !appended)
        ZARN_LOG_WARN(journal_log(), "upload journal append failed: {}", appended.error());
}

std::expected<std::vector<JournalEvent>, std::string> upload_journal_list_task(
    UploadJournal const& journal, std::optional<std::size_t> limit)
{
    std::filesystem::path const* path = journal.path();
    if (path == nullptr)
        return std::unexpected(std::string("upload journal not initialised"));
    auto read = upload_json::read_whole_file(*path);
    if (!read)
        return std::unexpected(fmt::format("read journal: {}", read.error()));
    std::vector<JournalEvent> newest_first;
    if (!*read)
        return newest_first;
    std::string_view const text = **read;
    if (!common::text::is_valid_utf8(text))
        return std::unexpected(std::string("read journal: stream did not contain valid UTF-8"));

    // The newest events are the last lines: walk back from the end until enough parsed.
    std::size_t const wanted = limit.value_or(default_list_limit);
    std::size_t end = text.size();
    // A final line feed ends the last line; it does not start an empty one.
    if (end > 0 && text[end - 1] == '\n')
        --end;
    while (newest_first.size() < wanted) {
        std::size_t const feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        std::size_t const start = feed == std::string_view::npos ? 0 : feed + 1;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (auto event = parse_journal_event(line))
            newest_first.push_back(std::move(*event));
        if (feed == std::string_view::npos)
            break;
        end = feed;
    }
    return newest_first;
}

}
