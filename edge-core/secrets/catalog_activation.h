// Making the catalog on disk the catalog in force: the edge tools' grant checks read the
// `ActiveCatalog`, never the file. An activation reads the file again under the catalog lock (on
// the blocking pool), validates it and installs its aliases, or an empty list when the vault is
// switched off or the file cannot be used: a failure never leaves a stale list in force.
//
// Activations run one at a time (the activation mutex is held from start to end, also across the
// inspection); `enabled` is read after taking the mutex and again after the inspection, so the
// last value stored wins. Lock order: activation mutex, then the catalog file lock (released
// before any installation), then the browser-session check's slot mutex, then the catalog's.
//
// Error texts: activation_inspection_failed_text, and those of the inspection and the validator.
//
// Threads: awaitables run inside the caller's task; the state outlives them.
#pragma once

#include "common/async/executor.h"
#include "edge-core/secrets/active_catalog.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::secrets {

inline constexpr std::string_view activation_inspection_failed_text = "secret catalog task failed";

// Validates the list and replaces the catalog in force with it, then runs the session check. An
// invalid list changes nothing.
boost::asio::awaitable<std::expected<void, std::string>> install_active_catalog(
    SecretVaultState& vault, std::vector<SecretAlias> aliases);

boost::asio::awaitable<std::expected<void, std::string>> activate_secret_catalog(
    SecretVaultState& vault, common::async::Executor blocking_executor, std::filesystem::path vault_folder);

}
