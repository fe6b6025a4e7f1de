// Registers the eight commands of the web interface's bridge, and handles files dropped on the
// main window (each registered in the picked-path registry, then one "brand://file-drop" event
// with the registered files).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/brand/brand_download.h"
#include "desktop/brand/brand_upload.h"
#include "desktop/dispatcher/command_bodies.h"

namespace zarn::desktop {

struct BrandCommandServices {
    std::shared_ptr<BrandNetClient> client;
    std::shared_ptr<PickedPaths> picked;
    std::shared_ptr<common::async::Semaphore> upload_gate;
    platform::shell::Shell* shell = nullptr;
    DownloadsDir downloads_dir = &desktop::downloads_dir;
};

std::expected<void, std::string> register_brand_commands(CommandBodies& bodies, BrandCommandServices services);

// Registers each dropped path in order, skipping those that fail, and emits "brand://file-drop"
// with the registered files when there is at least one. UI thread.
void on_files_dropped(
    platform::shell::Shell& shell, PickedPaths& picked, std::vector<std::filesystem::path> const& paths);

}
