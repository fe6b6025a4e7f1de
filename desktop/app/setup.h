// The one-time initialisation of the running application, called once on the UI thread when the
// loop is ready and the configured windows exist. Each step logs its own failure and the next one
// runs; only a failure of an essential step would stop the program.
//
// This build installs the network policy and the keychain allow-list, registers the deep links,
// kills a llama-server left running by an earlier run (edge-core/llama/llama_runtime.h), creates
// the tray icon (the one essential step), titles the main window, loads the
// upload queue and journal, queues on the blocking pool the recordings that an earlier run left
// unfinished (desktop/recording/recording_recovery.h), and starts the meeting detector's threads
// (desktop/detector/meeting_detector.h).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <memory>

#include "common/async/runtime.h"
#include "common/json/json_fwd.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

struct ProgramServices;

struct SetupContext {
    platform::shell::Shell& shell;
    common::async::Runtime& runtime;
    std::string identifier;
    std::string product_name;
    std::vector<std::string> deep_link_schemes;
    // The program that deep-link launches start (this executable).
    std::filesystem::path executable;
    std::shared_ptr<ProgramServices> program;
};

// Builds the network policy from "brand-guard"."allowedHosts" (private destinations refused), logs
// its summary under zarn_desktop_lib and installs it into the program's slot; then installs
// "brand-guard"."secretKeys" as the keychain's allow-list. Both installs happen once; a second
// call keeps the first and warns.
void install_brand_guard(ProgramServices& program);
// The first half alone: the network policy with its info line (zarn-test-shell installs the
// shipped policy this way and leaves the keychain as it is).
void install_brand_net_policy(ProgramServices& program);

// Ends every llama-server process started from the file local inference would run (one left by an
// earlier run, or started by hand), before anything of ours can start one. A scan of /proc; quick.
void end_orphaned_llama_servers(ProgramServices& program);

std::expected<void, std::string> setup_app(SetupContext const& context);

}
