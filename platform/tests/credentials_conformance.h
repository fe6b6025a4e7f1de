// What every CredentialStore must do, written once and run on the fake (credentials_store_test.cpp)
// and on the Secret Service store against a private gnome-keyring
// (credentials_secret_service_itest.cpp), so that the fake cannot drift from the real store.
//
// A maker gives the suite a store and a service name that no other test uses:
//   static std::shared_ptr<CredentialStore> make();
//   static std::string unique_service();
// and may have static set_up_suite() and tear_down_suite(), run around the suite.
//
// Included by exactly one test file of each binary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/credentials/credential_store.h"

namespace zarn::platform::credentials::test {

template <typename Maker>
class CredentialsConformance : public testing::Test {
protected:
    // A maker may prepare the process for its store while the suite runs, and undo that after.
    static void SetUpTestSuite()
    {
        if constexpr (requires { Maker::set_up_suite(); })
            Maker::set_up_suite();
    }
    static void TearDownTestSuite()
    {
        if constexpr (requires { Maker::tear_down_suite(); })
            Maker::tear_down_suite();
    }

    std::optional<std::string> read(std::string const& service, std::string const& user)
    {
        auto found = store->get_password(service, user);
        EXPECT_TRUE(found) << found.error();
        if (!found || !*found)
            return std::nullopt;
        return std::string((*found)->view());
    }

    std::shared_ptr<CredentialStore> store = Maker::make();
    std::string service = Maker::unique_service();
};

TYPED_TEST_SUITE_P(CredentialsConformance);

TYPED_TEST_P(CredentialsConformance, SetGetReplaceDeleteRoundTrip)
{
    auto& store = *this->store;
    auto const& service = this->service;
    EXPECT_EQ(this->read(service, "brand_qzx_access"), std::nullopt);

    ASSERT_TRUE(store.set_password(service, "brand_qzx_access", "token-1"));
    EXPECT_EQ(this->read(service, "brand_qzx_access"), "token-1");

    ASSERT_TRUE(store.set_password(service, "brand_qzx_access", "token-2"));
    EXPECT_EQ(this->read(service, "brand_qzx_access"), "token-2");

    ASSERT_TRUE(store.delete_credential(service, "brand_qzx_access"));
    EXPECT_EQ(this->read(service, "brand_qzx_access"), std::nullopt);
    // Deleting what is not there is no error.
    EXPECT_TRUE(store.delete_credential(service, "brand_qzx_access"));
}

TYPED_TEST_P(CredentialsConformance, EntriesAreApartByServiceAndExactUserName)
{
    auto& store = *this->store;
    std::string const other_service = this->service + "-other";
    ASSERT_TRUE(store.set_password(this->service, "tool_secret.gh.token", "a"));
    ASSERT_TRUE(store.set_password(other_service, "tool_secret.gh.token", "b"));
    ASSERT_TRUE(store.set_password(this->service, "tool_secret.gh.Token", "c"));

    EXPECT_EQ(this->read(this->service, "tool_secret.gh.token"), "a");
    EXPECT_EQ(this->read(other_service, "tool_secret.gh.token"), "b");
    EXPECT_EQ(this->read(this->service, "tool_secret.gh.Token"), "c");
    EXPECT_EQ(this->read(this->service, "tool_secret.gh.token "), std::nullopt);

    ASSERT_TRUE(store.delete_credential(other_service, "tool_secret.gh.token"));
    EXPECT_EQ(this->read(this->service, "tool_secret.gh.token"), "a");

    EXPECT_TRUE(store.delete_credential(this->service, "tool_secret.gh.token"));
    EXPECT_TRUE(store.delete_credential(this->service, "tool_secret.gh.Token"));
}

TYPED_TEST_P(CredentialsConformance, ValuesRoundTripByteForByte)
{
    auto& store = *this->store;
    std::string const values[] = {
        "",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
        std::string("before\0after", 12),
        std::string(5000, 'x') + "end",
        " padded \n",
    };
    for (std::string const& value : values) {
        SCOPED_TRACE(testing::Message() << "value of " << value.size() << " bytes");
        ASSERT_TRUE(store.set_password(this->service, "zarn_api_token", value));
        EXPECT_EQ(this->read(this->service, "zarn_api_token"), value);
    }
    EXPECT_TRUE(store.delete_credential(this->service, "zarn_api_token"));
}

REGISTER_TYPED_TEST_SUITE_P(CredentialsConformance, SetGetReplaceDeleteRoundTrip,
    EntriesAreApartByServiceAndExactUserName, ValuesRoundTripByteForByte);

}
