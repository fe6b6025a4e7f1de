/*
 * Decides from text alone whether an absolute path falls under a scope's patterns. The folder
 * behind the pattern's variable and the path are both split into components, and the folder's must
 * be a prefix of the path's. What remains of the path is then matched against the rest of the
 * pattern. Comparison is byte for byte, so letter case counts.
 */
#include "desktop/config/path_scope.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace zarn::desktop::config {

namespace {

// The components of an absolute path with "." dropped and ".." taking back one component (at the
// root it stays at the root, as the file system does); nothing for a relative path.
std::optional<std::vector<std::string_view>> absolute_components(std::string_view path)
{
    if (!path.starts_with('/'))
        return std::nullopt;
    std::vector<std::string_view> components;
    std::size_t start = 1;
    // The bound includes the end so that a trailing slash yields one last empty component, which
    // is dropped: "/a/./b/../c/" gives "a" and "c". The views point into the caller's text.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto component = path.substr(start, end - start);
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    return components;
}

// Empty components are dropped, but "." and ".." are kept as plain text. They match nothing when
// written in a pattern, since a resolved path has no such components.
std::vector<std::string_view> split_pattern(std::string_view text)
{
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            components.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// "*" matches any run of characters (none included); everything else matches itself.
bool component_matches(std::string_view pattern, std::string_view name)
{
    std::size_t p = 0;
    std::size_t n = 0;
    // On a mismatch the latest star takes one more character and matching restarts behind it. For
    // "*.wav" against "a.b.wav" the star grows from nothing to "a", "a." and finally "a.b", after
    // which ".wav" fits.
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over once the name is used up match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Both lists must be used up together. For "**", "*.wav" against "x", "y.wav", skipping nothing
// fails on "x" and skipping one component succeeds.
bool components_match(std::span<const std::string_view> pattern, std::span<const std::string_view> path)
{
    if (pattern.empty())
        return path.empty();
    if (pattern.front() == "**") {
        // The bound is inclusive so that "**" can also take the whole remainder.
        for (std::size_t skipped = 0; skipped <= path.size(); ++skipped) {
            if (components_match(pattern.subspan(1), path.subspan(skipped)))
                return true;
        }
        return false;
    }
    return !path.empty() && component_matches(pattern.front(), path.front())
        && components_match(pattern.subspan(1), path.subspan(1));
}

std::filesystem::path const* folder_of(std::string_view variable, ScopeFolders const& folders)
{
    if (variable == "$APPLOCALDATA")
        return &folders.app_local_data;
    if (variable == "$DOCUMENT")
        return &folders.document;
    if (variable == "$DOWNLOAD")
        return &folders.download;
    if (variable == "$DESKTOP")
        return &folders.desktop;
    if (variable == "$HOME")
        return &folders.home;
    return nullptr;
}

}

bool path_matches_pattern(std::string_view pattern, ScopeFolders const& folders, std::string_view path)
{
    // Without a slash the whole pattern is the variable, the rest is empty, and "$HOME" matches
    // only the folder itself.
    auto slash = pattern.find('/');
    auto const* folder = folder_of(pattern.substr(0, slash), folders);
    // An unknown folder must not turn "$DOCUMENT/**" into "/**".
    if (!folder || folder->empty() || !folder->is_absolute())
        return false;
    auto folder_components = absolute_components(folder->native());
    auto path_components = absolute_components(path);
    // The length check must come before std::equal, which reads as many path components as the
    // folder has.
    if (!folder_components || !path_components || path_components->size() < folder_components->size())
        return false;
    if (!std::equal(folder_components->begin(), folder_components->end(), path_components->begin()))
        return false;

    auto rest = split_pattern(slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1));
    return components_match(rest, std::span(*path_components).subspan(folder_components->size()));
}

bool scope_allows(ScopeRecord const& scope, ScopeFolders const& folders, std::string_view path)
{
    // An empty allow list admits nothing, while an empty deny list refuses nothing.
    auto matches = [&](std::string const& pattern) { return path_matches_pattern(pattern, folders, path); };
    return std::ranges::any_of(scope.allow, matches) && std::ranges::none_of(scope.deny, matches);
}

}
