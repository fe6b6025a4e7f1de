// The catalog file `secret-catalog.json` in the vault folder: read whole, strictly, within a size
// bound; written whole with a new revision through an atomic replace, so that the file on disk is
// at every moment either the old or the new catalog.
//
// Error texts (callers pass them on unchanged; no system or parser detail is added, so that
// nothing of the file's content reaches a message):
//   "secret catalog could not be opened"          the file cannot be opened (a missing file too),
//                                                 or is no regular file (a folder, a FIFO)
//   "secret catalog could not be read"            reading it failed
//   "secret catalog exceeds the size limit"       the file, or a new encoding, is over the limit
//   "secret catalog JSON is invalid; repair the local metadata file"
//   "secret catalog could not be encoded"         a text of the aliases would not read back
//   "secret catalog could not be saved; reload before retrying"   the replace failed; the
//                                                 previous file (content and revision) stays
//
// Blocking; the callers run these on the blocking pool while they hold the catalog lock, which
// serialises every reader and writer of one vault folder. Nothing here locks.
#pragma once

#include "common/files/atomic_write.h"
#include "edge-core/secrets/secret_alias.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::secrets {

inline constexpr std::string_view secret_catalog_file_name = "secret-catalog.json";

inline constexpr std::string_view catalog_not_opened = "secret catalog could not be opened";
inline constexpr std::string_view catalog_not_read = "secret catalog could not be read";
inline constexpr std::string_view catalog_too_large = "secret catalog exceeds the size limit";
inline constexpr std::string_view catalog_invalid = "secret catalog JSON is invalid; repair the local metadata file";
inline constexpr std::string_view catalog_not_encoded = "secret catalog could not be encoded";
inline constexpr std::string_view catalog_not_saved = "secret catalog could not be saved; reload before retrying";

struct SecretCatalogLimits {
    // The largest file, and the largest encoding, accepted; the reader reads at most one byte more.
    std::size_t max_file_bytes = 16'777'216;
};

struct SecretCatalogWriteOptions {
    SecretCatalogLimits limits {};
    // A test seam for the steps of the atomic replace.
    common::files::AtomicWriteFaults const* faults = nullptr;
};

std::filesystem::path secret_catalog_path(std::filesystem::path const& vault_dir);

std::expected<Document, std::string> read_secret_catalog(
    std::filesystem::path const& vault_dir, SecretCatalogLimits const& limits = {});

// The stored aliases, the revision dropped; the texts of read_secret_catalog.
std::expected<std::vector<SecretAlias>, std::string> read_catalog_aliases(
    std::filesystem::path const& vault_dir, SecretCatalogLimits const& limits = {});

// Writes a new `Document` holding copies of `aliases` under a fresh revision (16 random bytes as
// 32 lower-case hex digits). The revision is not returned: callers that need it read the file.
std::expected<void, std::string> write_secret_catalog(std::filesystem::path const& vault_dir,
    std::span<SecretAlias const> aliases, SecretCatalogWriteOptions const& options = {});

// The compact file text of a document (what write_secret_catalog stores); "secret catalog could
// not be encoded" when a text of the records is not well-formed UTF-8 and would not read back.
std::expected<std::string, std::string> encode_secret_catalog(
    std::string_view revision, std::span<SecretAlias const> aliases);

}
