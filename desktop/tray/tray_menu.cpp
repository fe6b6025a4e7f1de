/*
 * Turns one tray model into a flat list of menu entries, from top to bottom, and picks the icon
 * that goes with it. The builder pushes entries through a small writer onto a fresh menu, and each
 * section above the fixed entries closes with its own separator, so leaving a section out never
 * puts two separators together. Nothing is kept between calls: a changed label or check mark shows
 * only once the menu is built again. The ids set here are matched as text by on_tray_menu_event,
 * so both must change together.
 */
#include "desktop/tray/tray_menu.h"

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

using platform::shell::TrayMenu;
using platform::shell::TrayMenuEntry;
using platform::shell::TrayMenuEntryKind;

// Appends to a menu it does not own, which must outlive it; the order of calls is the order of the
// entries.
class MenuWriter {
public:
    explicit MenuWriter(TrayMenu& menu)
        : menu_(menu)
    {
    }

    void item(std::string id, std::string text, bool is_enabled = true,
        std::shared_ptr<platform::shell::TrayImage const> icon = nullptr)
    {
        menu_.push_back(TrayMenuEntry {
            .kind = TrayMenuEntryKind::Item,
            .id = std::move(id),
            .text = std::move(text),
            .is_enabled = is_enabled,
            .is_checked = false,
            .icon = std::move(icon),
        });
    }

    void check(std::string id, std::string text, bool is_checked)
    {
        menu_.push_back(TrayMenuEntry {
            .kind = TrayMenuEntryKind::Check,
            .id = std::move(id),
            .text = std::move(text),
            .is_enabled = true,
            .is_checked = is_checked,
            .icon = nullptr,
        });
    }

    void separator() { menu_.push_back(TrayMenuEntry { .kind = TrayMenuEntryKind::Separator }); }

private:
    TrayMenu& menu_;
};

}

TrayMenu build_tray_menu(TrayModel const& model, NativeTextLookup const& text, std::string_view brand_short_name)
{
    auto branded = [&](std::string_view key) { return replace_placeholder(text(key), "{brand}", brand_short_name); };
    TrayMenu menu;
    MenuWriter out(menu);

    // Tested outside the signed-in block, so a waiting recording is offered even when the user is
    // signed out.
    if (model.pending_link) {
        out.item("tray.linkrecording", text("native.tray.link_recording"));
        out.separator();
    }

    if (model.authenticated) {
        if (model.next_meeting) {
            auto const& meeting = *model.next_meeting;
            out.item("tray.meeting_title", meeting.title);
            out.item("tray.meeting_time", meeting.time_label, false);
            // Both label and address are needed for the entry, yet the address itself is not put
            // in the menu: the click only emits "tray:join". Without a platform the lookup gets
            // "", which yields no icon, and the entry stays usable.
            if (meeting.join_label && meeting.join_url)
                out.item("tray.join", *meeting.join_label, true, join_icon(meeting.join_platform.value_or("")));
            out.separator();
        }
        if (!model.upcoming.empty()) {
            out.item("tray.upcoming_header", text("native.tray.upcoming_today"), false, upcoming_header_icon());
            for (std::size_t index = 0; index < model.upcoming.size(); ++index)
                out.item(fmt::format("tray.upcoming.{}", index), model.upcoming[index]);
            out.separator();
        }
        if (model.empty_label) {
            out.item("tray.empty", *model.empty_label, false);
            out.separator();
        }
        out.check("tray.eventnames", text("native.tray.show_event_names"), model.show_event_names);
        out.separator();
        if (!model.people.empty()) {
            out.item("tray.people_header", text("native.tray.people_today"), false, people_header_icon());
            for (std::size_t index = 0; index < model.people.size(); ++index)
                out.item(fmt::format("tray.attendee.{}", index), model.people[index]);
            out.separator();
        }
        if (model.autopilot)
            out.check("tray.autopilot_enabled", text("native.tray.autopilot_enabled"), *model.autopilot);
        // The label follows the model, but a click asks the recording hooks for the live state, so
        // a stale label cannot turn a stop into a start.
        out.item(
            "tray.autopilot", branded(model.recording ? "native.tray.taking_notes" : "native.tray.launch_autopilot"));
        out.separator();
    }

    out.item("tray.checkupdates", text("native.tray.check_updates"));
    out.item("tray.toggle", text("native.tray.show_hide"));
    out.item("tray.quit", text("native.tray.quit"));
    return menu;
}

TrayIconKind tray_icon_for(TrayModel const& model)
{
    if (model.recording)
        return TrayIconKind::Recording;
    if (model.pending_link)
        return TrayIconKind::Link;
    return TrayIconKind::Idle;
}

}
