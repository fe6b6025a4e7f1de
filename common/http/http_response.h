// The answer to one HttpRequest, after any redirects the request allowed were followed.
#pragma once

#include "common/http/http_header.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common::http {

struct HttpResponse {
    int status = 0;
    // In the order received, repeated names kept; interim (1xx) responses and trailers are not.
    std::vector<HttpHeader> headers {};
    // The body bytes; empty when the request streamed them to its body sink.
    std::string body {};
    // The address that gave this answer: the request's own, or the last redirect target.
    std::string final_url {};
    std::uint32_t redirect_count = 0;

    // The value of the first header called `name` (any letter case), or none.
    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

}
