// The web interface's two HTTP commands, over the bridge's client (brand_net_client.h):
//   brand_http {req}        -> {"status", "body"}                    (30 s)
//   brand_http_bytes {req}  -> {"status", "content_type", "body_b64"} (300 s)
// `req` is a BrandHttpRequest: "method" and "url" (strings, required), "headers" (an object of
// strings, optional), "body" (a string, null or absent: no body). A malformed `req` is the shell's
// argument error for "req"; every other failure is a "brand_net:" text, unchanged. An error status
// is an answer, not a failure. Answers are not size-capped: the page reads what the cloud sends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/json/json_value.h"
#include "desktop/brand/brand_net_client.h"
#include "desktop/dispatcher/command_request.h"

namespace zarn::desktop {

struct BrandHttpRequest {
    std::string method;
    std::string url;
    BrandHeaders headers;
    std::optional<std::string> body;
};

// The record, or the reader's reason ("missing field `method`", "invalid type: …").
std::expected<BrandHttpRequest, std::string> read_brand_http_request(common::json::Value const& value);
// An object whose members are all strings, in order.
std::expected<BrandHeaders, std::string> read_brand_headers(common::json::Value const& value);

boost::asio::awaitable<CommandResult> brand_http(std::shared_ptr<BrandNetClient> client, CommandRequest request);
boost::asio::awaitable<CommandResult> brand_http_bytes(std::shared_ptr<BrandNetClient> client, CommandRequest request);

}
