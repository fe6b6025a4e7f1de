/*
 * Replaces the alias list in memory with the one on disk. Every outcome goes through
 * install_active_catalog, which validates before it replaces, so a refused list leaves the old one
 * standing. activate_secret_catalog therefore follows a failure with a second, empty install and
 * returns the first error.
 */
#include "edge-core/secrets/catalog_activation.h"

#include "common/async/spawn_blocking.h"
#include "edge-core/secrets/catalog_validation.h"
#include "edge-core/secrets/native_operations.h"

namespace zarn::edge::secrets {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> install_active_catalog(
    SecretVaultState& vault, std::vector<SecretAlias> aliases)
{
    if (auto valid = validate_secret_aliases(aliases); !valid)
        co_return std::unexpected(std::move(valid.error()));
    {
        // The inner block releases the catalog before the session check, which receives the same
        // catalog and takes its lock in turn.
        auto access = co_await vault.active_catalog.lock();
        access.aliases() = std::move(aliases);
    }
    if (vault.browser_session_check)
        co_await vault.browser_session_check(vault.active_catalog);
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> activate_secret_catalog(
    SecretVaultState& vault, common::async::Executor blocking_executor, std::filesystem::path vault_folder)
{
    auto serialised = co_await vault.activation.mutex.lock();
    if (!vault.activation.enabled.load())
        co_return co_await install_active_catalog(vault, {});
    auto inspect = [vault_folder] { return catalog_pending_check_blocking(vault_folder); };
    auto inspected = co_await common::async::spawn_blocking(blocking_executor, std::move(inspect));
    if (!vault.activation.enabled.load())
        co_return co_await install_active_catalog(vault, {});
    // Merges two layers of failure: the outer one means the blocking task gave no result, the
    // inner one carries the inspection's own text.
    std::expected<CatalogState, std::string> state = inspected
        ? std::move(*inspected)
        : std::unexpected(std::string(activation_inspection_failed_text));
    if (!state) {
        (void)co_await install_active_catalog(vault, {});
        co_return std::unexpected(std::move(state.error()));
    }
    auto installed = co_await install_active_catalog(vault, std::move(state->aliases));
    // Without this empty install, the list from an earlier activation would stay in force after a
    // refusal.
    if (!installed)
        (void)co_await install_active_catalog(vault, {});
    co_return installed;
}

}
