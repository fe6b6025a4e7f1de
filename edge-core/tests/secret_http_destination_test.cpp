/*
 * Checks how resolve_secret_destination turns a URL into the endpoints a secret may be sent to.
 * The fixture parses the URL text, runs the coroutine to its end on a runtime and hands back the
 * endpoints or the refusal text. Names are answered from a fake resolver that a test fills before
 * it resolves, and the resolver's record of questions shows when it was asked. Refusals are
 * compared with the named error texts, so a destination refused for the wrong reason fails the
 * test too.
 */
#include "edge-core/secrets/http/secret_destination.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "testing/fake_resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

class SecretDestinationTest : public testing::Test {
protected:
    // Flattens two layers of expected into one. The outer layer says whether block_on saw the task
    // finish, the inner one is the function's own answer, so a caller only has to look at
    // endpoints or text.
    std::expected<common::http::ResolvedEndpoints, std::string> resolve(
        std::string_view url_text, bool allow_private, std::size_t max_addresses = 32)
    {
        // A URL that does not parse marks the test as failed but does not stop it; the call below
        // then runs on an empty Url.
        auto url = common::url::parse_url(url_text);
        EXPECT_TRUE(url) << url_text;
        auto resolved = common::async::block_on(runtime,
            resolve_secret_destination(resolver, url.value_or(common::url::Url {}), allow_private, max_addresses));
        EXPECT_TRUE(resolved);
        return resolved.value_or(std::unexpected(std::string("the task did not finish")));
    }

    common::async::Runtime runtime;
    std::shared_ptr<test::FakeResolver> resolver = std::make_shared<test::FakeResolver>();
};

// These are only judged here: nothing ever connects to them.
TEST_F(SecretDestinationTest, AddressLiteralsAreJudgedWithoutAskingTheResolver)
{
    struct Case {
        std::string url;
        bool is_public;
    };
    std::vector<Case> const cases {
        { "https://127.0.0.1/", false },
        { "https://[::1]/", false },
        { "https://10.1.2.3/", false },
        { "https://169.254.169.254/latest/meta-data", false },
        { "https://100.64.0.1/", false },
        { "https://[fe80::1]/", false },
        { "https://192.0.2.1/", false },
        { "https://198.18.0.1/", false },
        { "https://[::ffff:10.0.0.1]/", false },
        { "https://[64:ff9b::a00:1]/", false },
        // the URL parser's IPv4 number forms are addresses too
        { "https://0x7f.1/", false },
        { "https://2130706433/", false },
        { "https://8.8.8.8/", true },
        { "https://[2606:4700::1111]:8443/", true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.url);
        // Both calls use the same URL, so the flag alone accounts for a different result.
        auto refused = resolve(row.url, false);
        auto allowed = resolve(row.url, true);
        ASSERT_TRUE(allowed) << allowed.error();
        ASSERT_EQ(allowed->size(), 1u);
        if (row.is_public) {
            ASSERT_TRUE(refused) << refused.error();
            // The flag lifts the refusal and does nothing else: a public address gives the same
            // endpoints either way.
            EXPECT_EQ(*refused, *allowed);
        } else {
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), private_destination_refused);
        }
    }
    // Counted over both passes of the 14 rows, so 28 resolutions without one question.
    EXPECT_EQ(resolver->calls(), 0u);
}

TEST_F(SecretDestinationTest, PortIsTheUrlsOrTheHttpsDefault)
{
    auto implicit = resolve("https://8.8.8.8/", false);
    ASSERT_TRUE(implicit) << implicit.error();
    EXPECT_EQ(implicit->at(0), tcp::endpoint(make_address("8.8.8.8"), 443));
    auto explicit_port = resolve("https://[2606:4700::1111]:8443/", false);
    ASSERT_TRUE(explicit_port) << explicit_port.error();
    EXPECT_EQ(explicit_port->at(0), tcp::endpoint(make_address("2606:4700::1111"), 8443));
}

TEST_F(SecretDestinationTest, ANameIsResolvedOnceAndEveryAddressMustBePublic)
{
    resolver->answer("public.test", { "8.8.8.8", "2606:4700::1111" });
    // One public and one private address: the public one comes first, so a check that stopped at
    // the first address would let this set through.
    resolver->answer("mixed.test", { "8.8.8.8", "10.0.0.1" });
    // The second address is IPv4 loopback written as IPv6, which must be unwrapped before it is
    // judged.
    resolver->answer("mapped.test", { "8.8.4.4", "::ffff:127.0.0.1" });
    resolver->answer("loopback.test", { "127.0.0.1", "::1" });

    auto public_only = resolve("https://Public.Test:8443/a", false);
    ASSERT_TRUE(public_only) << public_only.error();
    // The endpoints keep the order of the resolver's answer, and the URL's port is put on each of
    // them.
    EXPECT_EQ(*public_only,
        (common::http::ResolvedEndpoints {
            tcp::endpoint(make_address("8.8.8.8"), 8443), tcp::endpoint(make_address("2606:4700::1111"), 8443) }));

    for (auto const* url : { "https://mixed.test/", "https://mapped.test/", "https://loopback.test/" }) {
        SCOPED_TRACE(url);
        auto refused = resolve(url, false);
        // The whole set is refused; the public address is not picked out of it.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), private_destination_refused);
    }
    // The same name is refused above and accepted here, and each resolution asks the resolver
    // anew, hence its two places in the list below.
    auto allowed = resolve("https://loopback.test/", true);
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(allowed->size(), 2u);
    // The name as the URL parser wrote it (lower case), once per resolution.
    EXPECT_EQ(resolver->asked(),
        (std::vector<std::string> { "public.test", "mixed.test", "mapped.test", "loopback.test", "loopback.test" }));
}

TEST_F(SecretDestinationTest, AddressSetMustHoldOneToMaxAddresses)
{
    // Loopback addresses resolved with allow_private set: the number of addresses is then the one
    // thing left to decide the result.
    std::vector<std::string> thirty_two;
    for (int index = 1; index <= 32; ++index)
        thirty_two.push_back(fmt::format("127.0.0.{}", index));
    auto thirty_three = thirty_two;
    thirty_three.push_back("127.0.0.33");
    // A name that resolves to an empty list is known to the resolver, so it fails with the address
    // set text and not as unresolvable.
    resolver->answer("none.test", {});
    resolver->answer("full.test", thirty_two);
    resolver->answer("over.test", thirty_three);

    auto full = resolve("https://full.test/", true);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->size(), 32u);
    for (auto const* url : { "https://none.test/", "https://over.test/" }) {
        SCOPED_TRACE(url);
        auto refused = resolve(url, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), no_usable_address_set);
    }
    // The limit is the argument and not a fixed 32: the set that passed above is one too many for
    // 31.
    auto smaller_limit = resolve("https://full.test/", true, 31);
    ASSERT_FALSE(smaller_limit);
    EXPECT_EQ(smaller_limit.error(), no_usable_address_set);
}

TEST_F(SecretDestinationTest, UnresolvableOrHostlessDestinationsFailWithTheirTexts)
{
    // No answer was given to the resolver for this name. Private addresses are allowed here and
    // below, so that refusal cannot hide the expected one.
    auto unknown = resolve("https://unknown.test/", true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), unresolvable_destination);

    // The caller's URL rule admits https only; these reach the checks of this layer all the same.
    auto no_port = resolve("wss://8.8.8.8/", true);
    ASSERT_FALSE(no_port);
    EXPECT_EQ(no_port.error(), missing_destination_port);
    // This URL parses but has no host part, so the host check is the one that answers.
    auto no_host = resolve("mailto:someone", true);
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error(), missing_destination_host);
}

}
}
