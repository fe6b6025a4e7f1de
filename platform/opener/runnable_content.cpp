/*
 * Classifies a file by going from the cheapest evidence to the costliest: the name's ending, then
 * fixed byte patterns at the start, then GIO's type guess. The first match decides, so a
 * ".desktop" name outranks ELF content.
 */
#include "platform/opener/runnable_content.h"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/text/ascii.h"

namespace zarn::platform::opener {

namespace {

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};

}

bool is_desktop_launcher_name(std::string_view name)
{
    constexpr std::string_view suffix = ".desktop";
    // The length test comes first because the subtraction would wrap around for a shorter name.
    return name.size() >= suffix.size()
        && common::text::equals_ignoring_ascii_case(name.substr(name.size() - suffix.size()), suffix);
}

RunnableContent runnable_content(std::string_view name, std::string_view head)
{
    if (is_desktop_launcher_name(name))
        return RunnableContent::DesktopLauncher;
    // The literal is split because a hex escape takes in all hex digits that follow, and the "E"
    // of "ELF" is one.
    if (head.starts_with("\x7f"
                         "ELF")
        || head.starts_with("#!"))
        return RunnableContent::Program;
    // The desktop-entry magic of the shared MIME database: the group header within the first 32
    // bytes. GIO's guess ranks plain text above it when the name says nothing, other desktops' may not.
    constexpr std::string_view entry_header = "[Desktop Entry]";
    // The header has 15 characters, so searching 47 bytes finds it at offsets 0 to 32.
    if (head.substr(0, 32 + entry_header.size()).find(entry_header) != std::string_view::npos)
        return RunnableContent::DesktopLauncher;

    if (head.size() > runnable_content_sniff_bytes)
        head = head.substr(0, runnable_content_sniff_bytes);
    // GIO expects a null-terminated name, which a string_view does not guarantee.
    std::string const file_name(name);
    gboolean is_uncertain = FALSE;
    std::unique_ptr<gchar, GFreeDeleter> const type(g_content_type_guess(
        file_name.c_str(), reinterpret_cast<guchar const*>(head.data()), head.size(), &is_uncertain));
    if (!type)
        return RunnableContent::None;
    if (g_content_type_is_a(type.get(), "application/x-desktop"))
        return RunnableContent::DesktopLauncher;
    if (g_content_type_is_a(type.get(), "application/x-executable"))
        return RunnableContent::Program;
    return RunnableContent::None;
}

}
