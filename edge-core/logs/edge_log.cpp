/*
 * Keeps a JSON Lines file bounded and reads its newest entries. An append builds its text first,
 * then under one process-wide lock writes it, checks the file size and, past the limit, reads the
 * whole file, trims it and replaces it. The tail reader takes no lock and relies on the
 * replacement being atomic. Both paths split text with the same line helper, so they agree on what
 * a line is, and file errors end the work quietly.
 */
#include "edge-core/logs/edge_log.h"

#include "common/files/atomic_write.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/text/utf8.h"
#include "common/time/clock_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <iterator>
#include <mutex>

namespace zarn::edge {

namespace {

namespace json = common::json;

// Appends and cuts of this process go through this one lock: a cut reads, trims and replaces the
// whole file, and an append in between would be lost with the replaced file.
std::mutex& edge_log_lock()
{
    // Created on first use; the language guarantees a single initialisation even when several
    // threads arrive together.
    static std::mutex lock;
    return lock;
}

// Closes its descriptor on every way out of a scope, early returns included. Copying is deleted
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened meanwhile.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor()
    {
        // A failed open leaves -1 here, which must not be closed.
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes all of `bytes`; false on the first failure.
bool write_all(int fd, std::string_view bytes)
{
    // One write may take only part of the bytes: of 100, 60 may go out, and the next round sends
    // the remaining 40.
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> read_whole_file(std::filesystem::path const& path)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::nullopt;
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // What was read so far is dropped: a cut working on partial content would replace the
            // file and lose the rest.
            return std::nullopt;
        }
        if (got == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::uint64_t> size_of_file(std::filesystem::path const& path)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

// Calls `visit` with each line of `content` in file order: the text up to a "\n", without it and
// without a "\r" right before it; a final line without "\n" counts, no empty line follows a final "\n".
template <typename Visit>
void for_each_line(std::string_view content, Visit&& visit)
{
    while (!content.empty()) {
        std::size_t const end = content.find('\n');
        // Without a "\n", `end` is npos and substr takes the whole rest. "a\r\nb" is visited as
        // "a", then "b".
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        visit(line);
    }
}

std::uint64_t unix_ms_or_zero(common::Clock const& clock)
{
    // A clock set before 1970 gives a negative time, which would wrap to a huge unsigned number.
    std::int64_t const now = clock.now_unix_ms();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}

std::filesystem::path edge_log_path(std::filesystem::path const& data_dir)
{
    return data_dir / edge_log_file_name;
}

void append_log_line(std::filesystem::path const& data_dir, std::string_view kind, json::Value const& entry)
{
    append_log_line(data_dir, kind, entry, EdgeLogOptions {});
}

void append_log_line(std::filesystem::path const& data_dir, std::string_view kind, json::Value const& entry,
    EdgeLogOptions const& options)
{
    static common::SystemClock const system_clock;
    common::Clock const& clock = options.clock != nullptr ? *options.clock : system_clock;
    std::filesystem::path const path = edge_log_path(data_dir);

    json::Value line = json::Value::object();
    line["ts"] = unix_ms_or_zero(clock);
    line["kind"] = std::string(kind);
    line["entry"] = entry;
    std::string text = json::write(line);
    text.push_back('\n');

    std::lock_guard lock(edge_log_lock());
    {
        // Opened anew for each line, because a cut puts a new file under this path and a kept
        // descriptor would go on writing to the replaced one. The mode applies only when the file
        // is created.
        FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        // A failed write loses this line only; an unopenable file still gets its size checked.
        if (file.get() >= 0)
            (void)write_all(file.get(), text);
    }
    auto const size = size_of_file(path);
    if (!size || *size <= options.limits.rotate_bytes)
        return;
    auto const content = read_whole_file(path);
    if (!content)
        return;
    (void)common::files::write_file_atomically(path, cut_edge_log_text(*content, options.limits));
}

std::string cut_edge_log_text(std::string_view content, EdgeLogLimits const& limits)
{
    // These views point into `content`, which must stay alive until the result is built.
    std::vector<std::string_view> lines;
    for_each_line(content, [&lines](std::string_view line) { lines.push_back(line); });

    std::size_t kept_count = 0;
    std::uint64_t total = 0;
    std::size_t first_kept = lines.size();
    std::vector<bool> is_kept(lines.size(), false);
    // Walks from the newest line back. The test happens before the decrement, so the unsigned
    // index ends cleanly at zero and an empty list is never entered.
    for (std::size_t index = lines.size(); index-- > 0;) {
        if (kept_count >= limits.keep_lines)
            break;
        std::string_view const line = lines[index];
        if (!common::text::is_valid_utf8(line))
            continue;
        total += line.size() + 1;
        // Stops instead of trying older, shorter lines, so size never leaves a gap in the history.
        // With keep_bytes 10 and line lengths 4, 3, 4 from the newest, the totals are 5, 9, 14:
        // two lines stay.
        if (total > limits.keep_bytes)
            break;
        is_kept[index] = true;
        ++kept_count;
        first_kept = index;
    }

    std::string cut;
    cut.reserve(static_cast<std::size_t>(total));
    // When nothing was kept, first_kept still equals lines.size() and the loop does not run.
    for (std::size_t index = first_kept; index < lines.size(); ++index) {
        if (!is_kept[index])
            continue;
        cut.append(lines[index]);
        cut.push_back('\n');
    }
    if (cut.empty())
        cut.push_back('\n');
    return cut;
}

std::optional<json::Value> parse_edge_log_line(std::string_view line, std::optional<std::string> const& kind)
{
    auto parsed = json::parse(line);
    if (!parsed)
        return std::nullopt;
    if (kind) {
        if (!parsed->is_object())
            return std::nullopt;
        auto const member = parsed->find("kind");
        if (member == parsed->end() || !member->is_string() || member->get_ref<std::string const&>() != *kind)
            return std::nullopt;
    }
    return std::move(*parsed);
}

std::vector<json::Value> tail_edge_log(
    std::filesystem::path const& data_dir, std::optional<std::string> const& kind, std::uint64_t limit)
{
    if (limit == 0)
        return {};
    auto const content = read_whole_file(edge_log_path(data_dir));
    if (!content)
        return {};
    // Only the newest `limit` values are held while reading. The strict reader refuses a line
    // that is not UTF-8, so a damaged line costs only itself.
    std::deque<json::Value> newest;
    for_each_line(*content, [&](std::string_view line) {
        auto value = parse_edge_log_line(line, kind);
        if (!value)
            return;
        newest.push_back(std::move(*value));
        if (newest.size() > limit)
            newest.pop_front();
    });
    return std::vector<json::Value>(std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
}

}
