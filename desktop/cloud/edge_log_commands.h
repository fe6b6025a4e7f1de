// edge_logs: the newest lines of the edge log (logs.jsonl in the roaming data folder), optionally
// of one kind, for the web interface's history views. The file is read on the blocking pool.
#pragma once

#include "common/files/data_folders.h"
#include "desktop/dispatcher/command_bodies.h"

#include <expected>
#include <memory>
#include <string>

namespace zarn::desktop {

struct EdgeLogServices {
    common::files::DataFolders data_folders;
};

std::expected<void, std::string> register_edge_log_commands(
    CommandBodies& bodies, std::shared_ptr<const EdgeLogServices> services);

}
