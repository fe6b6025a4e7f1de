/*
 * Turns the page's JSON request into a client call and the client's answer back into JSON, once
 * with a text body and once with a Base64 body. Both commands read the request through the same
 * helper, then move its parts into the client call, so the record is spent afterwards. The header
 * reader is shared with other commands of the bridge.
 */
#include "desktop/brand/brand_http.h"

#include "common/json/object_reader.h"
#include "common/text/base64.h"
#include "desktop/dispatcher/command_args.h"

namespace zarn::desktop {

using common::json::Value;

std::expected<BrandHeaders, std::string> read_brand_headers(Value const& value)
{
    auto members = common::json::read_map(value);
    if (!members)
        return std::unexpected(std::move(members).error());
    BrandHeaders headers;
    // The first member that is not a string rejects the whole object, so a request does not go out
    // with some of its headers missing.
    for (auto const& [name, member] : **members) {
        auto text = common::json::read_as<std::string>(member);
        if (!text)
            return std::unexpected(std::move(text).error());
        headers.emplace_back(name, std::move(*text));
    }
    return headers;
}

std::expected<BrandHttpRequest, std::string> read_brand_http_request(Value const& value)
{
    auto reader = common::json::ObjectReader::create(value, "struct BrandHttpRequest");
    if (!reader)
        return std::unexpected(std::move(reader).error());
    // Fields are read in a fixed order and the first failure is returned: when both method and url
    // are missing, the error names method.
    auto method = reader->required<std::string>("method");
    if (!method)
        return std::unexpected(std::move(method).error());
    auto url = reader->required<std::string>("url");
    if (!url)
        return std::unexpected(std::move(url).error());
    BrandHttpRequest request {
        .method = std::move(*method), .url = std::move(*url), .headers = {}, .body = std::nullopt
    };
    // A null headers member is treated like an absent one and leaves the list empty. Any other
    // value must pass read_brand_headers.
    if (auto const* headers = reader->find("headers"); headers != nullptr && !headers->is_null()) {
        auto read = read_brand_headers(*headers);
        if (!read)
            return std::unexpected(std::move(read).error());
        request.headers = std::move(*read);
    }
    auto body = reader->optional<std::string>("body");
    if (!body)
        return std::unexpected(std::move(body).error());
    request.body = std::move(*body);
    return request;
}

namespace {

// Wraps the reader's reason as an argument error for "req", so malformed input is told apart from
// a network failure.
std::expected<BrandHttpRequest, std::string> request_argument(CommandRequest& request)
{
    auto read = read_brand_http_request(request.args.get<Value>("req"));
    if (!read)
        return std::unexpected(argument_error("req", request.command, read.error()));
    return read;
}

// Moves the text out of the request, so it can be called once per request. An empty string is
// still a body: only an absent one becomes monostate.
BrandBody body_of(BrandHttpRequest& request)
{
    if (!request.body)
        return std::monostate {};
    return std::move(*request.body);
}

}

boost::asio::awaitable<CommandResult> brand_http(std::shared_ptr<BrandNetClient> client, CommandRequest request)
{
    auto req = request_argument(request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    // The two commands differ in their time-out as well as in the form of the body, so each picks
    // its own limit.
    auto const timeout = client->limits().timeouts.http;
    auto body = body_of(*req);
    auto answer = co_await client->request_text(
        std::move(req->method), std::move(req->url), std::move(req->headers), std::move(body), timeout);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    Value reply = Value::object();
    // The status is copied without a test, so a 404 reaches the page as a normal reply with its
    // body.
    reply["status"] = answer->status;
    reply["body"] = std::move(answer->body);
    co_return reply;
}

boost::asio::awaitable<CommandResult> brand_http_bytes(std::shared_ptr<BrandNetClient> client, CommandRequest request)
{
    auto req = request_argument(request);
    if (!req)
        co_return std::unexpected(std::move(req).error());
    auto const timeout = client->limits().timeouts.http_bytes;
    auto body = body_of(*req);
    auto answer = co_await client->request_bytes(
        std::move(req->method), std::move(req->url), std::move(req->headers), std::move(body), timeout);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    Value reply = Value::object();
    reply["status"] = answer->status;
    // The key is present even when the answer named no type, with null as its value, so the page
    // can read it without a test for existence.
    reply["content_type"] = answer->content_type ? Value(*answer->content_type) : Value(nullptr);
    reply["body_b64"] = common::text::base64_encode(answer->body);
    co_return reply;
}

}
