/*
 * Runs the system resolver on a runtime's blocking executor and waits for each lookup from the
 * test thread. It checks that numeric hosts come back as themselves and that localhost yields
 * loopback addresses without duplicates.
 */
#include "common/http/resolver.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zarn::common::http {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

class SystemResolverTest : public testing::Test {
protected:
    // There are two layers of failure: the outer one means the task gave no result, the inner one
    // is the resolver's own error. The outer is recorded as a test failure and folded into the
    // inner, so tests handle one.
    std::expected<ResolvedEndpoints, std::string> resolve(std::string host, std::uint16_t port)
    {
        auto resolved = async::block_on(runtime, resolver->resolve(std::move(host), port));
        EXPECT_TRUE(resolved);
        return resolved.value_or(std::unexpected(std::string("the task did not finish")));
    }

    // Must stay above resolver, which is built from its blocking executor and is destroyed first.
    async::Runtime runtime;
    std::shared_ptr<Resolver const> resolver = make_system_resolver(runtime.blocking_executor());
};

TEST_F(SystemResolverTest, NumericHostsGiveThemselvesWithThePort)
{
    EXPECT_EQ(resolve("127.0.0.1", 8443), (ResolvedEndpoints { tcp::endpoint(make_address("127.0.0.1"), 8443) }));
    EXPECT_EQ(resolve("::1", 443), (ResolvedEndpoints { tcp::endpoint(make_address("::1"), 443) }));
}

// localhost comes from the hosts file, often listed there more than once and for both families.
TEST_F(SystemResolverTest, LocalhostGivesEachLoopbackAddressOnce)
{
    auto resolved = resolve("localhost", 9);
    ASSERT_TRUE(resolved) << resolved.error();
    ASSERT_FALSE(resolved->empty());
    for (auto const& endpoint : *resolved) {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
        EXPECT_EQ(endpoint.port(), 9);
        EXPECT_EQ(std::count(resolved->begin(), resolved->end(), endpoint), 1);
    }
}

}
}
