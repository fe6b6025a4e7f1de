// An in-memory credential store for tests, with failures on request: the keyring's locked
// collection, a missing Secret Service and a D-Bus error give the same error texts as the Secret
// Service store (credential_store.h). A failure can be set for every call from now on, or for the
// Nth call only, so that one test can walk through every failure point of a scenario.
//
// Thread rules: every method may be called from any thread; one mutex guards the entries and
// the failure settings. The program never constructs it.
#pragma once

#include "platform/credentials/credential_store.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zarn::platform::credentials {

class CredentialStoreFake final : public CredentialStore {
public:
    enum class Fault {
        CollectionLocked,
        ServiceMissing,
        DbusError,
    };

    // The error text a call failing with `fault` returns.
    static std::string fault_text(Fault fault);

    ~CredentialStoreFake() override;

    std::expected<std::optional<SecretText>, std::string> get_password(
        std::string_view service, std::string_view user) override;
    std::expected<void, std::string> set_password(
        std::string_view service, std::string_view user, std::string_view value) override;
    std::expected<void, std::string> delete_credential(std::string_view service, std::string_view user) override;

    // Every call from now on fails with `fault` (nullopt: no call fails) and changes nothing.
    void fail_always(std::optional<Fault> fault);
    // Only the call with this number fails, counting the calls from now on from 0.
    void fail_call(std::size_t call_index, Fault fault);

    // What the store holds for the entry, read without counting as a call.
    std::optional<std::string> stored(std::string_view service, std::string_view user) const;
    std::size_t entry_count() const;
    // Calls made since construction.
    std::size_t call_count() const;

private:
    using Key = std::pair<std::string, std::string>;

    // Counts the call; the failure it must report, if any. Caller holds mutex_.
    std::optional<Fault> next_call_fault();

    mutable std::mutex mutex_; // guards everything below
    std::map<Key, std::string, std::less<>> entries_;
    std::optional<Fault> always_fault_;
    std::optional<std::pair<std::size_t, Fault>> one_fault_; // absolute call number and fault
    std::size_t calls_ = 0;
};

}
