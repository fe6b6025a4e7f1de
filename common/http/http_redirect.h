// The rules by which the client follows a redirect: which statuses it follows, what becomes of
// the method and body, which targets it refuses, and which headers stay behind when the chain
// leaves the origin. The client follows redirects itself, one request per hop, rather than
// letting libcurl do it, so that these rules hold for every header the caller marks as a
// credential and for every hop.
#pragma once

#include "common/http/http_header.h"
#include "common/http/http_url.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common::http {

// What one hop of a redirect chain sends; the body itself stays in the HttpRequest.
struct RedirectHop {
    std::string method {};
    HttpUrl url {};
    std::vector<HttpHeader> headers {};
    bool sends_body = false;
};

// 301, 302, 303, 307 and 308: the statuses whose Location is followed.
bool is_followed_redirect_status(int status);

// The next hop after `current` was answered with `status` and a Location that resolves to
// `target`, or the reason the redirect is refused. A 303 continues with GET (HEAD stays HEAD),
// a 301 or 302 turns POST into GET, as clients have always done; 307 and 308 repeat the method
// and body. A dropped body takes its Content-* headers with it. Leaving the origin drops the
// credential headers: the standard ones and `extra_credential_headers`.
std::expected<RedirectHop, std::string> next_redirect_hop(RedirectHop const& current, int status, HttpUrl const& target,
    std::span<std::string const> extra_credential_headers);

}
