/*
 * Keeps the menu, icon and title in plain members and calls the menu handler straight from
 * click(), with no desktop behind it. The menu and icon setters return an armed failure first,
 * then check their input, and only then store the value and count the change, so a failed call
 * leaves both as they were. The factory goes through the same order before it builds a tray and
 * records it.
 */
#include "platform/tray/tray_fake.h"

#include <algorithm>
#include <utility>

namespace zarn::platform::shell {

TrayFake::TrayFake(TrayOptions options)
    : id_(std::move(options.id))
    , menu_(std::move(options.menu))
    , icon_(std::move(options.icon))
    , handler_(std::move(options.on_menu_event))
{
}

std::expected<void, std::string> TrayFake::set_menu(TrayMenu const& menu)
{
    // The exchange disarms the failure as it is returned, so the call after this one is judged on
    // its menu alone.
    if (menu_error_)
        return std::unexpected(*std::exchange(menu_error_, std::nullopt));
    if (auto checked = check_tray_menu(menu); !checked)
        return checked;
    menu_ = menu;
    ++menu_changes_;
    return {};
}

std::expected<void, std::string> TrayFake::set_icon(TrayImage const& icon)
{
    if (icon_error_)
        return std::unexpected(*std::exchange(icon_error_, std::nullopt));
    if (auto checked = check_tray_image(icon); !checked)
        return checked;
    icon_ = icon;
    ++icon_changes_;
    return {};
}

std::expected<void, std::string> TrayFake::set_title(std::string_view title)
{
    title_ = std::string(title);
    return {};
}

TrayMenuEntry const* TrayFake::entry(std::string_view id) const
{
    // The first match wins. The pointer leads into menu_ and lasts only until the menu is
    // replaced.
    auto found = std::ranges::find_if(menu_,
        [id](TrayMenuEntry const& entry) { return entry.kind != TrayMenuEntryKind::Separator && entry.id == id; });
    return found == menu_.end() ? nullptr : &*found;
}

bool TrayFake::click(std::string_view id)
{
    TrayMenuEntry const* clicked = entry(id);
    if (clicked == nullptr || !clicked->is_enabled)
        return false;
    // The handler may replace the menu; the id must outlive that.
    std::string const clicked_id = clicked->id;
    if (handler_)
        handler_(clicked_id);
    return true;
}

TrayFactory fake_tray_factory(std::shared_ptr<FakeTrays> record)
{
    return [record](TrayOptions options) -> std::expected<std::unique_ptr<Tray>, std::string> {
        if (record->fail_with)
            return std::unexpected(*std::exchange(record->fail_with, std::nullopt));
        if (auto checked = check_tray_image(options.icon); !checked)
            return std::unexpected(std::move(checked).error());
        if (auto checked = check_tray_menu(options.menu); !checked)
            return std::unexpected(std::move(checked).error());
        auto tray = std::make_unique<TrayFake>(std::move(options));
        // The record does not own the tray: the pointer is good only while the caller keeps the
        // tray alive.
        record->trays.push_back(tray.get());
        return std::unique_ptr<Tray>(std::move(tray));
    };
}

}
