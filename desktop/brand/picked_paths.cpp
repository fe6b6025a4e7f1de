#include "desktop/brand/picked_paths.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/text/utf8.h"

#include <system_error>

#include <fmt/format.h>

namespace zarn::desktop {

std::expected<PickedFile, std::string> PickedPaths::remember(std::string_view path)
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error)
        return std::unexpected(fmt::format(
            "register {}: canonicalize: {}", common::text::utf8_lossy(path), common::system_error_text(error.value())));
    PickedFile picked {
        .path = common::files::path_text(canonical),
        .name = common::files::path_text(canonical.filename()),
    };
    auto paths = paths_.lock();
    if (paths.is_poisoned())
        return std::unexpected(fmt::format("pick registry: {}", common::poisoned_lock_error));
    paths->insert(std::move(canonical));
    return picked;
}

bool PickedPaths::contains(std::filesystem::path const& path) const
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error)
        return false;
    return paths_.lock()->contains(canonical);
}

std::expected<std::filesystem::path, std::string> PickedPaths::check(std::string_view path) const
{
    auto paths = paths_.lock();
    if (paths.is_poisoned())
        return std::unexpected(fmt::format("pick registry: {}", common::poisoned_lock_error));
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error)
        return std::unexpected(fmt::format("brand_upload: canonicalize {}: {}", common::text::utf8_lossy(path),
            common::system_error_text(error.value())));
    if (!paths->contains(canonical))
        return std::unexpected(
            fmt::format("brand_upload: path not picked via brand_pick_files: {}", common::text::utf8_lossy(path)));
    return canonical;
}

std::expected<PickedFile, std::string> picked_paths_remember(PickedPaths& picked, std::string_view path)
{
    return picked.remember(path);
}

std::expected<std::filesystem::path, std::string> picked_paths_check(PickedPaths const& picked, std::string_view path)
{
    return picked.check(path);
}

}
