// Reading one field of a granted alias from where its values live: the password manager's
// command-line tool for "one_password" entries, the desktop's credential store for "native" ones.
// The providers plug in through `SecretFieldSource`; start-up passes in the real ones, tests a fake.
//
// select_secret_field refuses a field that the alias does not select ("secret field is not
// selected") before any provider is asked; otherwise the provider's value or error text comes
// back unchanged. It holds no lock while the provider runs. Call it only with an alias copy that
// a policy check has just allowed.
#pragma once

#include "edge-core/secrets/secret_alias.h"
#include "edge-core/ws/ws_router.h"
#include "platform/credentials/secret_text.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view secret_field_not_selected = "secret field is not selected";

using SecretFieldValue = std::expected<platform::credentials::SecretText, std::string>;

class SecretFieldSource {
public:
    virtual ~SecretFieldSource() = default;

    // The value of `field` of the entry (its locator and account); the context gives the data
    // folder. The error texts are the provider's own and must carry no secret.
    virtual boost::asio::awaitable<SecretFieldValue> read_field(
        WsHandlerContext context, SecretAlias alias, std::string field)
        = 0;
};

// The providers by kind; both outlive every use.
struct SecretProviders {
    SecretFieldSource& one_password;
    SecretFieldSource& native;
};

boost::asio::awaitable<SecretFieldValue> select_secret_field(
    SecretProviders providers, WsHandlerContext context, SecretAlias alias, std::string field);

}
