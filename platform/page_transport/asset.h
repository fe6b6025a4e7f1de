// What the shell asks of the application when a page requests one of the application's own
// addresses (the embedded web interface), and how the application answers. The shell serves the
// answer as it is; it adds no headers of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::platform::shell {

struct AssetResponse {
    int status = 200;
    // Header names and values in the order they are sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Called with the request's path and query as the page asked for them ("/index.html",
// "/assets/app.js?v=1"); may be called from the UI thread for every page request, so it must be
// cheap (no decompression per request).
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

// Decides whether the window labelled `window_label` may call the shell command `command`
// ("plugin:dialog|open"). The program's own commands never reach it.
using CommandAccessCheck = std::function<bool(std::string_view command, std::string_view window_label)>;

}
