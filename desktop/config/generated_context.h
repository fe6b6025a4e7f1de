// The compiled-in record the program hands the application shell at start-up: the application
// configuration, the identity the application reports, the default window icon, the embedded web
// interface and the command permission tables. It reads no file and no environment variable.
//
// Start-up builds it once, on a thread of its own with an 8 MiB stack, before the shell exists;
// from then on it is read-only and any thread may read it.
#pragma once

#include <expected>
#include <string>

#include "desktop/assets/embedded_assets.h"
#include "desktop/config/app_config.h"
#include "desktop/config/command_permissions.h"
#include "desktop/config/semantic_version.h"
#include "desktop/config/window_icon.h"

namespace zarn::desktop::config {

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct GeneratedContext {
    AppConfig config;
    PackageIdentity package;
    WindowIcon default_window_icon;
    EmbeddedAssets assets;
    CommandPermissions permissions;
};

// Builds the record from the constants of this build. Fails only when a constant does not parse.
std::expected<GeneratedContext, std::string> build_generated_context();

// The same on a new thread with an 8,388,608-byte stack, waiting for it. Errors: "unable to
// create thread with 8MiB stack" when the thread cannot be started, else build_generated_context's
// error. The caller ends the process (exit code 101) on either.
std::expected<GeneratedContext, std::string> build_generated_context_on_large_stack();

}
