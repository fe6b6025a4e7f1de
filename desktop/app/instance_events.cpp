/*
 * Decides what happens to the main window when it is closed, when files are dropped on it, and
 * when the program is launched again. The scheme list is read from the configuration and later
 * passed to the second-launch handler, which uses it to tell a deep link from any other argument.
 * The functions hold no state of their own; results go out as shell calls and page events.
 */
#include "desktop/app/instance_events.h"

#include "desktop/brand/brand_commands.h"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "common/text/ascii.h"

#include "common/json/json_value.h"
#include "desktop/app/main_window.h"

namespace zarn::desktop {

namespace {

// Takes one name or a list of names; an entry of another shape adds nothing and raises no error,
// so a faulty entry does not affect its neighbours.
void append_schemes(common::json::Value const& entry, std::vector<std::string>& schemes)
{
    if (!entry.is_object())
        return;
    auto found = entry.find("schemes");
    if (found == entry.end())
        return;
    if (found->is_string()) {
        schemes.push_back(found->get<std::string>());
        return;
    }
    if (!found->is_array())
        return;
    for (auto const& scheme : *found) {
        if (scheme.is_string())
            schemes.push_back(scheme.get<std::string>());
    }
}

}

std::vector<std::string> desktop_deep_link_schemes(common::json::Value const* deep_link_section)
{
    std::vector<std::string> schemes;
    if (deep_link_section == nullptr || !deep_link_section->is_object())
        return schemes;
    auto desktop = deep_link_section->find("desktop");
    if (desktop == deep_link_section->end())
        return schemes;
    if (desktop->is_array()) {
        for (auto const& entry : *desktop)
            append_schemes(entry, schemes);
    } else {
        append_schemes(*desktop, schemes);
    }
    return schemes;
}

std::optional<std::string> deep_link_from_arguments(
    std::span<const std::string> arguments, std::span<const std::string> schemes)
{
    // A launch with further arguments is not taken for a link, even if one of them is a valid URL.
    if (arguments.size() != 2)
        return std::nullopt;
    std::string const& candidate = arguments[1];
    auto parsed = boost::urls::parse_absolute_uri(candidate);
    if (!parsed)
        return std::nullopt;
    std::string scheme = common::text::ascii_lower(parsed->scheme());
    bool is_configured = std::ranges::any_of(
        schemes, [&](std::string const& configured) { return common::text::ascii_lower(configured) == scheme; });
    if (!is_configured)
        return std::nullopt;
    return scheme + candidate.substr(parsed->scheme().size());
}

void on_main_window_event(
    platform::shell::Shell& shell, PickedPaths* picked, std::string_view label, platform::shell::WindowEvent& event)
{
    if (label != main_window_label)
        return;
    if (event.kind() == platform::shell::WindowEventKind::CloseRequested) {
        // The program lives on in the tray; the window comes back with its page state intact.
        event.prevent_close();
        (void)shell.hide_window(label);
    } else if (event.kind() == platform::shell::WindowEventKind::FilesDropped && picked != nullptr) {
        on_files_dropped(shell, *picked, event.paths());
    }
}

void on_main_window_event(platform::shell::Shell& shell, std::string_view label, platform::shell::WindowEvent& event)
{
    // Without a registry, dropped files are ignored while a close request still hides the window.
    on_main_window_event(shell, nullptr, label, event);
}

void on_second_instance(platform::shell::Shell& shell, std::span<const std::string> schemes,
    std::span<const std::string> arguments, std::filesystem::path const&)
{
    // Whether or not the pages could be told of the link, the window is brought forward next.
    if (auto url = deep_link_from_arguments(arguments, schemes))
        (void)shell.emit("deep-link://new-url", common::json::Value::array({ *url }));
    show_main_window(shell);
}

}
