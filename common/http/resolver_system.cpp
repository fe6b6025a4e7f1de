/*
 * Turns a host name and port into TCP endpoints by running the blocking getaddrinfo on the
 * executor given to the factory, while the calling coroutine awaits the result. The lookup itself
 * is a plain function that touches no shared state, so several can run at once. Its own failures
 * pass through unchanged, and a task that yields no result gets a separate error text.
 */
#include "common/http/resolver.h"

#include "common/async/spawn_blocking.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace zarn::common::http {

namespace {

using boost::asio::ip::tcp;

std::expected<ResolvedEndpoints, std::string> lookup(std::string const& host, std::uint16_t port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    auto const service = std::to_string(port);
    if (int const status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
        // EAI_SYSTEM means the cause is in errno, so gai_strerror has no specific reason to give.
        std::string const reason = status == EAI_SYSTEM ? std::string("system error") : gai_strerror(status);
        return std::unexpected(fmt::format("resolve {}: {}", host, reason));
    }
    ResolvedEndpoints endpoints;
    for (auto const* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        tcp::endpoint endpoint;
        // Keeps the copy below within the endpoint's own storage.
        if (entry->ai_addrlen > endpoint.capacity())
            continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        // The copied bytes carry family and port too, so the endpoint becomes IPv4 or IPv6 by
        // itself.
        endpoint.resize(entry->ai_addrlen);
        // A name listed twice (hosts file and DNS, or one address under several protocols) counts once.
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end())
            endpoints.push_back(endpoint);
    }
    freeaddrinfo(found);
    return endpoints;
}

class SystemResolver final : public Resolver {
public:
    explicit SystemResolver(async::Executor lookup_executor)
        : lookup_executor_(std::move(lookup_executor))
    {
    }

    boost::asio::awaitable<std::expected<ResolvedEndpoints, std::string>> resolve(
        std::string host, std::uint16_t port) const override
    {
        // The work holds its own copy of the host, as the coroutine still needs `host` for the
        // error text.
        auto work = [host, port] { return lookup(host, port); };
        auto looked_up = co_await async::spawn_blocking(lookup_executor_, std::move(work));
        // This outer check is about the task having run; a getaddrinfo failure sits inside the
        // result and is returned below.
        if (!looked_up)
            co_return std::unexpected(fmt::format("resolve {}: the lookup did not finish", host));
        co_return std::move(*looked_up);
    }

private:
    async::Executor lookup_executor_;
};

}

std::shared_ptr<Resolver const> make_system_resolver(async::Executor lookup_executor)
{
    return std::make_shared<SystemResolver>(std::move(lookup_executor));
}

}
