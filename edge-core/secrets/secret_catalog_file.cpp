#include "edge-core/secrets/secret_catalog_file.h"

#include "common/crypto/random.h"
#include "common/json/json_writer.h"
#include "edge-core/secrets/secret_alias_json.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zarn::edge::secrets {

namespace {

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// Reads at most `limit` bytes; a file that holds more gives `limit` bytes and the caller sees it
// by the length.
std::expected<std::string, std::string> read_bounded(std::filesystem::path const& path, std::size_t limit)
{
    // Non-blocking, so that a FIFO in the file's place cannot hold the reader (and the catalog
    // lock) forever; only a regular file counts as the catalog, as only a file opens as one on
    // the original platform.
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        return failure(catalog_not_opened);
    struct stat status { };
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return failure(catalog_not_opened);
    }
    std::string bytes;
    if (status.st_size > 0)
        bytes.reserve(std::min(static_cast<std::size_t>(status.st_size), limit));
    char chunk[65536];
    bool is_read = true;
    while (bytes.size() < limit) {
        ssize_t const count = ::read(descriptor, chunk, std::min(sizeof chunk, limit - bytes.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            is_read = false;
            break;
        }
        if (count == 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    if (!is_read)
        return failure(catalog_not_read);
    return bytes;
}

}

std::filesystem::path secret_catalog_path(std::filesystem::path const& vault_dir)
{
    return vault_dir / secret_catalog_file_name;
}

std::expected<Document, std::string> read_secret_catalog(
    std::filesystem::path const& vault_dir, SecretCatalogLimits const& limits)
{
    auto bytes = read_bounded(secret_catalog_path(vault_dir), limits.max_file_bytes + 1);
    if (!bytes)
        return std::unexpected(std::move(bytes).error());
    if (bytes->size() > limits.max_file_bytes)
        return failure(catalog_too_large);
    // The parser's own message is not passed on: it may quote the file.
    auto document = parse_secret_catalog_document(*bytes);
    if (!document)
        return failure(catalog_invalid);
    return std::move(*document);
}

std::expected<std::vector<SecretAlias>, std::string> read_catalog_aliases(
    std::filesystem::path const& vault_dir, SecretCatalogLimits const& limits)
{
    auto document = read_secret_catalog(vault_dir, limits);
    if (!document)
        return std::unexpected(std::move(document).error());
    return std::move(document->aliases);
}

std::expected<std::string, std::string> encode_secret_catalog(
    std::string_view revision, std::span<SecretAlias const> aliases)
{
    std::string text = "{\"revision\":";
    common::json::append_string(text, revision);
    if (!serialize_secret_aliases(text, aliases))
        return failure(catalog_not_encoded);
    text += '}';
    return text;
}

std::expected<void, std::string> write_secret_catalog(std::filesystem::path const& vault_dir,
    std::span<SecretAlias const> aliases, SecretCatalogWriteOptions const& options)
{
    // Nothing has touched the disk when no revision can be drawn; the caller reloads and retries.
    auto revision = common::crypto::random_hex_id(16);
    if (!revision)
        return failure(catalog_not_saved);
    auto text = encode_secret_catalog(*revision, aliases);
    if (!text)
        return std::unexpected(std::move(text).error());
    if (text->size() > options.limits.max_file_bytes)
        return failure(catalog_too_large);
    if (auto written = common::files::write_file_atomically(secret_catalog_path(vault_dir), *text, options.faults);
        !written)
        return failure(catalog_not_saved);
    return {};
}

}
