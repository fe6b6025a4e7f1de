#include "desktop/brand/picked_paths.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

constexpr std::string_view poisoned_text = "poisoned lock: another task failed inside";

// Marks the registry poisoned when the scope is left by an exception.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& poisoned)
        : poisoned_(poisoned)
    {
    }
    ~PoisonOnUnwind()
    {
        if (std::uncaught_exceptions() > exceptions_)
            poisoned_ = true;
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
    bool& poisoned_;
    int exceptions_ = std::uncaught_exceptions();
};

}

std::expected<PickedFile, std::string> PickedPaths::remember(std::string_view path)
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error)
        return std::unexpected(fmt::format("register {}: canonicalize: {}", common::files::utf8_lossy(path),
            common::system_error_text(error.value())));
    PickedFile picked {
        .path = common::files::path_text(canonical),
        .name = common::files::path_text(canonical.filename()),
    };
    std::lock_guard lock(mutex_);
    if (poisoned_)
        return std::unexpected(fmt::format("pick registry: {}", poisoned_text));
    PoisonOnUnwind poison(poisoned_);
    paths_.insert(std::move(canonical));
    return picked;
}

bool PickedPaths::contains(const std::filesystem::path& path) const
{
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    if (error)
        return false;
    std::lock_guard lock(mutex_);
    return paths_.contains(canonical);
}

std::expected<PickedFile, std::string> picked_paths_remember(PickedPaths& picked, std::string_view path)
{
    return picked.remember(path);
}

}
