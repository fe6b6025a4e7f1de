/*
 * Keeps secrets in a map and lets a test make chosen calls fail. The three store methods take the
 * mutex, then ask next_call_fault(), which counts the call and picks its failure; only when there
 * is none do they touch the entries. The test's own readers skip that step, so looking at the
 * state never shifts the call numbers.
 */
#include "platform/credentials/credential_store_fake.h"

namespace zarn::platform::credentials {

std::string CredentialStoreFake::fault_text(Fault fault)
{
    switch (fault) {
    case Fault::CollectionLocked:
        return credential_error_text(CredentialFailure::NoStorageAccess, credential_locked_cause);
    case Fault::ServiceMissing:
        return credential_error_text(CredentialFailure::NoStorageAccess,
            std::string(credential_service_missing_prefix)
                + "The name org.freedesktop.secrets was not provided by any .service files");
    case Fault::DbusError:
        break;
    }
    return credential_error_text(
        CredentialFailure::PlatformFailure, "Message recipient disconnected from message bus without replying");
}

CredentialStoreFake::~CredentialStoreFake()
{
    // The map frees its strings without clearing them, so the values are wiped first.
    for (auto& [key, value] : entries_)
        wipe_string(value);
}

std::optional<CredentialStoreFake::Fault> CredentialStoreFake::next_call_fault()
{
    std::size_t const call = calls_++;
    // Failed calls are counted too, so a fault set by fail_call() matches one call and is then
    // spent without being reset. On that call it wins over always_fault_.
    if (one_fault_ && one_fault_->first == call)
        return one_fault_->second;
    return always_fault_;
}

std::expected<std::optional<SecretText>, std::string> CredentialStoreFake::get_password(
    std::string_view service, std::string_view user)
{
    std::lock_guard lock(mutex_);
    if (auto fault = next_call_fault())
        return std::unexpected(fault_text(*fault));
    auto found = entries_.find(Key(service, user));
    if (found == entries_.end())
        return std::optional<SecretText>();
    return std::optional<SecretText>(SecretText(found->second));
}

std::expected<void, std::string> CredentialStoreFake::set_password(
    std::string_view service, std::string_view user, std::string_view value)
{
    std::lock_guard lock(mutex_);
    if (auto fault = next_call_fault())
        return std::unexpected(fault_text(*fault));
    std::string& stored = entries_[Key(service, user)];
    // Wiped before assign(), which may move to a larger buffer and free the old one with the
    // former secret still in it.
    wipe_string(stored);
    stored.assign(value);
    return {};
}

std::expected<void, std::string> CredentialStoreFake::delete_credential(std::string_view service, std::string_view user)
{
    std::lock_guard lock(mutex_);
    if (auto fault = next_call_fault())
        return std::unexpected(fault_text(*fault));
    auto found = entries_.find(Key(service, user));
    if (found != entries_.end()) {
        wipe_string(found->second);
        entries_.erase(found);
    }
    return {};
}

void CredentialStoreFake::fail_always(std::optional<Fault> fault)
{
    std::lock_guard lock(mutex_);
    always_fault_ = fault;
}

void CredentialStoreFake::fail_call(std::size_t call_index, Fault fault)
{
    std::lock_guard lock(mutex_);
    // Turns the relative index into an absolute call number: after 3 calls, fail_call(1, fault)
    // stores 4, so call 3 is left alone and call 4 fails. A second fail_call() replaces the first.
    one_fault_ = std::pair(calls_ + call_index, fault);
}

std::optional<std::string> CredentialStoreFake::stored(std::string_view service, std::string_view user) const
{
    std::lock_guard lock(mutex_);
    auto found = entries_.find(Key(service, user));
    if (found == entries_.end())
        return std::nullopt;
    return found->second;
}

std::size_t CredentialStoreFake::entry_count() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t CredentialStoreFake::call_count() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

}
