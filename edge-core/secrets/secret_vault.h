// The secret vault of a running program: the catalog in force with its activation record, the
// bound on native reads, and the two providers that read a granted field (the password manager's
// `op` for "one_password" aliases, the keyring for "native" ones). Start-up makes one and hands it
// to the admin commands and, through `providers()`, to the edge tools.
//
// Threads: the providers may be used from tasks on any executor; the object outlives them.
#pragma once

#include "common/async/executor.h"
#include "edge-core/secrets/active_catalog.h"
#include "edge-core/secrets/field_selection.h"
#include "edge-core/secrets/native_backend.h"
#include "edge-core/secrets/op_process.h"

#include <memory>
#include <string>

namespace zarn::edge::secrets {

// Reads a field with `op read`, under the alias's account when it names one.
class OpFieldSource final : public SecretFieldSource {
public:
    explicit OpFieldSource(OpLimits limits = {})
        : limits_(limits)
    {
    }
    boost::asio::awaitable<SecretFieldValue> read_field(
        WsHandlerContext context, SecretAlias alias, std::string field) override;

private:
    OpLimits limits_;
};

// Reads a field of the alias's keyring entry in the vault of the context's data folder.
class NativeFieldSource final : public SecretFieldSource {
public:
    explicit NativeFieldSource(NativeVaultServices services)
        : services_(std::move(services))
    {
    }
    boost::asio::awaitable<SecretFieldValue> read_field(
        WsHandlerContext context, SecretAlias alias, std::string field) override;

private:
    NativeVaultServices services_;
};

class SecretVault {
public:
    // `keychain_service` is the keyring service name of the program's identifier.
    SecretVault(std::shared_ptr<platform::credentials::CredentialStore> store,
        common::async::Executor blocking_executor, std::string keychain_service, NativeVaultLimits limits = {});
    SecretVault(SecretVault const&) = delete;
    SecretVault& operator=(SecretVault const&) = delete;

    SecretVaultState& state() { return state_; }
    std::string const& keychain_service() const { return keychain_service_; }
    SecretProviders providers() { return { one_password_, native_ }; }

private:
    SecretVaultState state_;
    NativeReadPermits read_permits_;
    std::string keychain_service_;
    OpFieldSource one_password_;
    NativeFieldSource native_;
};

}
