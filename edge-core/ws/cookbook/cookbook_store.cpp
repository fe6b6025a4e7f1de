#include "edge-core/ws/cookbook/cookbook_store.h"

#include "common/crypto/sha256.h"
#include "common/files/atomic_write.h"
#include "common/files/private_folder.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::edge::cookbook {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> failure(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// Closes a descriptor when the scope ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The bytes of a regular file opened once, at most max_bytes + 1 of them; none when it cannot be
// opened as a regular file or read.
std::expected<std::string, std::string> read_receipt_bytes(fs::path const& path, std::uint64_t max_bytes)
{
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; O_NOFOLLOW refuses a
    // link that appeared after the metadata check.
    Descriptor file { ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    if (file.fd < 0)
        return failure(code_receipt_unavailable);
    struct stat status { };
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)
        || static_cast<std::uint64_t>(status.st_size) > max_bytes)
        return failure(code_receipt_unavailable);
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const count = ::read(file.fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failure(code_receipt_unavailable);
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        // The file may have grown since fstat.
        if (bytes.size() > max_bytes)
            return failure(code_receipt_unavailable);
    }
    return bytes;
}

json::Value sorted_members(json::Value const& value)
{
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (auto const& item : value)
            out.push_back(sorted_members(item));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<std::pair<std::string const*, json::Value const*>> members;
    for (auto const& [name, member] : value.items())
        members.emplace_back(&name, &member);
    // std::string compares as unsigned bytes, which is the order of the UTF-8 names.
    std::ranges::sort(members, [](auto const& a, auto const& b) { return *a.first < *b.first; });
    json::Value out = json::Value::object();
    for (auto const& [name, member] : members)
        out[*name] = sorted_members(*member);
    return out;
}

}

std::uint64_t unix_now_secs(common::Clock const& clock)
{
    std::int64_t const now_ms = clock.now_unix_ms();
    return now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms / 1000);
}

std::expected<void, std::string> cookbook_ensure_dir(fs::path const& path)
{
    if (!common::files::ensure_private_folder(path))
        return failure(code_storage_unavailable);
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return failure(code_storage_unavailable);
    return {};
}

std::expected<common::files::LockFile, std::string> cookbook_admission_lock(
    fs::path const& store, CookbookLimits const& limits)
{
    common::files::FileLockOptions options;
    options.wait_limit = limits.admission_lock_wait;
    options.poll_interval = limits.admission_lock_poll;
    auto outcome = common::files::acquire_file_lock(store / "admission.lock", options);
    if (auto* locked = std::get_if<common::files::FileLockOutcome::Locked>(&outcome.result))
        return std::move(locked->file);
    if (std::holds_alternative<common::files::FileLockOutcome::NotLocked>(outcome.result))
        return failure(code_admission_busy);
    return failure(code_storage_unavailable);
}

bool path_exists(fs::path const& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0;
}

std::expected<json::Value, std::string> read_cookbook_receipt(
    fs::path const& execution, CookbookLimits const& limits, common::Clock const& clock)
{
    fs::path const path = execution / "receipt.json";
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0)
        return failure(code_unknown_execution);
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limits.receipt_max_bytes)
        return failure(code_receipt_unavailable);
    auto bytes = read_receipt_bytes(path, limits.receipt_max_bytes);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    auto parsed = json::parse(*bytes);
    if (!parsed)
        return failure(code_receipt_unavailable);
    json::Value receipt = std::move(*parsed);

    if (!receipt.is_object())
        return receipt;
    auto const state = receipt.find("state");
    if (state == receipt.end() || !state->is_string())
        return receipt;
    auto const& state_text = state->get_ref<std::string const&>();
    if (state_text != "running" && state_text != "preparing")
        return receipt;
    std::uint64_t const now = unix_now_secs(clock);
    std::uint64_t age = now;
    auto const updated = receipt.find("updated_at");
    if (updated != receipt.end() && updated->is_number_unsigned()) {
        auto const updated_at = updated->get<std::uint64_t>();
        age = updated_at > now ? 0 : now - updated_at;
    } else if (updated != receipt.end() && updated->is_number_integer() && updated->get<std::int64_t>() >= 0) {
        auto const updated_at = static_cast<std::uint64_t>(updated->get<std::int64_t>());
        age = updated_at > now ? 0 : now - updated_at;
    }
    if (age > static_cast<std::uint64_t>(limits.staleness_limit.count())) {
        receipt["state"] = "uncertain";
        receipt["error"] = "process_interrupted";
    }
    return receipt;
}

json::Value new_preparing_receipt(std::string_view execution_id, std::string_view fingerprint, std::uint64_t now_secs)
{
    json::Value receipt = json::Value::object();
    receipt["protocol"] = 1;
    receipt["execution_id"] = std::string(execution_id);
    receipt["state"] = "preparing";
    receipt["fingerprint"] = std::string(fingerprint);
    receipt["updated_at"] = now_secs;
    receipt["steps"] = json::Value::array();
    return receipt;
}

std::expected<void, std::string> write_cookbook_json(
    fs::path const& path, json::Value const& value, CookbookLimits const& limits)
{
    std::string const text = json::write(value);
    for (int attempt = 1;; ++attempt) {
        if (common::files::write_file_atomically(path, text))
            return {};
        if (attempt >= limits.json_write_tries)
            return failure(code_storage_unavailable);
        std::this_thread::sleep_for(limits.json_write_pause);
    }
}

std::expected<json::Value, std::string> write_failed_receipt(fs::path const& execution, json::Value receipt,
    std::string_view code, std::uint64_t now_secs, CookbookLimits const& limits)
{
    receipt["state"] = "failed";
    receipt["error"] = std::string(code);
    receipt["updated_at"] = now_secs;
    if (auto written = write_cookbook_json(execution / "receipt.json", receipt, limits); !written)
        return std::unexpected(std::move(written.error()));
    return receipt;
}

std::string cookbook_fingerprint(json::Value const& start)
{
    return common::crypto::sha256_hex(json::write(sorted_members(start)));
}

}
