// The two custom schemes of the GTK shell: "app" serves the application's pages, "ipc" carries
// calls. See shell_gtk.h for who may call.
#include <libsoup/soup.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/logging/logging.h"
#include "platform/shell/shell_gtk_impl.h"

namespace zarn::platform::shell {

namespace {

auto& log = common::logging::logger("zarn_platform::shell");

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one complete answer for either scheme. The body goes into a memory stream with its exact
// byte length, so an empty body or one with zero bytes in it is delivered as it is.
void finish(WebKitURISchemeRequest* request, int status, Headers const& headers, std::string const& body)
{
    // g_bytes_new copies the body, so the caller's string may go away before WebKit has read the
    // stream.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The stream keeps its own reference to the bytes; this drops ours.
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : headers) {
        // Appending rather than replacing keeps repeated headers, such as two Set-Cookie lines,
        // apart.
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
        // WebKit takes the MIME type from the response's own setter, so the header is mirrored
        // there. Header names ignore case: "content-type" from an asset answer matches too.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Turns a plain message into JSON text, because the body of a call's reply is declared as
// application/json.
std::string json_string(std::string_view text)
{
    std::string out;
    common::json::append_string(out, text);
    return out;
}

// Answers a call. The page's own origin may read every answer; a refused caller may read its
// refusal too, so that it sees why instead of an opaque network error.
void finish_call(WebKitURISchemeRequest* request, InvokeReply const& reply, std::string_view allowed_origin)
{
    finish(request, reply.status,
        { { "Content-Type", "application/json" }, { "Access-Control-Allow-Origin", std::string(allowed_origin) } },
        reply.body_json);
}

// The wildcard origin is needed because a refused caller's origin may be anything or absent. The
// reply holds just the reason; the address goes to the log.
void refuse(WebKitURISchemeRequest* request, std::string_view why)
{
    ZARN_LOG_WARN(log, "refused {}: {}", webkit_uri_scheme_request_get_uri(request), why);
    finish_call(request, InvokeReply { .status = 403, .body_json = json_string(why) }, "*");
}

// Gives an empty view both for a missing header block and for a missing header, so a request
// without Origin fails the comparison in serve_ipc(). The view points into the headers' storage
// and must not outlive the request.
std::string_view header(SoupMessageHeaders* headers, char const* name)
{
    if (headers == nullptr)
        return {};
    char const* value = soup_message_headers_get_one(headers, name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

bool is_app_address(char const* uri)
{
    if (uri == nullptr)
        return false;
    std::string_view const text(uri);
    return text == app_origin || text.starts_with(std::string(app_origin) + "/")
        || text.starts_with(std::string(app_origin) + "?") || text.starts_with(std::string(app_origin) + "#");
}

// Collects the whole body. A request without one counts as an empty body, not as an error; a
// failed read discards what was read so far.
std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request)
{
    auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream)
        return body;
    // WebKit hands the body over from memory: reading it does not wait for I/O.
    char buffer[16 * 1024];
    // A read may return less than the buffer holds, so only 0 marks the end. With full reads,
    // 40000 bytes arrive as 16384, 16384 and 7232, and a fourth read returns 0.
    for (;;) {
        GErrorPtr error;
        gssize const got = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, error.out());
        if (got < 0)
            return std::unexpected(std::string("read the request body: ") + error.message());
        if (got == 0)
            return body;
        body.append(buffer, static_cast<std::size_t>(got));
    }
}

// WebKit's C callback gets the Impl back through the data pointer that register_schemes() passed.
void on_app_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<ShellGtk::Impl*>(data)->serve_app(request);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data)
{
    static_cast<ShellGtk::Impl*>(data)->serve_ipc(request);
}

}

// The context must be set before this runs. No destroy notifier is given because the context does
// not own the Impl, which therefore has to outlive the requests served here.
void ShellGtk::Impl::register_schemes()
{
    webkit_web_context_register_uri_scheme(context.get(), "app", on_app_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context.get(), "ipc", on_ipc_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
}

void ShellGtk::Impl::serve_app(WebKitURISchemeRequest* request)
{
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    if (find(webkit_uri_scheme_request_get_web_view(request)) == nullptr) {
        finish(request, 403, { { "Content-Type", "text/plain" } }, "forbidden");
        return;
    }
    if (!is_app_address(uri)) {
        finish(request, 404, { { "Content-Type", "text/plain" } }, "not found");
        return;
    }
    // The path and query as the page asked for them; the fragment never reaches a server.
    std::string path(std::string_view(uri).substr(app_origin.size()));
    if (auto fragment = path.find('#'); fragment != std::string::npos)
        path.erase(fragment);
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    AssetResponse answer
        = hooks.assets ? hooks.assets(path) : AssetResponse { .status = 404, .headers = {}, .body = {} };
    finish(request, answer.status, answer.headers, answer.body);
}

// The caller is checked before anything else is read from the request. Answers after those checks
// can therefore name the app origin as the one allowed to read them.
void ShellGtk::Impl::serve_ipc(WebKitURISchemeRequest* request)
{
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    GtkShellWindow* window = find(view);
    if (window == nullptr) {
        refuse(request, "the request does not come from a window of this application");
        return;
    }
    if (!is_app_address(webkit_web_view_get_uri(view))) {
        refuse(request, "the window does not show a page of this application");
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (header(headers, "Origin") != app_origin) {
        refuse(request, "the request does not come from a page of this application");
        return;
    }

    std::string_view const method = webkit_uri_scheme_request_get_http_method(request) != nullptr
        ? std::string_view(webkit_uri_scheme_request_get_http_method(request))
        : std::string_view("GET");
    // A page of the app scheme calls across origins, so WebKit may ask with OPTIONS before a POST
    // with a JSON body. Without these headers it would not send the POST.
    if (method == "OPTIONS") {
        finish(request, 204,
            { { "Access-Control-Allow-Origin", std::string(app_origin) }, { "Access-Control-Allow-Methods", "POST" },
                { "Access-Control-Allow-Headers", "Content-Type" } },
            {});
        return;
    }
    if (method != "POST") {
        finish_call(
            request, InvokeReply { .status = 405, .body_json = json_string("calls are POST requests") }, app_origin);
        return;
    }

    std::string_view const uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(ipc_prefix)) {
        finish_call(request, command_not_found_reply(uri), app_origin);
        return;
    }
    std::string_view encoded = uri.substr(ipc_prefix.size());
    // With neither '?' nor '#' the search gives npos, and substr keeps the whole text.
    // "save%20all?x=1" is cut to "save%20all" and decoded to "save all".
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    // The result is null for a malformed escape and for an escaped zero byte. Both are answered
    // like an empty name, with the still encoded text in the reply.
    GCharPtr decoded(g_uri_unescape_string(std::string(encoded).c_str(), nullptr));
    if (!decoded || *decoded.get() == '\0') {
        finish_call(request, command_not_found_reply(encoded), app_origin);
        return;
    }
    std::string command(decoded.get());
    // The name only: arguments and replies are never logged.
    ZARN_LOG_DEBUG(log, "window {} calls {}", window->options.label, command);

    auto body = read_body(request);
    if (!body) {
        finish_call(request, InvokeReply { .status = 400, .body_json = json_string(body.error()) }, app_origin);
        return;
    }
    // The command is still needed here, so it is moved only in the invoke() call below.
    auto arguments = read_invoke_body(command, header(headers, "Content-Type"), *body);
    if (!arguments) {
        finish_call(request, InvokeReply { .status = 400, .body_json = json_string(arguments.error()) }, app_origin);
        return;
    }

    // The reply may come later, from another thread's settlement: keep the request until then.
    auto held = GObjectPtr<WebKitURISchemeRequest>::share(request);
    // The callback captures the request alone, neither window nor Impl, so a reply that comes
    // after the window has closed touches neither of them.
    transport->invoke(window->options.label, std::move(command), std::move(*arguments),
        [held](InvokeReply reply) { finish_call(held.get(), reply, app_origin); });
}

}
