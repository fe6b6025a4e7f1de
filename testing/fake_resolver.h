// A name resolver that answers from a table, so that tests can give made-up names ("api.test")
// any addresses (loopback ones, or unroutable ones that are never connected to) without the
// system's resolver knowing them. It records every question it was asked.
//
//     auto resolver = std::make_shared<zarn::test::FakeResolver>();
//     resolver->answer("api.test", { "127.0.0.1" });
//     ... hand `resolver` to the code under test ...
//     EXPECT_EQ(resolver->calls(), 1u);
//
// A name without an answer fails with "resolve {name}: unknown name".
//
// Threads: answer() before the resolver is used; resolve(), calls() and asked() from any thread.
#pragma once

#include "common/http/resolver.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::test {

class FakeResolver final : public common::http::Resolver {
public:
    // The addresses (numeric, IPv6 without brackets) that `name` resolves to, in this order.
    void answer(std::string name, std::vector<std::string> addresses);

    boost::asio::awaitable<std::expected<common::http::ResolvedEndpoints, std::string>> resolve(
        std::string host, std::uint16_t port) const override;

    std::size_t calls() const;
    // The names asked, in order.
    std::vector<std::string> asked() const;

private:
    std::map<std::string, std::vector<std::string>> answers_;
    mutable std::mutex mutex_; // guards asked_
    mutable std::vector<std::string> asked_;
};

}
