// An in-memory tray for tests: it keeps the last menu, icon and title it was given and lets a test
// click an entry as the user would. Created through fake_tray_factory(), so that a test can watch
// the tray that the code under test made.
//
// UI thread (the test's thread), like every Tray.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray/tray.h"

namespace zarn::platform::shell {

class TrayFake final : public Tray {
public:
    explicit TrayFake(TrayOptions options);

    std::string const& id() const override { return id_; }
    std::expected<void, std::string> set_menu(TrayMenu const& menu) override;
    std::expected<void, std::string> set_icon(TrayImage const& icon) override;
    std::expected<void, std::string> set_title(std::string_view title) override;

    TrayMenu const& menu() const { return menu_; }
    TrayImage const& icon() const { return icon_; }
    std::string const& title() const { return title_; }
    // How often each was set after creation.
    int menu_changes() const { return menu_changes_; }
    int icon_changes() const { return icon_changes_; }

    // The entry with that id, or nullptr.
    TrayMenuEntry const* entry(std::string_view id) const;
    // Clicks the entry as the user would: false (and no handler call) unless the menu holds an
    // enabled, non-separator entry with that id.
    bool click(std::string_view id);

    // The next set_menu / set_icon fails with this text.
    void fail_next_menu_with(std::optional<std::string> error) { menu_error_ = std::move(error); }
    void fail_next_icon_with(std::optional<std::string> error) { icon_error_ = std::move(error); }

private:
    std::string id_;
    TrayMenu menu_;
    TrayImage icon_;
    std::string title_;
    TrayMenuHandler handler_;
    int menu_changes_ = 0;
    int icon_changes_ = 0;
    std::optional<std::string> menu_error_;
    std::optional<std::string> icon_error_;
};

// What a factory made, for the test to look at; `trays` grows with every tray created, and
// `fail_with` makes the next creation fail.
struct FakeTrays {
    std::vector<TrayFake*> trays;
    std::optional<std::string> fail_with;
};

// A factory of TrayFake that records them in `record` (which must outlive the trays' use). The
// options are checked as the GTK tray checks them.
TrayFactory fake_tray_factory(std::shared_ptr<FakeTrays> record);

}
