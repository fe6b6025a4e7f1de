/*
 * Gives access to the alias list under its mutex; a task holding an Access must release it before
 * calling copy, which takes the same lock.
 */
#include "edge-core/secrets/active_catalog.h"

namespace zarn::edge::secrets {

boost::asio::awaitable<ActiveCatalog::Access> ActiveCatalog::lock()
{
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), *this);
}

boost::asio::awaitable<std::vector<SecretAlias>> ActiveCatalog::copy()
{
    auto access = co_await lock();
    co_return access.aliases();
}

}
