// Why an HTTP request failed. The text names the failed step and the origin concerned
// ("connect to https://api.example.org:443: ...") and never carries a header value, the
// address's path, query or user information, since those may hold secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::http {

enum class HttpErrorKind {
    Connect, // name resolution or TCP connection
    Timeout, // connect, total or stall time-out
    Tls,     // handshake or certificate verification
    TooManyRedirects,
    RefusedRedirect, // a redirect the client's rules or the caller's check refused
    RefusedPeer,     // the caller's check of the connected peer refused it
    BodyTooLarge,
    Cancelled,      // by the caller, or by the body sink
    InvalidRequest, // found before anything was sent
    Other,          // among others: libcurl cannot be loaded ("load libcurl: …")
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string text {};
    // The status of the response whose body was being received when the request failed; none
    // when it failed before a final response's head had arrived.
    std::optional<int> status {};
};

std::string_view http_error_kind_name(HttpErrorKind kind);

}
