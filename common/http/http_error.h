// Why an HTTP request failed. The text names the failed step and the origin concerned
// ("connect to https://api.example.org:443: ...") and never carries a header value, the
// address's path, query or user information, since those may hold secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::http {

enum class HttpErrorKind {
    connect,            // name resolution or TCP connection
    timeout,            // connect, total or stall time-out
    tls,                // handshake or certificate verification
    too_many_redirects,
    refused_redirect,   // a redirect the client's rules or the caller's check refused
    refused_peer,       // the caller's check of the connected peer refused it
    body_too_large,
    cancelled,          // by the caller, or by the body sink
    invalid_request,    // found before anything was sent
    other,
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::other;
    std::string text {};
    // The status of the response whose body was being received when the request failed; none
    // when it failed before a final response's head had arrived.
    std::optional<int> status {};
};

std::string_view http_error_kind_name(HttpErrorKind kind);

}
