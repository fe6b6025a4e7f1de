/*
 * Binds the bridge's command names to their coroutines and turns dropped paths into one event for
 * the page. The services split into three groups: the two HTTP commands hold the client alone, the
 * three download commands share one bundle, and the three file commands share another. The
 * registration function returns at the first name that is refused, so later names are then not
 * bound. Dropped files go through the same picked-path functions' header as the file commands, and
 * the page gets what that registry returns.
 */
#include "desktop/brand/brand_commands.h"

#include "common/try.h"
#include "desktop/brand/brand_http.h"
#include "desktop/brand/picked_paths.h"
#include "platform/shell/shell.h"

namespace zarn::desktop {

std::expected<void, std::string> register_brand_commands(CommandBodies& bodies, BrandCommandServices services)
{
    // The lambdas capture the shared pointer by value, so the client lives as long as the handlers
    // do, after services is gone.
    auto client = services.client;
    TRY(bodies.set_async(
        "brand_http", [client](CommandRequest request) { return brand_http(client, std::move(request)); }));
    TRY(bodies.set_async(
        "brand_http_bytes", [client](CommandRequest request) { return brand_http_bytes(client, std::move(request)); }));

    // One const bundle serves three handlers. Each call passes the coroutine its own shared_ptr,
    // which keeps the bundle alive while that command is suspended.
    auto downloads = std::make_shared<BrandDownloadServices const>(BrandDownloadServices {
        .client = services.client,
        .downloads_dir = services.downloads_dir,
        .shell = services.shell,
    });
    TRY(bodies.set_async("brand_download_url",
        [downloads](CommandRequest request) { return brand_download_url(downloads, std::move(request)); }));
    TRY(bodies.set_async("brand_fetch_bytes",
        [downloads](CommandRequest request) { return brand_fetch_bytes(downloads, std::move(request)); }));
    TRY(bodies.set_async("brand_save_url",
        [downloads](CommandRequest request) { return brand_save_url(downloads, std::move(request)); }));

    auto files = std::make_shared<BrandFileServices const>(BrandFileServices {
        .client = services.client,
        .picked = services.picked,
        .upload_gate = services.upload_gate,
        .shell = services.shell,
    });
    TRY(bodies.set_async(
        "brand_pick_files", [files](CommandRequest request) { return brand_pick_files(files, std::move(request)); }));
    TRY(bodies.set_async("brand_read_picked_file",
        [files](CommandRequest request) { return brand_read_picked_file(files, std::move(request)); }));
    TRY(bodies.set_async(
        "brand_upload", [files](CommandRequest request) { return brand_upload(files, std::move(request)); }));
    return {};
}

void on_files_dropped(
    platform::shell::Shell& shell, PickedPaths& picked, std::vector<std::filesystem::path> const& paths)
{
    auto registered = common::json::Value::array();
    // A path the registry refuses is left out without stopping the loop, so one bad file does not
    // lose the rest of the drop.
    for (auto const& path : paths) {
        auto remembered = picked_paths_remember(picked, path.native());
        if (remembered)
            registered.push_back(common::json::Value { { "path", remembered->path }, { "name", remembered->name } });
    }
    // No event is sent for a drop in which nothing was registered. The result of emit is
    // discarded, as this function has no caller to report to.
    if (!registered.empty())
        (void)shell.emit("brand://file-drop", registered);
}

}
