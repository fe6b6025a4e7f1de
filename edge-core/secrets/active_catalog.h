// The process-wide state of the secret vault: the catalog in force for the edge tools
// (`ActiveCatalog`) and the record that serialises its activations (`CatalogActivationState`).
// Start-up creates one `SecretVaultState` and passes it down; tests create their own.
//
// `ActiveCatalog` holds the activated aliases in catalog order behind an asynchronous mutex that
// admits one holder at a time. It starts empty and is replaced whole by the activation. Holders
// lock it only to copy, read, compare or replace entries, and never across a wait on the network,
// a provider or another lock: take a copy and release.
//
// `CatalogActivationState`: `mutex` guards no data; an activation holds it from start to end so
// that activations run one at a time. `enabled` (false at start) is stored by the command that
// switches the vault on or off without taking the mutex; activations read it while they hold it.
//
// Threads: every member may be used from tasks on any executor; the mutexes must outlive their
// guards.
#pragma once

#include "common/async/async_mutex.h"
#include "edge-core/secrets/secret_alias.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <vector>

namespace zarn::edge::secrets {

class ActiveCatalog {
public:
    // Exclusive access to the list while it lives.
    class Access {
    public:
        std::vector<SecretAlias>& aliases() { return catalog_->aliases_; }

    private:
        friend class ActiveCatalog;
        Access(common::async::AsyncMutex::Guard guard, ActiveCatalog& catalog)
            : guard_(std::move(guard))
            , catalog_(&catalog)
        {
        }

        common::async::AsyncMutex::Guard guard_;
        ActiveCatalog* catalog_;
    };

    ActiveCatalog() = default;
    ActiveCatalog(ActiveCatalog const&) = delete;
    ActiveCatalog& operator=(ActiveCatalog const&) = delete;

    boost::asio::awaitable<Access> lock();

    // A copy of the list, the lock released before returning.
    boost::asio::awaitable<std::vector<SecretAlias>> copy();

private:
    // Guards aliases_.
    common::async::AsyncMutex mutex_;
    std::vector<SecretAlias> aliases_;
};

struct CatalogActivationState {
    common::async::AsyncMutex mutex;
    std::atomic<bool> enabled { false };
};

// Runs after every installation of a list: the protected-browser session keeps running only while
// an alias equal in every member to the one it was opened under stays in force. The hook takes
// the session slot's mutex first and only then locks the catalog; it must not wait for the
// session's close. Empty: no session to check.
using BrowserSessionCheck = std::function<boost::asio::awaitable<void>(ActiveCatalog&)>;

struct SecretVaultState {
    ActiveCatalog active_catalog;
    CatalogActivationState activation;
    BrowserSessionCheck browser_session_check {};
};

}
