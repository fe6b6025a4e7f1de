/*
 * Finds the one log an agent CLI wrote for a session and turns it into a JSON object of token
 * usage. scan_native_usage_files repeats whole attempts: each walks the session folders for
 * candidates, insists on exactly one, reads and parses it, and passes the lines to
 * account_native_usage. The causes of failure are not told apart, so a log still being written and
 * a missing one are both simply tried again. Attempts share no state, and limits bound the number
 * of folder entries, the walking time and the file sizes.
 */
#include "edge-core/acp/usage/native_usage_scan.h"

#include "common/json/json_pull_reader.h"
#include "common/json/json_reader.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "edge-core/acp/profile/profile_records.h"
#include "edge-core/acp/usage/native_usage_accounting.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

// The folder walk of one attempt: the request, its budget and the candidates found.
struct ScanContext {
    // Both references point at the caller's objects, which must outlive the context.
    NativeUsageScanRequest const& request;
    UsageScanLimits const& limits;
    // Already resolved, so paths can be compared with it as text.
    std::filesystem::path config_home;
    // Entries that may still be visited, shared by the whole tree and not renewed for each folder.
    std::size_t budget;
    // Tested once per entry during the walk; reading and parsing the chosen log afterwards is not
    // bound by it.
    std::chrono::steady_clock::time_point deadline;
    std::vector<std::filesystem::path> candidates {};
};

// The id is compared with file and folder names, so the accepted characters exclude path
// separators and dots.
bool is_valid_session_id(std::string_view id, std::size_t limit)
{
    return !id.empty() && id.size() <= limit && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A path that cannot be examined counts as a link, so callers refuse it. lstat is needed because
// stat would follow the link and describe its target.
bool is_link(std::filesystem::path const& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode);
}

// A candidate counts when it lies inside the data folder through real folders only, still
// resolves inside it, and is a regular file.
bool counts(ScanContext const& context, std::filesystem::path const& candidate)
{
    auto const relative = candidate.lexically_relative(context.config_home);
    if (relative.empty() || *relative.begin() == "..")
        return false;
    // lstat looks at the last component only and follows links in the middle of a path, so each
    // prefix is examined in turn. For "projects/a/x.jsonl" that means "projects", then
    // "projects/a", then the file.
    auto step = context.config_home;
    for (auto const& component : relative) {
        step /= component;
        if (is_link(step))
            return false;
    }
    std::error_code error;
    auto const resolved = std::filesystem::canonical(candidate, error);
    if (error)
        return false;
    auto const inside = resolved.lexically_relative(context.config_home);
    if (inside.empty() || *inside.begin() == "..")
        return false;
    struct stat status { };
    return ::lstat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The folder's name alone does not settle the match: the state file must name the same session and
// working folder, because account_kimi checks neither. A missing, oversized or malformed state
// file only rules this folder out and does not fail the walk.
bool is_kimi_session(ScanContext const& context, std::filesystem::path const& folder)
{
    auto text = read_text_file_limited(folder / "state.json", context.limits.state_file_bytes);
    if (!text)
        return false;
    auto state = common::json::parse(*text);
    if (!state)
        return false;
    auto const* cwd = json_member(*state, "cwd");
    return is_json_text(json_member(*state, "id"), context.request.session_id) && cwd
        && paths_refer_to_same(*cwd, context.request.cwd);
}

// Walks `folder` and `levels` levels below it; false when the walk must fail.
bool scan_session_dirs(std::filesystem::path const& folder, std::size_t levels, ScanContext& context)
{
    // With `levels` 0 only this folder's own entries are seen; with 1 those of its subfolders are
    // seen too. A false result passes up through every level and ends the attempt, since a partial
    // walk could not show that a single candidate is the only one.
    struct stat status { };
    if (::lstat(folder.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
        return false;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> const closer(listing, ::closedir);
    auto const& id = context.request.session_id;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be cleared before each call.
        errno = 0;
        auto const* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                return false;
            return true;
        }
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Every entry costs one unit, links and unrelated names included. With a budget of 2,
        // meeting a third entry fails the walk.
        if (context.budget == 0)
            return false;
        --context.budget;
        if (std::chrono::steady_clock::now() > context.deadline)
            return false;
        auto const path = folder / name;
        struct stat entry_status { };
        if (::lstat(path.c_str(), &entry_status) != 0)
            return false;
        // Links are neither followed nor taken as candidates, which also keeps the walk free of
        // loops through them.
        if (S_ISLNK(entry_status.st_mode))
            continue;
        bool const is_folder = S_ISDIR(entry_status.st_mode);
        // A name that is not UTF-8 cannot be a candidate, but such a folder is still entered
        // below.
        if (common::text::is_valid_utf8(name)) {
            switch (context.request.provider) {
            case AuthProvider::Claude:
                // ".jsonl" has 6 characters, so the size test makes the name exactly the id plus
                // that ending: for id "ab1" only "ab1.jsonl" with 9 characters fits.
                if (name.size() == id.size() + 6 && name.starts_with(id) && name.ends_with(".jsonl")
                    && counts(context, path))
                    context.candidates.push_back(path);
                break;
            case AuthProvider::Codex: {
                // The dash ties the id to the start of a name part: id "b2" matches
                // "rollout-x-b2.jsonl" but not "rollout-xb2.jsonl". account_codex later checks the
                // id inside the log as well.
                auto const suffix = "-" + id + ".jsonl";
                if (name.size() >= 8 && name.starts_with("rollout-") && name.ends_with(suffix) && counts(context, path))
                    context.candidates.push_back(path);
                break;
            }
            case AuthProvider::Kimi:
                if (is_folder && name == id && is_kimi_session(context, path)) {
                    // The candidate is the main agent's log at a fixed place below the session
                    // folder, so it is added without waiting for the walk to reach it.
                    auto const log = path / "agents" / "main" / "wire.jsonl";
                    if (counts(context, log))
                        context.candidates.push_back(log);
                }
                break;
            }
        }
        if (is_folder && levels > 0 && !scan_session_dirs(path, levels - 1, context))
            return false;
    }
}

// Whether the line is empty after trimming white space. Stops at the first other character, where
// trimming would walk the whole line.
bool is_blank(std::string_view line)
{
    // Decoding works on whole characters because the text was checked as UTF-8 when read, and
    // splitting at line feeds cannot cut a character.
    while (!line.empty()) {
        auto const [code_point, length] = common::text::next_code_point(line);
        if (!common::text::is_unicode_white_space(code_point))
            return false;
        line.remove_prefix(length);
    }
    return true;
}

// The members of a log record that some accounting reads, with the members of theirs it reads.
struct Shape {
    std::string_view name;
    std::span<Shape const> members {};
};
constexpr Shape message_shape[] = { { "id" }, { "usage" } };
constexpr Shape info_shape[] = { { "total_token_usage" } };
constexpr Shape payload_shape[] = { { "id" }, { "cwd" }, { "type" }, { "turn_id" }, { "info", info_shape } };
// An accounting that starts reading another member needs it listed here or in the nested shapes;
// otherwise the member is skipped while parsing and looks absent.
constexpr Shape record_shape[] = { { "type" }, { "subtype" }, { "sessionId" }, { "cwd" }, { "timestamp" },
    { "durationMs" }, { "message", message_shape }, { "payload", payload_shape }, { "agentId" }, { "time" },
    { "usageScope" }, { "usage" } };

// An object with only the members of `shape` built; every other member is checked and skipped.
std::optional<Value> read_shaped_object(common::json::PullReader& reader, std::span<Shape const> shape)
{
    if (!reader.begin_object())
        return std::nullopt;
    Value out = Value::object();
    for (;;) {
        // Two levels of emptiness: no result is a parse error, while a result without a name is
        // the end of the object.
        auto name = reader.next_member();
        if (!name)
            return std::nullopt;
        if (!*name)
            return out;
        auto const wanted = std::ranges::find(shape, std::string_view(**name), &Shape::name);
        if (wanted == shape.end()) {
            if (!reader.skip_value())
                return std::nullopt;
            continue;
        }
        auto const kind = reader.peek_kind();
        if (!kind)
            return std::nullopt;
        // A member expected to be an object may hold something else, which is then built as it is.
        // That is how account_codex gets to see an "info" of null.
        if (!wanted->members.empty() && *kind == common::json::PullReader::Kind::Object) {
            auto inner = read_shaped_object(reader, wanted->members);
            if (!inner)
                return std::nullopt;
            out[**name] = std::move(*inner);
            continue;
        }
        auto value = reader.read_value();
        if (!value)
            return std::nullopt;
        out[**name] = std::move(*value);
    }
}

// One log line, checked whole as the strict reader checks a JSON text, but built only as far as
// the accountings read it: the logs are large and most of a record (message texts, tool output)
// is never looked at. A line that is not an object reads as null, which no accounting reads.
std::optional<Value> read_log_line(std::string_view line)
{
    common::json::PullReader reader(line);
    auto const kind = reader.peek_kind();
    if (!kind)
        return std::nullopt;
    std::optional<Value> value = Value(nullptr);
    if (*kind == common::json::PullReader::Kind::Object)
        value = read_shaped_object(reader, record_shape);
    else if (!reader.skip_value())
        return std::nullopt;
    // finish must succeed too, so that a line with more text after its first value is refused.
    if (!value || !reader.finish())
        return std::nullopt;
    return value;
}

Value usage_object(UsageCounters const& counters, std::uint64_t total)
{
    Value out = Value::object();
    out["inputTokens"] = counters.input_tokens;
    out["outputTokens"] = counters.output_tokens;
    out["totalTokens"] = total;
    out["cachedReadTokens"] = counters.cached_read_tokens;
    out["cachedWriteTokens"] = counters.cached_write_tokens;
    return out;
}

std::optional<Value> attempt(NativeUsageScanRequest const& request, UsageScanLimits const& limits)
{
    if (!is_valid_session_id(request.session_id, limits.session_id_bytes)
        || request.window_start_ms > request.window_end_ms)
        return std::nullopt;
    std::error_code error;
    // Resolved once per attempt, so that the containment checks compare real paths. A folder that
    // does not exist ends the attempt.
    auto const config_home = std::filesystem::canonical(request.folder, error);
    if (error)
        return std::nullopt;
    bool const is_codex = request.provider == AuthProvider::Codex;
    auto const root = config_home / (request.provider == AuthProvider::Claude ? "projects" : "sessions");
    // The budget and the deadline start afresh with each attempt.
    ScanContext context { request, limits, config_home, limits.folder_entries,
        std::chrono::steady_clock::now() + limits.locate_time };
    // Two candidates fail just as none does, since nothing here can tell which log holds the turn.
    if (!scan_session_dirs(root, is_codex ? limits.codex_levels : limits.claude_and_kimi_levels, context)
        || context.candidates.size() != 1)
        return std::nullopt;
    auto text = read_text_file_limited(context.candidates.front(), limits.log_file_bytes);
    // A text without a final line feed may end in a half-written record, so the attempt fails and
    // a later one may find it complete. The split below relies on this too: find always meets a
    // line feed, so `end + 1` stays within the text.
    if (!text || text->empty() || text->back() != '\n')
        return std::nullopt;
    std::vector<Value> lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // Accepts lines ending in a carriage return and line feed.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (is_blank(line))
            continue;
        auto parsed = read_log_line(line);
        // One malformed line fails the attempt, because a skipped record could be one that changes
        // the count.
        if (!parsed)
            return std::nullopt;
        lines.push_back(std::move(*parsed));
    }
    auto const counters = account_native_usage(request.provider, lines, request.session_id, request.cwd,
        UsageWindow { request.window_start_ms, request.window_end_ms });
    if (!counters)
        return std::nullopt;
    // The four counters do not overlap, so the total is their plain sum: 300 input, 50 output, 600
    // read and 100 written give 1050. An overflow fails the attempt.
    std::uint64_t total = counters->input_tokens;
    if (__builtin_add_overflow(total, counters->output_tokens, &total)
        || __builtin_add_overflow(total, counters->cached_read_tokens, &total)
        || __builtin_add_overflow(total, counters->cached_write_tokens, &total))
        return std::nullopt;
    return usage_object(*counters, total);
}

}

std::expected<std::string, std::string> read_text_file_limited(std::filesystem::path const& path, std::size_t limit)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0)
        return std::unexpected(std::string("cannot examine the file"));
    if (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode))
        return std::unexpected(std::string("not a plain file"));
    int descriptor;
    // O_NOFOLLOW refuses a link put in place after the check above, and O_NONBLOCK keeps the open
    // from waiting on a pipe with no writer. An open interrupted by a signal is repeated.
    do
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return std::unexpected(std::string("cannot open the file"));
    // Holds the address of a local variable only to close the descriptor on every return; no
    // memory is freed.
    std::unique_ptr<int, void (*)(int*)> const closer(&descriptor, [](int* fd) { ::close(*fd); });
    // Repeats the type check on the opened file itself, as the path may have come to name
    // something else since lstat. The size used below comes from this call as well.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(std::string("not a plain file"));
    if (static_cast<std::uint64_t>(status.st_size) > limit)
        return std::unexpected(std::string("the file is too large"));
    // One byte more than the limit shows a file that grew past it after fstat.
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t filled = 0;
    // For a 10-byte file the buffer has 11 bytes: the first read can fill 10, and the next returns
    // 0 and ends the loop. A full buffer means the file has grown, so it doubles, up to one byte
    // past the limit.
    while (filled <= limit) {
        if (filled == text.size())
            text.resize(std::min(text.size() * 2, limit + 1));
        auto const count = ::read(descriptor, text.data() + filled, text.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::unexpected(std::string("cannot read the file"));
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > limit)
        return std::unexpected(std::string("the file is too large"));
    // Cuts off the unused zero bytes before the text is checked and returned.
    text.resize(filled);
    if (!common::text::is_valid_utf8(text))
        return std::unexpected(std::string("the file is not UTF-8"));
    return text;
}

// Blocks the calling thread during the pauses, which fall only between attempts: 3 attempts have 2
// pauses. With 0 attempts nothing is looked at and the result is none.
std::optional<Value> scan_native_usage_files(NativeUsageScanRequest const& request, UsageScanLimits const& limits)
{
    for (std::uint32_t attempt_number = 1; attempt_number <= limits.attempts; ++attempt_number) {
        if (auto usage = attempt(request, limits))
            return usage;
        if (attempt_number < limits.attempts)
            std::this_thread::sleep_for(limits.retry_pause);
    }
    return std::nullopt;
}

}
