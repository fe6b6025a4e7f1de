// The one-time initialisation of the running application, called once on the UI thread when the
// loop is ready and the configured windows exist. Each step logs its own failure and the next one
// runs; only a failure of an essential step would stop the program.
//
// Steps that belong to subsystems not in this build yet (network policy, keychain allow-list,
// orphaned llama server, tray icon, upload queue and journal, meeting detector) are wired in by
// those subsystems; this build runs the deep-link registration and titles the main window.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

struct SetupContext {
    platform::shell::Shell& shell;
    common::async::Runtime& runtime;
    std::string identifier;
    std::string product_name;
    std::vector<std::string> deep_link_schemes;
    // The program that deep-link launches start (this executable).
    std::filesystem::path executable;
};

std::expected<void, std::string> setup_app(const SetupContext& context);

}
