/*
 * Passes each field read on to `op` or to the keyring backend, and builds the vault so that its
 * native source shares the vault's permits.
 */
#include "edge-core/secrets/secret_vault.h"

namespace zarn::edge::secrets {

boost::asio::awaitable<SecretFieldValue> OpFieldSource::read_field(
    WsHandlerContext, SecretAlias alias, std::string field)
{
    co_return co_await op_read(std::move(alias.locator), std::move(alias.account), std::move(field), limits_);
}

boost::asio::awaitable<SecretFieldValue> NativeFieldSource::read_field(
    WsHandlerContext context, SecretAlias alias, std::string field)
{
    co_return co_await native_backend_call(
        services_, std::move(context.data_dir), std::move(alias.locator), std::move(field));
}

// The initialisers depend on the declaration order in the class: the permits and the service name
// must exist before native_ takes them. It reads the member keychain_service_ because the
// parameter has already been moved from.
SecretVault::SecretVault(std::shared_ptr<platform::credentials::CredentialStore> store,
    common::async::Executor blocking_executor, std::string keychain_service, NativeVaultLimits limits)
    : read_permits_(limits.read_permits)
    , keychain_service_(std::move(keychain_service))
    , native_(NativeVaultServices { .store = std::move(store),
          .blocking_executor = std::move(blocking_executor),
          .read_permits = &read_permits_,
          .keychain_service = keychain_service_,
          .limits = limits })
{
}

}
