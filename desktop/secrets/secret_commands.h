// The web interface's commands of the secret vault.
//
// Catalog and native changes (secrets_catalog_save, secrets_native_store, secrets_native_remove,
// secrets_native_recover) run their step on the blocking pool inside a transaction task of their
// own, then activate the catalog whatever the step gave; the reply is the step's error, else the
// activation's, else the catalog's state. secrets_catalog_load only reads (or creates) the catalog;
// secrets_set_catalog stores the switch and activates. secrets_validate_catalog and
// secrets_validate_browser_config check without changing anything. The five 1Password listings
// (secrets_op_status, secrets_list_accounts, secrets_list_vaults, secrets_list_items,
// secrets_list_fields) run `op` and pass on names and ids, never a value.
//
// Lists of aliases are read with the catalog file's strict reader; a refusal is the argument error.
#pragma once

#include "common/async/executor.h"
#include "common/files/data_folders.h"
#include "desktop/dispatcher/command_bodies.h"
#include "edge-core/secrets/active_catalog.h"
#include "edge-core/secrets/native_operations.h"
#include "edge-core/secrets/op_process.h"

#include <expected>
#include <memory>
#include <string>

namespace zarn::desktop {

inline constexpr std::string_view secret_data_folder_unavailable_text = "secret data directory unavailable";
inline constexpr std::string_view transaction_owner_failed_text = "native secret transaction owner failed";
inline constexpr std::string_view transaction_task_failed_text = "native secret transaction task failed";
inline constexpr std::string_view catalog_load_task_failed_text = "secret catalog load task failed";
inline constexpr std::string_view activation_task_failed_text = "secret catalog activation task failed";

struct SecretCommandServices {
    std::shared_ptr<edge::secrets::SecretVaultState> vault;
    common::async::Executor executor;
    common::async::Executor blocking_executor;
    common::files::DataFolders data_folders;
    // The keyring and its service name prefix; stop_after stays empty in the program.
    edge::secrets::NativeChangeServices native;
    edge::secrets::OpLimits op_limits {};
};

std::expected<void, std::string> register_secret_commands(
    CommandBodies& bodies, std::shared_ptr<SecretCommandServices const> services);

}
