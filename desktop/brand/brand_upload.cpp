/*
 * Serves three commands: choosing files in a dialog, returning one chosen file as Base64, and
 * sending text fields and files as one multipart request. A chosen path enters the registry in
 * BrandFileServices, and the other two commands accept a path once the registry has checked it, so
 * the pick has to come first. An upload parses its argument, checks the URL, opens or decodes the
 * files, builds the form and then sends it. During the transfer a CountingFileReader feeds each
 * picked file to the request, and the readers share one UploadReadState that carries the first
 * read failure back to the command.
 */
#include "desktop/brand/brand_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/async/runtime.h"
#include "common/async/semaphore.h"
#include "common/async/spawn_blocking.h"
#include "common/error/system_error_text.h"
#include "common/error/task_error.h"
#include "common/files/path_text.h"
#include "common/http/http_header.h"
#include "common/json/object_reader.h"
#include "common/text/base64.h"
#include "desktop/brand/brand_http.h"
#include "desktop/brand/brand_net.h"
#include "desktop/brand/brand_window_dialogs.h"
#include "desktop/brand/picked_paths.h"
#include "desktop/dispatcher/command_args.h"

namespace zarn::desktop {

using common::json::Value;

namespace {

// Shared by the checks before sending and by the count kept while reading, so both report the same
// text. The total is the sum at which the cap was first exceeded, which can be less than the whole
// upload.
std::string too_large(std::uint64_t total, std::uint64_t cap)
{
    return fmt::format("brand_upload: upload too large ({} bytes exceeds the {}-byte limit)", total, cap);
}

// A missing member and an explicit null both give an empty list. Headers and form fields have the
// same shape, so both go through read_brand_headers and keep its error text.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> optional_text_map(
    common::json::ObjectReader const& reader, std::string_view name)
{
    auto const* member = reader.find(name);
    if (member == nullptr || member->is_null())
        return std::vector<std::pair<std::string, std::string>> {};
    return read_brand_headers(*member);
}

// Checks the types of the members but not how they combine: that exactly one of content_base64 and
// path is present is enforced later, in brand_upload.
std::expected<UploadFile, std::string> read_upload_file(Value const& value)
{
    auto reader = common::json::ObjectReader::create(value, "struct UploadFile");
    if (!reader)
        return std::unexpected(std::move(reader).error());
    UploadFile file;
    auto field = reader->required<std::string>("field");
    if (!field)
        return std::unexpected(std::move(field).error());
    file.field = std::move(*field);
    auto filename = reader->required<std::string>("filename");
    if (!filename)
        return std::unexpected(std::move(filename).error());
    file.filename = std::move(*filename);
    // Each name is paired with the address of the member it fills, so the three optional texts
    // share one error path. An absent member leaves its slot empty, which brand_upload later
    // tests.
    for (auto [name, slot] : { std::pair { "content_type", &file.content_type },
             std::pair { "content_base64", &file.content_base64 }, std::pair { "path", &file.path } }) {
        auto read = reader->optional<std::string>(name);
        if (!read)
            return std::unexpected(std::move(read).error());
        *slot = std::move(*read);
    }
    return file;
}

// The picked files of one upload share this: the bytes read so far against the cap, and the first
// failure, which becomes the command's error.
struct UploadReadState {
    std::mutex mutex; // guards everything below
    std::uint64_t read_bytes = 0;
    // Set once before the readers are handed to the request. It bounds the sum over the picked
    // files, not each file.
    std::uint64_t cap = 0;
    std::optional<std::string> failure;

    // The caller must hold the mutex. The first failure stays: if one file fails to read and
    // another then passes the cap, the command still reports the read error, while the second
    // caller gets its own text back.
    std::string fail(std::string text)
    {
        if (!failure)
            failure = text;
        return text;
    }
};

// Reads one picked file for the request while it is sent, on the transfer's thread, from the
// descriptor that validation opened and measured.
class CountingFileReader {
public:
    CountingFileReader(std::filesystem::path path, OpenedPickedFile file, std::shared_ptr<UploadReadState> state)
        : path_(std::move(path))
        , file_(std::move(file))
        , state_(std::move(state))
    {
    }
    // Not copyable, because counted_ is this reader's share of the common total and a copy would
    // take that share off twice on a restart.
    CountingFileReader(CountingFileReader const&) = delete;
    CountingFileReader& operator=(CountingFileReader const&) = delete;

    // Returns the number of bytes placed in the buffer, with 0 for the end of the file. The count
    // may be smaller than the buffer.
    std::expected<std::size_t, std::string> read(std::span<char> buffer)
    {
        // Done before the lock is taken, since a read from a FIFO can wait for its writer and
        // would otherwise hold up whoever needs the shared state.
        ssize_t const got = read_picked_file(file_, buffer);
        if (got < 0)
            return std::unexpected(read_failure(errno));
        std::lock_guard lock(state_->mutex);
        state_->read_bytes += static_cast<std::uint64_t>(got);
        counted_ += static_cast<std::uint64_t>(got);
        // Reaching the cap exactly is allowed. With a cap of 100, files measured at 60 and 40
        // bytes pass; if the second has grown to 41, the total becomes 101 and this read fails
        // instead of handing over its bytes.
        if (state_->read_bytes > state_->cap)
            return std::unexpected(state_->fail(too_large(state_->read_bytes, state_->cap)));
        return static_cast<std::size_t>(got);
    }

    // A redirect that repeats the body sends the file again from its start (a FIFO cannot be).
    std::expected<void, std::string> restart()
    {
        // The descriptor's offset is the only reading position, so moving it to 0 is enough to
        // start again. A FIFO has no offset and lseek reports an error for it.
        if (::lseek(file_.fd.get(), 0, SEEK_SET) != 0)
            return std::unexpected(read_failure(errno));
        std::lock_guard lock(state_->mutex);
        // Takes back just this file's share, leaving the counts of the other files alone. Without
        // it a 60-byte file sent twice would count as 120 and could break the cap. The total
        // cannot fall below zero, because read adds the same amount to both counters under one
        // lock.
        state_->read_bytes -= counted_;
        counted_ = 0;
        return {};
    }

private:
    // Takes the mutex itself, so it must be called without it held: a std::mutex cannot be locked
    // twice by one thread. The errno value arrives as an argument, captured before any other call
    // can change it.
    std::string read_failure(int error)
    {
        std::lock_guard lock(state_->mutex);
        return state_->fail(fmt::format(
            "brand_upload: read {}: {}", common::files::path_text(path_), common::system_error_text(error)));
    }

    std::filesystem::path path_;
    OpenedPickedFile file_;
    std::shared_ptr<UploadReadState> state_;
    // Bytes this reader has added to read_bytes since its last start.
    std::uint64_t counted_ = 0;
};

// A picked file, opened and measured once: its canonical path names it in error texts only.
struct PickedSource {
    std::filesystem::path canonical;
    OpenedPickedFile file;
};

// Which alternative the variant holds decides how the part is built; from here on the optional
// path and content_base64 of the UploadFile are no longer consulted.
struct PreparedFile {
    UploadFile file;
    // A picked file, or the decoded bytes.
    std::variant<PickedSource, std::string> source;
};

// HTTP defines a method as a token, the same grammar that media types and parameter names use, so
// the method check serves for all of them.
bool is_token(std::string_view text)
{
    return common::http::is_valid_method(text);
}

// Consumes the text one parameter per round, and succeeds only when nothing is left. The rest
// starts right after the subtype, at a semicolon or a blank.
std::expected<void, std::string> check_parameters(std::string_view rest)
{
    while (!rest.empty()) {
        auto trim = [](std::string_view& text) {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
        };
        trim(rest);
        // After a value, anything but blanks and a semicolon is refused, for example the b in
        // "x"b. Blanks at the very end are refused too, as no semicolon follows them.
        if (rest.empty() || rest.front() != ';')
            return std::unexpected(std::string("expected ';' before a parameter"));
        rest.remove_prefix(1);
        trim(rest);
        // The name is everything up to the equals sign, so a blank before the sign becomes part of
        // the name and fails the token test. A semicolon with no parameter after it fails here as
        // well.
        auto const equals = rest.find('=');
        if (equals == std::string_view::npos || !is_token(rest.substr(0, equals)))
            return std::unexpected(std::string("invalid parameter name"));
        rest.remove_prefix(equals + 1);
        if (!rest.empty() && rest.front() == '"') {
            // Starts behind the opening quote and skips the character after a backslash, so an
            // escaped quote does not end the value. For "a\"b" the index goes 1, 2, then over the
            // quote at 3 to 4, and stops at 5. A backslash as the last character pushes the index
            // past the end, which counts as unterminated.
            std::size_t index = 1;
            for (; index < rest.size() && rest[index] != '"'; ++index) {
                if (rest[index] == '\\')
                    ++index;
            }
            if (index >= rest.size())
                return std::unexpected(std::string("unterminated quoted parameter value"));
            rest.remove_prefix(index + 1);
        } else {
            // An unquoted value runs to the next semicolon or blank and must not be empty; an
            // empty value has to be written as a pair of quotes.
            std::size_t end = 0;
            while (end < rest.size() && rest[end] != ';' && rest[end] != ' ' && rest[end] != '\t')
                ++end;
            if (end == 0 || !is_token(rest.substr(0, end)))
                return std::unexpected(std::string("invalid parameter value"));
            rest.remove_prefix(end);
        }
    }
    return {};
}

}

std::expected<void, std::string> check_media_type(std::string_view text)
{
    auto const slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(fmt::format("\"{}\" has no subtype", text));
    // Searched from the slash onwards, so a blank or semicolon before it stays in the type and
    // fails the token test. For "text/plain; charset=utf-8" the slash is at 4 and the end at 10,
    // which gives a subtype of 10 - 4 - 1 = 5 characters, "plain", and leaves "; charset=utf-8"
    // for check_parameters.
    auto const end = text.find_first_of("; \t", slash);
    auto const type = text.substr(0, slash);
    auto const subtype
        = text.substr(slash + 1, end == std::string_view::npos ? std::string_view::npos : end - slash - 1);
    if (!is_token(type) || !is_token(subtype))
        return std::unexpected(fmt::format("\"{}\" is not a media type", text));
    if (end == std::string_view::npos)
        return {};
    if (auto parameters = check_parameters(text.substr(end)); !parameters)
        return std::unexpected(fmt::format("\"{}\": {}", text, parameters.error()));
    return {};
}

std::chrono::seconds brand_upload_timeout(BrandNetTimeouts const& timeouts, std::uint64_t picked_bytes)
{
    // Whole seconds, rounded down and limited by upload_max_extra. If the rate were 1,000 bytes
    // per second and the limit 60 seconds, 30,500 bytes would add 30 seconds and 90,000 bytes
    // would add 60. The rate must not be zero, as it is the divisor.
    auto const extra = std::min<std::uint64_t>(
        picked_bytes / timeouts.upload_bytes_per_second, static_cast<std::uint64_t>(timeouts.upload_max_extra.count()));
    return timeouts.upload_base + std::chrono::seconds(extra);
}

// Stops at the first member that is missing or has the wrong type, and returns that reason for
// brand_upload to wrap as an argument error. An empty files array is accepted, which gives a form
// of text fields alone.
std::expected<BrandUploadRequest, std::string> read_brand_upload_request(Value const& value)
{
    auto reader = common::json::ObjectReader::create(value, "struct BrandUploadRequest");
    if (!reader)
        return std::unexpected(std::move(reader).error());
    BrandUploadRequest request;
    auto url = reader->required<std::string>("url");
    if (!url)
        return std::unexpected(std::move(url).error());
    request.url = std::move(*url);
    auto method = reader->optional<std::string>("method");
    if (!method)
        return std::unexpected(std::move(method).error());
    request.method = std::move(*method);
    auto headers = optional_text_map(*reader, "headers");
    if (!headers)
        return std::unexpected(std::move(headers).error());
    request.headers = std::move(*headers);
    auto fields = optional_text_map(*reader, "fields");
    if (!fields)
        return std::unexpected(std::move(fields).error());
    request.fields = std::move(*fields);
    auto files = reader->required_array("files");
    if (!files)
        return std::unexpected(std::move(files).error());
    for (auto const& entry : **files) {
        auto file = read_upload_file(entry);
        if (!file)
            return std::unexpected(std::move(file).error());
        request.files.push_back(std::move(*file));
    }
    return request;
}

// g++ 12 reports a false -Wmismatched-new-delete on the coroutine frames below (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

boost::asio::awaitable<CommandResult> brand_pick_files(
    std::shared_ptr<BrandFileServices const> services, CommandRequest request)
{
    // The filters are read completely before the dialog opens, so a malformed one fails the
    // command without showing anything to the user.
    platform::dialogs::FileDialogOptions options;
    options.allows_multiple = true;
    options.parent_label = request.window_label;
    // The dialog says what the files are for (the page's own dialog title); none without one.
    if (auto const* title = request.args.find<std::string>("title"))
        options.title = *title;
    auto filters = common::json::read_array(request.args.get<Value>("filters"));
    if (!filters)
        co_return std::unexpected(argument_error("filters", request.command, filters.error()));
    for (auto const& entry : **filters) {
        auto reader = common::json::ObjectReader::create(entry, "struct PickFilter");
        if (!reader)
            co_return std::unexpected(argument_error("filters", request.command, reader.error()));
        auto name = reader->required<std::string>("name");
        if (!name)
            co_return std::unexpected(argument_error("filters", request.command, name.error()));
        auto extensions = reader->required_array("extensions");
        if (!extensions)
            co_return std::unexpected(argument_error("filters", request.command, extensions.error()));
        platform::dialogs::FileFilter filter { .name = std::move(*name), .extensions = {} };
        for (auto const& extension : **extensions) {
            auto text = common::json::read_as<std::string>(extension);
            if (!text)
                co_return std::unexpected(argument_error("filters", request.command, text.error()));
            filter.extensions.push_back(std::move(*text));
        }
        options.filters.push_back(std::move(filter));
    }
    auto chosen = co_await show_open_dialog_from_task(*services->shell, std::move(options));
    if (!chosen)
        co_return std::unexpected(std::move(chosen).error());
    // A cancelled dialog gives no paths, so the loop does nothing and the reply is an empty array,
    // not an error.
    Value picked = Value::array();
    for (auto const& path : *chosen) {
        // Registering is what lets the later commands accept the path. If one path fails, the
        // command fails, but the paths before it stay registered.
        auto remembered = picked_paths_remember(*services->picked, path.native());
        if (!remembered)
            co_return std::unexpected(std::move(remembered).error());
        // The page gets the canonical path from the registry, not the spelling the dialog
        // returned.
        picked.push_back(Value { { "path", remembered->path }, { "name", remembered->name } });
    }
    co_return picked;
}

boost::asio::awaitable<CommandResult> brand_read_picked_file(
    std::shared_ptr<BrandFileServices const> services, CommandRequest request)
{
    auto canonical = picked_paths_check(*services->picked, request.args.get<std::string>("path"));
    if (!canonical)
        co_return std::unexpected(std::move(canonical).error());
    auto const cap = services->client->limits().read_cap_bytes;
    // Owns its path and cap by value because it runs on another executor. It returns the encoded
    // text, so the encoding is done off the command's thread too.
    auto read = [path = std::move(*canonical), cap]() -> std::expected<std::string, std::string> {
        auto failure = [&path](int error) {
            return std::unexpected(fmt::format("brand_read_picked_file: read {}: {}", common::files::path_text(path),
                common::system_error_text(error)));
        };
        auto opened = open_picked_file(path);
        if (!opened)
            return std::unexpected(
                fmt::format("brand_read_picked_file: read {}: {}", common::files::path_text(path), opened.error()));
        if (opened->size_bytes > cap)
            return std::unexpected(std::string("brand_read_picked_file: file exceeds the upload cap"));
        // Read to one byte past the cap at most, in case the file grew since fstat.
        std::string bytes;
        // The extra byte lets an unchanged file finish without growing the buffer: for 10 bytes
        // the buffer has 11, the first read can fill 10, and the next finds room for one more and
        // returns 0. A FIFO measured at 0 bytes starts with a one-byte buffer.
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(opened->size_bytes, cap)) + 1);
        std::size_t filled = 0;
        for (;;) {
            // A full buffer means there may be more to read. It doubles up to cap + 1 bytes, and
            // filling that last byte proves the file is over the cap. The buffer must have room
            // before each read, since a read into an empty span returns 0 and would look like the
            // end of the file.
            if (filled == bytes.size()) {
                if (filled > cap)
                    return std::unexpected(std::string("brand_read_picked_file: file exceeds the upload cap"));
                bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, cap + 1));
            }
            ssize_t const got
                = read_picked_file(*opened, std::span<char>(bytes.data() + filled, bytes.size() - filled));
            if (got < 0)
                return failure(errno);
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        if (filled > cap)
            return std::unexpected(std::string("brand_read_picked_file: file exceeds the upload cap"));
        bytes.resize(filled);
        return common::text::base64_encode(bytes);
    };
    auto encoded = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(read));
    // There are two layers of result: the outer one fails when the task itself did not complete,
    // the inner one carries the read's own error, which already has its prefix.
    if (!encoded)
        co_return std::unexpected(fmt::format("brand_read_picked_file: read task: {}", encoded.error().to_string()));
    if (!*encoded)
        co_return std::unexpected(std::move(*encoded).error());
    co_return Value(std::move(**encoded));
}

// Nothing is sent until the argument, the URL, the files and the content types have all passed, so
// an error from those checks means the server saw no part of the upload.
boost::asio::awaitable<CommandResult> brand_upload(
    std::shared_ptr<BrandFileServices const> services, CommandRequest request)
{
    auto read = read_brand_upload_request(request.args.get<Value>("req"));
    if (!read)
        co_return std::unexpected(argument_error("req", request.command, read.error()));
    auto& req = *read;
    auto const& client = services->client;
    auto const& limits = client->limits();

    if (auto checked = brand_net_precheck_url(client->policy(), req.url); !checked)
        co_return std::unexpected(std::move(checked).error());

    std::vector<PreparedFile> prepared;
    // In-memory and picked files are summed separately, each against its own cap.
    std::uint64_t memory_total = 0;
    std::uint64_t picked_total = 0;
    for (auto& file : req.files) {
        std::optional<std::filesystem::path> canonical;
        if (file.path) {
            // Runs even when content_base64 is also given, so an unregistered path is reported as
            // such before the exactly-one rule is applied.
            auto checked = picked_paths_check(*services->picked, *file.path);
            if (!checked)
                co_return std::unexpected(std::move(checked).error());
            canonical = std::move(*checked);
        }
        if (!file.content_base64) {
            if (!canonical)
                co_return std::unexpected(
                    fmt::format("brand_upload: {} needs exactly one of content_base64/path", file.filename));
            // Opened here, once: the bytes sent are those of the file the check approved, and every
            // file can be read before the first byte goes out.
            auto opened = open_picked_file(*canonical);
            if (!opened)
                co_return std::unexpected(
                    fmt::format("brand_upload: stat {}: {}", common::files::path_text(*canonical), opened.error()));
            // The cap is for the sum. Against 500 MiB, files of 300 and 250 MiB each fit alone,
            // but the second fails here with the total of both.
            picked_total += opened->size_bytes;
            if (picked_total > limits.upload_file_cap_bytes)
                co_return std::unexpected(too_large(picked_total, limits.upload_file_cap_bytes));
            prepared.push_back({ std::move(file), PickedSource { std::move(*canonical), std::move(*opened) } });
        } else {
            if (canonical)
                co_return std::unexpected(
                    fmt::format("brand_upload: {} needs exactly one of content_base64/path", file.filename));
            auto decoded = common::text::base64_decode(*file.content_base64);
            if (!decoded)
                co_return std::unexpected(
                    fmt::format("brand_upload: bad base64 for {}: {}", file.filename, decoded.error()));
            memory_total += decoded->size();
            if (memory_total > limits.upload_memory_cap_bytes)
                co_return std::unexpected(too_large(memory_total, limits.upload_memory_cap_bytes));
            // Drops the encoded text before the file is moved on, so the content is not kept in
            // memory in both forms during the transfer.
            file.content_base64.reset();
            prepared.push_back({ std::move(file), std::move(*decoded) });
        }
    }

    // Declared at function level so that the permit is held until the command ends, which covers
    // the whole transfer. The descriptors opened above stay open while the command waits for its
    // turn.
    std::optional<common::async::Semaphore::Permit> permit;
    if (picked_total > 0)
        permit.emplace(co_await services->upload_gate->acquire());

    // Shared ownership, because the readers use it on the transfer's thread while this command
    // looks at it after the answer.
    auto state = std::make_shared<UploadReadState>();
    state->cap = limits.upload_file_cap_bytes;
    common::http::MultipartForm form;
    for (auto& [name, value] : req.fields)
        form.parts.push_back({ .name = name,
            .content = std::move(value),
            .filename = std::nullopt,
            .content_type = std::nullopt,
            .has_no_guessed_type = true });
    for (auto& entry : prepared) {
        if (entry.file.content_type) {
            if (auto media = check_media_type(*entry.file.content_type); !media)
                co_return std::unexpected(fmt::format("brand_upload: bad mime: {}", media.error()));
        }
        common::http::MultipartPart part { .name = entry.file.field,
            .content = std::string(),
            .filename = entry.file.filename,
            .content_type = entry.file.content_type,
            .has_no_guessed_type = true };
        if (auto* bytes = std::get_if<std::string>(&entry.source)) {
            part.content = std::move(*bytes);
        } else {
            auto& picked = std::get<PickedSource>(entry.source);
            // Both callbacks hold the same reader, so a restart rewinds the descriptor and resets
            // the count that the following reads use.
            auto reader
                = std::make_shared<CountingFileReader>(std::move(picked.canonical), std::move(picked.file), state);
            part.content = common::http::MultipartReader {
                .read = [reader](std::span<char> buffer) { return reader->read(buffer); },
                .restart = [reader] { return reader->restart(); },
            };
        }
        form.parts.push_back(std::move(part));
    }

    BrandHeaders headers;
    for (auto& header : req.headers) {
        // A multipart request's Content-Type must name the boundary that separates its parts,
        // which the caller cannot know, so a value from the page is left out.
        if (!common::http::header_name_equals(header.first, "Content-Type"))
            headers.push_back(std::move(header));
    }
    // Sized by the picked files alone; in-memory content and text fields add no time.
    auto const timeout = brand_upload_timeout(limits.timeouts, picked_total);
    std::string method = req.method.value_or("POST");
    // Named here: g++ 12 mishandles temporaries with destructors inside a co_await expression.
    BrandBody body = std::move(form);
    auto answer = co_await client->request_text(
        std::move(method), std::move(req.url), std::move(headers), std::move(body), timeout);
    // A reader's failure reaches the client as a failed transfer, so the recorded text is
    // preferred: it names the file or the limit. The client's own error is used when no reader
    // failed. The lock is needed because the readers write this on another thread.
    if (!answer) {
        std::lock_guard lock(state->mutex);
        if (state->failure)
            co_return std::unexpected(*state->failure);
        co_return std::unexpected(std::move(answer).error());
    }
    Value reply = Value::object();
    // A status such as 404 is still a successful command here; the page has to look at the status
    // itself.
    reply["status"] = answer->status;
    reply["body"] = std::move(answer->body);
    co_return reply;
}

#pragma GCC diagnostic pop

}
