/*
 * Turns secrets into credential headers and writes them, with the caller's headers and body, into
 * one HTTP/1.1 message. The bearer, header and basic builders each assemble a plain string and
 * hand it to credential(), which checks it and moves it into a SecretText.
 * build_secret_http_request checks the method, URL and headers before it writes anything, then
 * returns the finished message as a SecretText as well.
 */
#include "edge-core/secrets/http/secret_http_request.h"

#include "common/http/http_header.h"
#include "common/text/base64.h"

#include <fmt/format.h>

namespace zarn::edge::secrets {

namespace {

using platform::credentials::wipe_string;

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// Takes the bytes of `text` into a SecretText and wipes the original.
SecretText take_secret(std::string& text)
{
    SecretText secret(text);
    wipe_string(text);
    return secret;
}

// Consumes `value`: it is wiped on both paths, directly when refused and by take_secret otherwise,
// so callers need no wipe of their own.
std::expected<CredentialHeader, std::string> credential(std::string name, std::string& value)
{
    if (!common::http::is_valid_header_value(value)) {
        wipe_string(value);
        return failure(unusable_authentication_value);
    }
    return CredentialHeader { .name = std::move(name), .value = take_secret(value) };
}

}

std::expected<CredentialHeader, std::string> bearer_credential(SecretText const& token)
{
    std::string value;
    // A 20-byte token reserves 27 bytes, exactly what the two appends fill, so the string does not
    // move and leave token bytes behind.
    value.reserve(7 + token.view().size());
    value += "Bearer ";
    value.append(token.view());
    return credential("authorization", value);
}

std::expected<CredentialHeader, std::string> header_credential(std::string name, SecretText const& value)
{
    std::string copy(value.view());
    return credential(std::move(name), copy);
}

std::expected<CredentialHeader, std::string> basic_credential(SecretText const& user, SecretText const& password)
{
    if (user.view().find(':') != std::string_view::npos)
        return failure(basic_username_has_separator);
    // Sized up front, so that no copy of the secret is left behind in a buffer a growing string
    // let go of.
    std::string pair;
    pair.reserve(user.view().size() + 1 + password.view().size());
    pair.append(user.view());
    pair += ':';
    pair.append(password.view());
    std::string encoded = common::text::base64_encode(pair);
    wipe_string(pair);
    std::string value;
    // User "a" and password "b" give the pair "a:b", encoded as "YTpi", so the value "Basic YTpi"
    // takes 6 + 4 bytes.
    value.reserve(6 + encoded.size());
    value += "Basic ";
    value += encoded;
    wipe_string(encoded);
    return credential("authorization", value);
}

std::expected<SecretHttpRequest, std::string> build_secret_http_request(std::string_view method,
    common::url::Url const& url, CredentialHeader const& credential, CallerHeaders const& headers,
    std::optional<std::string> const& body)
{
    return build_secret_http_request(method, url, &credential, headers, body);
}

std::expected<SecretHttpRequest, std::string> build_secret_http_request(std::string_view method,
    common::url::Url const& url, CredentialHeader const* credential, CallerHeaders const& headers,
    std::optional<std::string> const& body)
{
    if (!common::http::is_valid_method(method))
        return failure(invalid_http_method);
    // Also guarantees that url.host holds a value where it is dereferenced below.
    if (!url.host || url.has_opaque_path)
        return failure(transport_failed);
    // The builders above check the value but not the name, so the name is checked before it
    // becomes part of a header line.
    if (credential != nullptr && !common::http::is_valid_header_name(credential->name))
        return failure(transport_failed);
    for (auto const& [name, value] : headers) {
        if (!common::http::is_valid_header_name(name) || !common::http::is_valid_header_value(value))
            return failure(transport_failed);
    }

    std::string target = url.path.empty() ? std::string("/") : url.path;
    if (url.query)
        target += "?" + *url.query;
    std::string authority = *url.host;
    if (url.port)
        authority += fmt::format(":{}", *url.port);

    // Sized up front (with room to spare), so that the bytes of the credential are never left in
    // a buffer the string outgrew.
    std::size_t size = method.size() + target.size() + authority.size() + (body ? body->size() : 0) + 128;
    if (credential != nullptr)
        size += credential->name.size() + credential->value.view().size();
    for (auto const& [name, value] : headers)
        size += name.size() + value.size() + 4;
    std::string message;
    // The 128 spare bytes cover the fixed text: 20 for the request and host lines, 4 around the
    // credential, at most 38 for content-length and 2 for the blank line, 64 in all.
    message.reserve(size);
    message += fmt::format("{} {} HTTP/1.1\r\nhost: {}\r\n", method, target, authority);
    if (credential != nullptr) {
        message += credential->name;
        message += ": ";
        message.append(credential->value.view());
        message += "\r\n";
    }
    for (auto const& [name, value] : headers)
        message += fmt::format("{}: {}\r\n", name, value);
    // A body that is present but empty still sends "content-length: 0"; an absent one sends no
    // such line.
    if (body)
        message += fmt::format("content-length: {}\r\n", body->size());
    message += "\r\n";
    if (body)
        message += *body;
    // Method names are case-sensitive, so "head" does not count as HEAD.
    return SecretHttpRequest { .is_head = method == "HEAD", .message = take_secret(message) };
}

}
