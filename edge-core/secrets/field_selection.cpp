/*
 * Checks the field against the alias's own list before a provider is chosen, so an unlisted name
 * ends here with an error.
 */
#include "edge-core/secrets/field_selection.h"

#include <algorithm>

namespace zarn::edge::secrets {

boost::asio::awaitable<SecretFieldValue> select_secret_field(
    SecretProviders providers, WsHandlerContext context, SecretAlias alias, std::string field)
{
    if (std::ranges::find(alias.fields, field) == alias.fields.end())
        co_return std::unexpected(std::string(secret_field_not_selected));
    // Any provider kind other than Native goes to one_password.
    SecretFieldSource& source = alias.provider == SecretProvider::Native ? providers.native : providers.one_password;
    auto value = co_await source.read_field(std::move(context), std::move(alias), std::move(field));
    co_return value;
}

}
