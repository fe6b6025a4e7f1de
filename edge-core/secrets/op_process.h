// Running the password manager's command-line tool `op`: the one place that starts it, for reading
// a secret field (op_read) and for the vault's listings (run_op_cli).
//
// Each run starts `op` with an argument vector (no shell), standard input and standard error on the
// null device, standard output piped, in a process group of its own. The output is read up to a
// byte limit and the exit is awaited, the whole run bounded by OpLimits::run_time_limit. On every
// failure the child's group is killed and its exit awaited before the error is returned; the Child
// reaps it. The output buffer is wiped wherever it goes: it may carry secret values.
//
// `op` is looked up in the absolute entries of our PATH only: an empty or relative entry would name
// the working folder (or a folder below it), where anyone who can write a file could plant an `op`.
// The file found there is the one that is started.
//
// Error texts (returned exactly, with nothing of `op`'s own appended; `op`'s standard error is never
// read, and nothing is logged here):
//   op_selector_invalid_text, op_unavailable_text, op_output_unavailable_text, op_read_failed_text,
//   op_output_too_large_text, op_process_failed_text, op_request_failed_text, op_timed_out_text;
//   op_read also op_not_text_text and op_field_empty_text.
//
// The awaitables take their arguments by value, so that one may be awaited after the caller's
// temporaries are gone.
//
// Threads: the awaitables run inside the caller's task on the runtime; runs share no state, so any
// number may run at once. The pure helpers may be called from any thread.
#pragma once

#include "platform/credentials/secret_text.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::secrets {

inline constexpr std::string_view op_selector_invalid_text = "invalid 1Password account, vault or item selector";
inline constexpr std::string_view op_unavailable_text = "1Password CLI unavailable; check its installation";
inline constexpr std::string_view op_output_unavailable_text = "1Password output unavailable";
inline constexpr std::string_view op_read_failed_text = "could not read 1Password output";
inline constexpr std::string_view op_output_too_large_text = "1Password output exceeds the allowed size";
inline constexpr std::string_view op_process_failed_text = "1Password process failed";
inline constexpr std::string_view op_request_failed_text
    = "1Password request failed; check the account, vault unlock and selected field";
inline constexpr std::string_view op_timed_out_text = "1Password request timed out";
inline constexpr std::string_view op_not_text_text = "1Password returned a non-text secret";
inline constexpr std::string_view op_field_empty_text = "the selected 1Password field is empty";

struct OpLimits {
    // From just after the child started: reading its output and awaiting its exit.
    std::chrono::steady_clock::duration run_time_limit = std::chrono::seconds(30);
    // The largest output op_read accepts; one byte more is refused.
    std::uint64_t read_output_limit = 65536;
    // An account, vault or item selector is 1 to this many bytes.
    std::size_t selector_max_bytes = 1024;
    // A field name usable in a reference is 1 to this many bytes.
    std::size_t field_identifier_max_bytes = 256;
};

// Accepts 1 to selector_max_bytes bytes that do not begin with "-" (it would read as an option) and
// hold no character below U+0020 and none from U+007F to U+009F; otherwise op_selector_invalid_text.
std::expected<void, std::string> validate_op_selector(std::string_view selector, OpLimits const& limits = {});

// "--account" and the account first when one is given, then `args` in their order.
std::vector<std::string> op_cli_args(std::optional<std::string_view> account, std::span<std::string const> args);

// Whether a field's id or label may serve as the field name of a reference: not blank, 1 to
// field_identifier_max_bytes bytes, only ASCII letters, digits, "-", "_", "." and spaces.
bool is_valid_op_field_identifier(std::string_view identifier, OpLimits const& limits = {});

// The executable `name` in the first absolute entry of `path_env` (colon-separated) that holds one;
// empty and relative entries are skipped. nullopt when there is none.
std::optional<std::filesystem::path> find_in_absolute_path(std::string_view name, std::string_view path_env);

// One run of `op`. `args` may hold selectors the user chose; each stays one argument.
struct OpCliRequest {
    std::vector<std::string> args {};
    std::optional<std::string> account {};
    std::uint64_t output_limit = 0;
};

// The bytes `op` printed (at most output_limit, exit code 0), unchecked; or an error text. The
// account is checked with validate_op_selector before anything starts.
boost::asio::awaitable<std::expected<platform::credentials::SecretText, std::string>> run_op_cli(
    OpCliRequest request, OpLimits limits = {});

// The value of one field of an item: `op` ["--account" account] "read" "--no-newline"
// "{locator}/{field}", its output at most read_output_limit bytes, valid UTF-8 and not empty,
// returned unchanged (a trailing line feed stays).
boost::asio::awaitable<std::expected<platform::credentials::SecretText, std::string>> op_read(
    std::string locator, std::optional<std::string> account, std::string field, OpLimits limits = {});

}
