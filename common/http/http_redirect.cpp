/*
 * Builds each hop of a redirect chain from the one before it, holding no state between calls. The
 * status is to be tested with is_followed_redirect_status first, since next_redirect_hop does not
 * check it and would treat an unlisted one like 307. Header removals carry through the chain only
 * when each returned hop is passed back as `current`.
 */
#include "common/http/http_redirect.h"

#include <algorithm>
#include <array>

namespace zarn::common::http {

namespace {

constexpr std::array<std::string_view, 5> standard_credential_headers {
    "Authorization",
    "Cookie",
    "Cookie2",
    "Proxy-Authorization",
    "WWW-Authenticate",
};

// Headers that describe a body; meaningless, and misleading, once the body is gone.
constexpr std::array<std::string_view, 5> body_headers {
    "Content-Type",
    "Content-Length",
    "Content-Encoding",
    "Content-Language",
    "Content-Location",
};

bool is_listed(std::string_view name, std::span<std::string_view const> names)
{
    return std::ranges::any_of(names, [&](std::string_view listed) { return header_name_equals(name, listed); });
}

// The caller's names only add to the standard list; an empty span still leaves that list in force.
bool is_credential_header(std::string_view name, std::span<std::string const> extra)
{
    return is_listed(name, standard_credential_headers)
        || std::ranges::any_of(extra, [&](std::string const& listed) { return header_name_equals(name, listed); });
}

}

bool is_followed_redirect_status(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<RedirectHop, std::string> next_redirect_hop(RedirectHop const& current, int status, HttpUrl const& target,
    std::span<std::string const> extra_credential_headers)
{
    // Tested before anything is copied; a move from http up to https passes.
    if (current.url.scheme == "https" && target.scheme == "http")
        return std::unexpected("redirect from https to http refused");

    RedirectHop next {
        .method = current.method, .url = target, .headers = current.headers, .sends_body = current.sends_body
    };
    // A 302 answer to PUT keeps PUT and its body, while a 303 turns it into GET. A 303 to a GET
    // also counts, so its body is dropped too.
    bool const becomes_get
        = (status == 303 && current.method != "HEAD") || ((status == 301 || status == 302) && current.method == "POST");
    if (becomes_get) {
        next.method = "GET";
        next.sends_body = false;
        std::erase_if(next.headers, [](HttpHeader const& header) { return is_listed(header.name, body_headers); });
    }
    // Compared with the previous hop, not the first: going from A to B and back to A does not
    // restore what was removed at B.
    if (!is_same_origin(current.url, target)) {
        std::erase_if(next.headers,
            [&](HttpHeader const& header) { return is_credential_header(header.name, extra_credential_headers); });
    }
    return next;
}

}
