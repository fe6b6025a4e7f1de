/*
 * Answers lookups from a table filled beforehand and notes each name asked. Only the list of names
 * is locked; the table is read without a lock, which is why it must be complete before lookups
 * begin.
 */
#include "testing/fake_resolver.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace zarn::test {

void FakeResolver::answer(std::string name, std::vector<std::string> addresses)
{
    answers_.insert_or_assign(std::move(name), std::move(addresses));
}

boost::asio::awaitable<std::expected<common::http::ResolvedEndpoints, std::string>> FakeResolver::resolve(
    std::string host, std::uint16_t port) const
{
    {
        std::lock_guard lock(mutex_);
        // Noted before the lookup, so names that fail are counted too.
        asked_.push_back(host);
    }
    auto found = answers_.find(host);
    if (found == answers_.end())
        co_return std::unexpected(fmt::format("resolve {}: unknown name", host));
    common::http::ResolvedEndpoints endpoints;
    for (auto const& text : found->second) {
        boost::system::error_code error;
        // Addresses are parsed here, not in answer(), so a malformed one fails the whole lookup,
        // even after valid ones.
        auto address = boost::asio::ip::make_address(text, error);
        if (error)
            co_return std::unexpected(fmt::format("resolve {}: '{}' is not an address", host, text));
        endpoints.emplace_back(address, port);
    }
    co_return endpoints;
}

std::size_t FakeResolver::calls() const
{
    std::lock_guard lock(mutex_);
    return asked_.size();
}

std::vector<std::string> FakeResolver::asked() const
{
    std::lock_guard lock(mutex_);
    return asked_;
}

}
