#include "edge-core/secrets/op_process.h"

#include "common/async/timeout.h"
#include "common/process/child_async.h"
#include "common/process/spawn.h"
#include "common/text/utf8.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <utility>

namespace zarn::edge::secrets {

namespace {

namespace asio = boost::asio;
using common::process::Child;
using platform::credentials::SecretText;
using platform::credentials::wipe_string;

// execvp()'s search path for an environment without PATH.
constexpr std::string_view default_search_path = "/bin:/usr/bin";

// The most one read asks the pipe for; the buffer grows as the output arrives.
constexpr std::size_t read_chunk_bytes = 16 * 1024;

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// The output of a run. It may hold secret values, so every byte it ever held is overwritten: when
// it goes (also when a cancelled read unwinds), and whenever it grows into a larger allocation.
class OutputBuffer {
public:
    OutputBuffer() = default;
    OutputBuffer(OutputBuffer const&) = delete;
    OutputBuffer& operator=(OutputBuffer const&) = delete;
    ~OutputBuffer() { wipe_string(bytes_); }

    std::string_view view() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

    // Room for `count` more bytes at the end; commit() then keeps what was filled in.
    char* extend(std::size_t count)
    {
        std::size_t const old_size = bytes_.size();
        if (bytes_.capacity() - old_size < count) {
            std::string grown;
            grown.reserve(std::max(bytes_.capacity() * 2, old_size + count));
            grown.assign(bytes_);
            wipe_string(bytes_);
            bytes_ = std::move(grown);
        }
        bytes_.resize(old_size + count); // within the capacity: no new allocation
        return bytes_.data() + old_size;
    }
    void commit(std::size_t new_size) { bytes_.resize(new_size); }

private:
    std::string bytes_;
};

[[noreturn]] void throw_cancelled()
{
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Whether the task awaiting here was cancelled (the run's time limit, or the caller's abort).
asio::awaitable<bool> is_cancelled()
{
    auto const state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Reads the child's standard output into `output` through a cap of limit + 1 bytes, closes it,
// then awaits the exit. A cancellation (the time limit) is let through as the exception it is, so
// that the caller's timer, not a read or wait error, tells what happened.
asio::awaitable<std::expected<void, std::string>> read_op_output(Child const& child,
    asio::posix::stream_descriptor& stream, OutputBuffer& output, std::uint64_t limit, asio::any_io_executor executor)
{
    std::uint64_t const cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    while (output.size() < cap) {
        std::size_t const filled = output.size();
        auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(cap - filled, read_chunk_bytes));
        char* const room = output.extend(wanted);
        boost::system::error_code error;
        std::size_t const got = co_await stream.async_read_some(
            asio::buffer(room, wanted), asio::redirect_error(asio::use_awaitable, error));
        output.commit(filled + got);
        if (error == asio::error::eof)
            break;
        if (error == asio::error::operation_aborted)
            throw_cancelled();
        if (error)
            co_return failure(op_read_failed_text);
    }
    boost::system::error_code ignored;
    stream.close(ignored);
    if (output.size() > limit)
        co_return failure(op_output_too_large_text);

    auto status = co_await common::process::async_wait(child, std::move(executor));
    if (!status) {
        if (co_await is_cancelled())
            throw_cancelled();
        co_return failure(op_process_failed_text);
    }
    if (!status->success())
        co_return failure(op_request_failed_text);
    co_return std::expected<void, std::string> {};
}

// Ends a child whose run failed: its whole group is killed and its exit awaited, so that nothing
// of the run is left when the error is returned (the Child reaps it as it goes). A child that has
// exited already is left to the Child. A kill that fails is not waited for.
asio::awaitable<void> terminate(Child const& child, asio::any_io_executor executor)
{
    auto const status = child.try_wait();
    if (status && *status)
        co_return;
    if (!child.kill_group(SIGKILL))
        co_return;
    (void)co_await common::process::async_wait(child, std::move(executor));
}

}

std::expected<void, std::string> validate_op_selector(std::string_view selector, OpLimits const& limits)
{
    if (selector.empty() || selector.size() > limits.selector_max_bytes || selector.front() == '-')
        return failure(op_selector_invalid_text);
    // Bytes below 0x20 and 0x7F are the characters below U+0020 and U+007F themselves; U+0080 to
    // U+009F are encoded as C2 80 to C2 9F.
    for (std::size_t i = 0; i < selector.size(); ++i) {
        auto const byte = static_cast<unsigned char>(selector[i]);
        if (byte < 0x20 || byte == 0x7F)
            return failure(op_selector_invalid_text);
        if (byte == 0xC2 && i + 1 < selector.size()) {
            auto const next = static_cast<unsigned char>(selector[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return failure(op_selector_invalid_text);
        }
    }
    return {};
}

std::vector<std::string> op_cli_args(std::optional<std::string_view> account, std::span<std::string const> args)
{
    std::vector<std::string> result;
    result.reserve(args.size() + 2);
    if (account) {
        result.emplace_back("--account");
        result.emplace_back(*account);
    }
    result.insert(result.end(), args.begin(), args.end());
    return result;
}

bool is_valid_op_field_identifier(std::string_view identifier, OpLimits const& limits)
{
    if (identifier.empty() || identifier.size() > limits.field_identifier_max_bytes)
        return false;
    // Only ASCII letters, digits, "-", "_", "." and spaces are allowed, which already excludes
    // control characters, "?", "#" and every non-ASCII character; a text of spaces alone is blank.
    bool has_non_space = false;
    for (char const c : identifier) {
        bool const is_alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!is_alphanumeric && c != '-' && c != '_' && c != '.' && c != ' ')
            return false;
        has_non_space = has_non_space || c != ' ';
    }
    return has_non_space;
}

std::optional<std::filesystem::path> find_in_absolute_path(std::string_view name, std::string_view path_env)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string absolute_entries;
    for (;;) {
        std::size_t const colon = path_env.find(':');
        std::string_view const entry = path_env.substr(0, colon);
        if (entry.starts_with('/')) {
            if (!absolute_entries.empty())
                absolute_entries += ':';
            absolute_entries += entry;
        }
        if (colon == std::string_view::npos)
            break;
        path_env.remove_prefix(colon + 1);
    }
    // An empty search path would be read as the current folder.
    if (absolute_entries.empty())
        return std::nullopt;
    return common::process::find_program(name, absolute_entries);
}

// g++ 12 reports a false -Wmismatched-new-delete on this coroutine's frame (the frame's own
// operator new and delete are asio's matching pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<std::expected<SecretText, std::string>> run_op_cli(OpCliRequest request, OpLimits limits)
{
    if (request.account) {
        if (auto valid = validate_op_selector(*request.account, limits); !valid)
            co_return std::unexpected(std::move(valid).error());
    }
    char const* const path_env = std::getenv("PATH");
    auto program = find_in_absolute_path("op", path_env ? std::string_view(path_env) : default_search_path);
    if (!program)
        co_return failure(op_unavailable_text);

    common::process::SpawnOptions const options {
        .program = program->string(),
        .arguments = op_cli_args(request.account, request.args),
        .stdin_mode = common::process::Stdio::Null,
        .stdout_mode = common::process::Stdio::Pipe,
        .stderr_mode = common::process::Stdio::Null,
    };
    auto child = common::process::spawn(options);
    if (!child)
        co_return failure(op_unavailable_text);

    auto executor = co_await asio::this_coro::executor;
    auto stream = common::process::take_stdout_stream(*child, executor);
    if (!stream)
        co_return failure(op_output_unavailable_text); // the Child kills and reaps as it goes

    OutputBuffer output;
    auto reading = read_op_output(*child, *stream, output, request.output_limit, executor);
    auto outcome = co_await common::async::with_timeout(limits.run_time_limit, std::move(reading));
    if (!outcome || !*outcome) {
        boost::system::error_code ignored;
        stream->close(ignored);
        co_await terminate(*child, executor);
        co_return failure(outcome ? std::string_view(outcome->error()) : op_timed_out_text);
    }
    co_return SecretText(output.view());
}

#pragma GCC diagnostic pop

asio::awaitable<std::expected<SecretText, std::string>> op_read(
    std::string locator, std::optional<std::string> account, std::string field, OpLimits limits)
{
    OpCliRequest request {
        .args = { "read", "--no-newline", locator + "/" + field },
        .account = std::move(account),
        .output_limit = limits.read_output_limit,
    };
    auto value = co_await run_op_cli(std::move(request), limits);
    if (!value)
        co_return std::move(value);
    if (!common::text::is_valid_utf8(value->view()))
        co_return failure(op_not_text_text);
    if (value->empty())
        co_return failure(op_field_empty_text);
    co_return std::move(value);
}

}
