// bare_webkit_window: the peer of start_page_bench. The least a WebKitGTK 4.1 program does to show
// the program's main page as the program shows it: one window, the web process sandboxed, a
// persistent website data folder (the page keeps its settings in local storage), the page served
// from memory over the same "app" scheme with the same bytes and headers, and an "ipc" scheme that
// is registered as the program's is, so that the page's first call reaches this process.
//
//   bare_webkit_window RESPONSES_FOLDER DATA_FOLDER
//
// RESPONSES_FOLDER holds `manifest` (one response a line: the path, the body's file name in the
// folder, then each header as "Name: Value", tab-separated) and the body files; start_page_bench
// writes it from the program's own asset server. The window opens app://localhost/index.html.
//
// It reports on standard error, with the words the program's shell logs at the same moments:
// "window main finished loading" when the page's load finishes, and "window main calls NAME" when
// a call arrives. Every call is answered 200 with a JSON null. It ends on SIGTERM or SIGINT.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view origin = "app://localhost";

struct Response {
    GBytes* body = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
};

std::map<std::string, Response, std::less<>> responses;

std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool load_responses(std::string const& folder)
{
    std::istringstream manifest(read_file(folder + "/manifest"));
    std::string line;
    while (std::getline(manifest, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (auto tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
            fields.push_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        fields.push_back(line.substr(start));
        if (fields.size() < 2)
            continue;
        Response response;
        std::string const body = read_file(folder + "/" + fields[1]);
        response.body = g_bytes_new(body.data(), body.size());
        for (std::size_t i = 2; i < fields.size(); ++i) {
            auto const colon = fields[i].find(": ");
            if (colon != std::string::npos)
                response.headers.emplace_back(fields[i].substr(0, colon), fields[i].substr(colon + 2));
        }
        responses.emplace(fields[0], std::move(response));
    }
    return !responses.empty();
}

void finish(WebKitURISchemeRequest* request, int status,
    std::vector<std::pair<std::string, std::string>> const& headers, GBytes* body)
{
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response
        = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : headers) {
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer)
{
    std::string_view path = webkit_uri_scheme_request_get_uri(request);
    if (path.starts_with(origin))
        path.remove_prefix(origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    auto const found = responses.find(path);
    if (found == responses.end()) {
        GBytes* empty = g_bytes_new(nullptr, 0);
        finish(request, 404, {}, empty);
        g_bytes_unref(empty);
        return;
    }
    finish(request, 200, found->second.headers, found->second.body);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer)
{
    std::string_view const method = webkit_uri_scheme_request_get_http_method(request) != nullptr
        ? std::string_view(webkit_uri_scheme_request_get_http_method(request))
        : std::string_view("GET");
    if (method == "OPTIONS") {
        GBytes* empty = g_bytes_new(nullptr, 0);
        finish(request, 204,
            { { "Access-Control-Allow-Origin", std::string(origin) }, { "Access-Control-Allow-Methods", "POST" },
                { "Access-Control-Allow-Headers", "Content-Type" } },
            empty);
        g_bytes_unref(empty);
        return;
    }
    std::string_view command = webkit_uri_scheme_request_get_uri(request);
    command = command.substr(command.find("localhost/") + 10);
    char* decoded = g_uri_unescape_string(std::string(command.substr(0, command.find_first_of("?#"))).c_str(), nullptr);
    std::fprintf(stderr, "window main calls %s\n", decoded != nullptr ? decoded : "");
    std::fflush(stderr);
    g_free(decoded);
    static constexpr std::string_view null = "null";
    GBytes* body = g_bytes_new_static(null.data(), null.size());
    finish(request, 200,
        { { "Content-Type", "application/json" }, { "Access-Control-Allow-Origin", std::string(origin) } }, body);
    g_bytes_unref(body);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event == WEBKIT_LOAD_FINISHED) {
        std::fprintf(stderr, "window main finished loading\n");
        std::fflush(stderr);
    }
}

gboolean on_quit_signal(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_webkit_window RESPONSES_FOLDER DATA_FOLDER\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    if (!load_responses(argv[1])) {
        std::fprintf(stderr, "bare_webkit_window: no responses in %s\n", argv[1]);
        return 1;
    }
    g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);

    std::string const data = argv[2];
    std::string const cache = data + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "app", on_app_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 820);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "app://localhost/index.html");

    gtk_main();
    gtk_widget_destroy(window);
    g_object_unref(context);
    g_object_unref(manager);
    return 0;
}
