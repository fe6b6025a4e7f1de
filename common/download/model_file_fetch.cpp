/*
 * Downloads a model file into a ".part" file beside its destination and publishes it by rename
 * once its digest matches. The HTTP client drives the transfer through two callbacks: the head
 * opens the partial file and each chunk is appended to it, being written and hashed in blocks.
 * After the transfer, finish() makes the content durable and returns the digest. Then come the
 * comparison, the rename, the folder flush and the marker, in that order, so that a name or marker
 * never becomes durable ahead of what it stands for.
 */
#include "common/download/model_file_fetch.h"

#include "common/crypto/sha256.h"
#include "common/error/system_error_text.h"
#include "common/files/atomic_write.h"
#include "common/files/path_text.h"
#include "common/http/http_client.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/process/owned_fd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zarn::common::download {

namespace {

auto& log()
{
    return common::logging::logger("zarn_common::download");
}

using files::path_text;

// Writes all of `bytes` at the file's current offset; the errno of the failing write otherwise.
int write_all(int fd, std::span<std::byte const> bytes)
{
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A short write is continued from where it stopped: after 3000 of 4096 bytes, the
        // remaining 1096 are tried next.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return 0;
}

// Flushes a folder so that a rename inside it survives a crash.
int sync_folder(std::filesystem::path const& folder)
{
    process::OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_valid())
        return errno;
    if (::fsync(fd.get()) != 0)
        return errno;
    return 0;
}

// The partial file being written: what was handed to it, and the hash of exactly those bytes.
class PartialFile {
public:
    // on_block is kept by reference, so the callback must outlive this object. A block size of 0
    // is raised to 1, because append() would otherwise take 0 bytes per round and never end.
    PartialFile(std::filesystem::path path, std::size_t block_bytes, FetchBlockCallback const& on_block)
        : path_(std::move(path))
        , block_bytes_(std::max<std::size_t>(block_bytes, 1))
        , on_block_(on_block)
    {
        block_.reserve(block_bytes_);
    }

    bool is_open() const { return fd_.is_valid(); }
    std::optional<std::string> const& failure() const { return failure_; }

    // Creates the file, truncating an earlier one.
    bool open()
    {
        // Each fetch starts from the first byte. The hasher starts empty too, so bytes left from
        // an earlier attempt would not be covered by the digest.
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_.is_valid())
            return fail(fmt::format("create {}: {}", path_text(path_), system_error_text(errno)));
        return true;
    }

    // Cuts the input into full blocks and keeps the rest for later. With blocks of 4 bytes and an
    // empty buffer, 10 bytes cause two flushes and leave 2 buffered until the next append() or
    // finish().
    bool append(std::span<std::byte const> bytes)
    {
        while (!bytes.empty()) {
            auto const take = std::min(bytes.size(), block_bytes_ - block_.size());
            block_.insert(block_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (block_.size() == block_bytes_ && !flush())
                return false;
        }
        return true;
    }

    // Writes what is buffered, flushes the file to the device, checks that it holds exactly the
    // bytes hashed, closes it and returns their digest.
    std::optional<std::string> finish()
    {
        // The last block is usually shorter than the others and has not been written yet; without
        // this flush it would be missing from both file and digest.
        if (!flush())
            return std::nullopt;
        if (::fsync(fd_.get()) != 0) {
            fail_write(errno);
            return std::nullopt;
        }
        struct stat status { };
        if (::fstat(fd_.get(), &status) != 0) {
            fail_write(errno);
            return std::nullopt;
        }
        // Catches a file that something else extended or truncated during the download; the digest
        // covers only the bytes handed to write, not what the file holds.
        if (static_cast<std::uint64_t>(status.st_size) != written_) {
            fail(fmt::format(
                "write {}: {} bytes written but the file holds {}", path_text(path_), written_, status.st_size));
            return std::nullopt;
        }
        // Ownership is given up before closing, so that fd_ does not close the same descriptor
        // again, and close is called directly because it can still report a write error. From here
        // on is_open() is false.
        if (::close(fd_.release()) != 0) {
            fail_write(errno);
            return std::nullopt;
        }
        return hasher_.finish_hex();
    }

    // Closes and deletes the file, ignoring errors.
    void discard()
    {
        // failure_ is left alone, so the reason can still be read after discarding.
        fd_.reset();
        ::unlink(path_.c_str());
    }

private:
    bool flush()
    {
        // An empty body gets here with nothing buffered: the file stays empty, on_block_ is not
        // called, and the digest is that of no input.
        if (block_.empty())
            return true;
        if (int const error = write_all(fd_.get(), block_); error != 0)
            return fail_write(error);
        // Hashing and counting follow a complete write, which keeps hasher_ and written_ in step
        // with each other.
        hasher_.update(std::span<std::byte const>(block_));
        written_ += block_.size();
        block_.clear();
        if (on_block_)
            on_block_(written_);
        return true;
    }

    bool fail_write(int error) { return fail(fmt::format("write {}: {}", path_text(path_), system_error_text(error))); }

    // Returns false so that callers can record the reason and report failure in one statement.
    bool fail(std::string text)
    {
        failure_ = std::move(text);
        return false;
    }

    std::filesystem::path path_;
    std::size_t block_bytes_;
    FetchBlockCallback const& on_block_;
    process::OwnedFd fd_;
    std::vector<std::byte> block_;
    crypto::Sha256Hasher hasher_;
    std::uint64_t written_ = 0;
    std::optional<std::string> failure_;
};

}

// Replaces the scheme and host of url with base_url and keeps everything from the path on. A base
// ending in "/mirror/" and a url whose path is "/m/f.bin?x=1" give an address ending in
// "/mirror/m/f.bin?x=1". A url without "://" is returned unchanged.
std::string download_url(std::string_view url, std::optional<std::string> const& base_url)
{
    if (!base_url)
        return std::string(url);
    auto const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(url);
    // The search starts behind "://", since its own slashes would otherwise be taken for the start
    // of the path.
    auto const rest_start = url.find_first_of("/?#", scheme_end + 3);
    std::string_view rest = rest_start == std::string_view::npos ? std::string_view() : url.substr(rest_start);
    std::string result = *base_url;
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    // Trailing slashes of the base are gone by now, so exactly one separator is added when the
    // rest lacks one: "?x=1" is joined as "/?x=1".
    if (rest.empty() || rest.front() != '/')
        result += '/';
    result += rest;
    return result;
}

std::filesystem::path partial_download_path(std::filesystem::path const& destination)
{
    std::filesystem::path partial = destination;
    partial += ".part";
    return partial;
}

std::expected<void, std::string> fetch_model_file(http::HttpClient const& client, ModelFetchSettings const& settings,
    ModelFileSpec const& file, std::filesystem::path const& destination, FetchBlockCallback const& on_block)
{
    auto const& limits = settings.limits;
    PartialFile partial(partial_download_path(destination), limits.block_bytes, on_block);

    http::HttpRequest request;
    request.method = "GET";
    request.url = download_url(file.url, settings.base_url);
    request.timeouts.connect_timeout = limits.connect_timeout;
    request.timeouts.stall_timeout = limits.read_timeout;
    request.timeouts.stall_min_bytes = 1;
    request.redirects.max_redirects = limits.max_redirects;
    // An error page is not written anywhere: the transfer stops after its head.
    request.body_sink.on_head
        = [&partial](http::HttpResponse const& head) { return head.status < 400 && partial.open(); };
    // Both callbacks refer to the local partial file, so they must not be called once this
    // function has returned.
    request.body_sink.on_chunk
        = [&partial](std::span<std::byte const> chunk, http::HttpProgress const&) { return partial.append(chunk); };

    ZARN_LOG_DEBUG(log(), "fetching {} into {}", request.url, path_text(destination));
    auto const response = client.perform(request);

    // Looked at before the response: when creating or writing the file stopped the transfer, this
    // text names the real cause, which a transport error would hide.
    if (partial.failure()) {
        partial.discard();
        return std::unexpected(*partial.failure());
    }
    if (!response) {
        // An open file means a head was accepted, so the error came while the body was being read;
        // otherwise it is reported as a transport failure.
        if (partial.is_open()) {
            partial.discard();
            return std::unexpected(fmt::format("read body: {}", response.error().text));
        }
        return std::unexpected(fmt::format("download transport: {}", response.error().text));
    }
    if (response->status >= 400)
        return std::unexpected(fmt::format("download HTTP {}", response->status));
    // The head of every final answer reaches on_head; this covers a client that skipped it.
    if (!partial.is_open() && !partial.open()) {
        partial.discard();
        return std::unexpected(*partial.failure());
    }

    auto const digest = partial.finish();
    if (!digest) {
        partial.discard();
        return std::unexpected(*partial.failure());
    }
    // The comparison is exact and finish_hex() gives lower case, so file.sha256 has to be lower
    // case as well.
    if (*digest != file.sha256) {
        partial.discard();
        return std::unexpected(
            fmt::format("checksum mismatch for {}: expected {}, got {}", path_text(destination), file.sha256, *digest));
    }

    auto const partial_path = partial_download_path(destination);
    // Both names are in the same folder, so the rename replaces an earlier file in one step and
    // readers find either the old content or the complete new one.
    if (::rename(partial_path.c_str(), destination.c_str()) != 0)
        return std::unexpected(fmt::format("publish {}: {}", path_text(destination), system_error_text(errno)));
    // Without a durable rename the marker could outlive it after a crash and vouch for whatever
    // the path held before; the file then stays unmarked and is hashed at its next check.
    if (int const error = sync_folder(destination.parent_path()); error != 0) {
        ZARN_LOG_WARN(log(), "no marker for {}: flush folder: {}", path_text(destination), system_error_text(error));
        // The file itself is verified and in place, so the fetch still counts as a success.
        return {};
    }
    auto const marker = verified_marker_path(destination);
    if (auto written = files::write_file_atomically(marker, file.sha256); !written)
        ZARN_LOG_DEBUG(log(), "marker {} not written: {}", path_text(marker), written.error());
    return {};
}

}
