// The tray icon: an icon in the desktop's notification area with a menu. The program describes the
// whole menu as a list of entries and replaces it as a whole whenever something changes; a click on
// an enabled entry comes back as the entry's id through the menu handler.
//
// The GTK implementation (tray_indicator.h) shows it through libayatana-appindicator; tests use
// the in-memory TrayFake (tray_fake.h). Neither needs the other's headers, and no GTK type appears
// here.
//
// Thread rules: a Tray is created, changed and destroyed on the UI thread, and its menu handler is
// called there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::shell {

// An image of 8-bit RGBA pixels (not premultiplied), rows from the top.
struct TrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba {};
    bool operator==(TrayImage const&) const = default;
};

// Fails with "tray image: {width}x{height} needs {n} bytes of RGBA, got {m}" when the pixels do not
// fill the image, and with "tray image: empty" for an image without pixels.
std::expected<void, std::string> check_tray_image(TrayImage const& image);

enum class TrayMenuEntryKind {
    // A plain entry: clicked when enabled, greyed when not.
    Item,
    // An entry with a check mark that shows `is_checked`.
    Check,
    Separator,
};

struct TrayMenuEntry {
    TrayMenuEntryKind kind = TrayMenuEntryKind::Item;
    // What the menu handler receives; empty for separators.
    std::string id {};
    // Shown verbatim: an underscore is an underscore, never a keyboard mnemonic.
    std::string text {};
    bool is_enabled = true;
    bool is_checked = false;
    // Shown beside the text (plain entries only); null: none.
    std::shared_ptr<TrayImage const> icon {};
    bool operator==(TrayMenuEntry const&) const = default;
};

using TrayMenu = std::vector<TrayMenuEntry>;

// Called with the id of the clicked entry.
using TrayMenuHandler = std::function<void(std::string_view id)>;

struct TrayOptions {
    // The program's name for the tray ("main"); the desktop's name for it is derived from this
    // (tray_indicator.h).
    std::string id {};
    TrayImage icon {};
    TrayMenu menu {};
    TrayMenuHandler on_menu_event {};
};

// Checks every entry of a menu before any of it is shown: the first entry whose icon is not a
// whole image fails with "tray menu entry {id}: {image error}".
std::expected<void, std::string> check_tray_menu(TrayMenu const& menu);

// The text GTK shows as `text` when it reads underscores as mnemonic marks: each "_" doubled.
std::string escape_mnemonic(std::string_view text);

class Tray {
public:
    virtual ~Tray() = default;

    virtual std::string const& id() const = 0;

    // Each replaces what was there; on failure the previous state stays.
    virtual std::expected<void, std::string> set_menu(TrayMenu const& menu) = 0;
    virtual std::expected<void, std::string> set_icon(TrayImage const& icon) = 0;
    // The text shown beside the icon where the desktop shows one; empty: none.
    virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
};

// How the program makes its tray: the GTK one in the program, a fake in tests.
using TrayFactory = std::function<std::expected<std::unique_ptr<Tray>, std::string>(TrayOptions options)>;

}
