// The request an authenticated HTTP use sends, built from a use the policy already allowed and the
// secret values already read: the credential header first, then the caller's headers in ascending
// byte order of their names, then the body as given (no content type added).
//
// The credential:
//   bearer  "authorization: Bearer {token}"
//   header  "{grant's header name}: {value}", the value unchanged
//   basic   "authorization: Basic {base64(user ":" password)}"; a user holding ":" is refused,
//           since the server would split it there ("Basic authentication username contains a
//           separator"). With one field for both, pass the same value twice.
// A credential value must be a valid HTTP field value (no byte below 0x20 but tab, no 0x7F):
// otherwise "secret cannot be used as an HTTP authentication value". The method must be an HTTP
// token ("invalid HTTP method"); a caller header that cannot be written as a header line fails
// as the transport would ("authenticated HTTP transport failed"), before anything connects.
//
// Every text that held a secret (the credential, the request's bytes) is a SecretText, wiped when
// it goes; none of it is ever logged, and no error text carries it.
//
// Pure functions; any thread.
#pragma once

#include "common/url/url.h"
#include "platform/credentials/secret_text.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

using platform::credentials::SecretText;

inline constexpr std::string_view basic_username_has_separator = "Basic authentication username contains a separator";
inline constexpr std::string_view unusable_authentication_value
    = "secret cannot be used as an HTTP authentication value";
inline constexpr std::string_view invalid_http_method = "invalid HTTP method";
inline constexpr std::string_view transport_failed = "authenticated HTTP transport failed";

struct CredentialHeader {
    std::string name;
    SecretText value;
};

std::expected<CredentialHeader, std::string> bearer_credential(SecretText const& token);
std::expected<CredentialHeader, std::string> header_credential(std::string name, SecretText const& value);
std::expected<CredentialHeader, std::string> basic_credential(SecretText const& user, SecretText const& password);

// One request, written out as it goes on the wire.
struct SecretHttpRequest {
    bool is_head = false;
    SecretText message;
};

// Caller headers: name to value, in ascending byte order of the names as the caller wrote them.
using CallerHeaders = std::map<std::string, std::string>;

std::expected<SecretHttpRequest, std::string> build_secret_http_request(std::string_view method,
    common::url::Url const& url, CredentialHeader const& credential, CallerHeaders const& headers,
    std::optional<std::string> const& body);
// The same without a credential when `credential` is null: the destination check that a protected
// browser runs before it opens a page (a HEAD that carries no secret).
std::expected<SecretHttpRequest, std::string> build_secret_http_request(std::string_view method,
    common::url::Url const& url, CredentialHeader const* credential, CallerHeaders const& headers,
    std::optional<std::string> const& body);

}
