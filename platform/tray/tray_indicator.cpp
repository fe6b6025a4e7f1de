/*
 * Builds a GTK menu and a set of PNG files and hands both to an appindicator object that shows
 * them. create_indicator_tray() checks the options, makes the icon folder, and lets start() create
 * the indicator, attach the first menu and make it visible; the setters need the indicator that
 * start() makes. A click travels from GTK's "activate" signal through on_activate() to the
 * handler, which the tray shares with every clickable entry. Icons pass through icon_file(), which
 * turns an image into a path and remembers what it has written. The destructor takes down
 * indicator, menu and folder in that order.
 */
#include "platform/tray/tray_indicator.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/crypto/sha256.h"
#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/logging/logging.h"
#include "platform/glib/gobject_ptr.h"

namespace zarn::platform::shell {

namespace {

using glib::GObjectPtr;

auto& log()
{
    return common::logging::logger("zarn_platform::shell::tray");
}

// The folder for the icon files: private, removed with the tray.
std::expected<std::filesystem::path, std::string> make_icon_folder()
{
    std::filesystem::path base;
    // Only an absolute path is taken, since the icon's file path is later given to the desktop as
    // its name. An unset, relative or missing folder falls back to the temporary one, whose lookup
    // also overwrites any error left by the directory test.
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        base = runtime;
    std::error_code error;
    if (base.empty() || !std::filesystem::is_directory(base, error))
        base = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected("tray icon folder: " + error.message());
    // mkdtemp fills in the six X's in place, so after the call this string is the folder's real
    // name: with /run/user/1000 as base, /run/user/1000/zarn-tray- and six characters.
    std::string pattern = (base / "zarn-tray-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("tray icon folder: " + common::files::path_text(base) + ": "
            + common::system_error_text(common::SystemError::last()));
    return std::filesystem::path(pattern);
}

std::expected<void, std::string> write_png(std::filesystem::path const& path, TrayImage const& image)
{
    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    // Zero is libpng's failure result. The row stride of 0 means tightly packed rows, width * 4
    // bytes each, and the null is the colour map, which RGBA does not use.
    if (png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) == 0) {
        std::string message = png.message;
        png_image_free(&png);
        return std::unexpected("tray icon: write " + common::files::path_text(path) + ": " + message);
    }
    return {};
}

GObjectPtr<GdkPixbuf> pixbuf_of(TrayImage const& image)
{
    GObjectPtr<GdkPixbuf> pixbuf
        = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height));
    if (!pixbuf)
        return pixbuf;
    int const stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
    // The image's rows are packed, but GdkPixbuf may pad its own, so each row is copied to its own
    // offset. At width 3 a row is 12 bytes: row 2 is read from byte 24 and written at 2 * stride.
    auto const row_bytes = static_cast<std::size_t>(image.width) * 4;
    for (int row = 0; row < image.height; ++row)
        std::memcpy(pixels + static_cast<std::ptrdiff_t>(row) * stride,
            image.rgba.data() + static_cast<std::size_t>(row) * row_bytes, row_bytes);
    return pixbuf;
}

// What a menu entry's "activate" handler needs; freed with the entry's widget.
struct Activation {
    // Shared with the tray, so a handler that is running stays alive even if the tray goes away
    // during the call.
    std::shared_ptr<TrayMenuHandler> handler;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data)
{
    auto const* activation = static_cast<Activation const*>(data);
    // The handler may replace the menu (and so destroy this entry): copy what it needs first.
    auto handler = activation->handler;
    std::string const id = activation->id;
    if (handler && *handler)
        (*handler)(id);
}

GtkWidget* make_entry(TrayMenuEntry const& entry, std::shared_ptr<TrayMenuHandler> const& handler)
{
    GtkWidget* widget = nullptr;
    std::string const label = escape_mnemonic(entry.text);
    switch (entry.kind) {
    case TrayMenuEntryKind::Separator:
        // A separator returns before the signal is connected: it has no Activation and never
        // reaches the handler.
        return gtk_separator_menu_item_new();
    case TrayMenuEntryKind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(label.c_str());
        // Setting a check item active emits "activate" itself. This runs before the signal is
        // connected below, so building a checked entry does not look like a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.is_checked ? TRUE : FALSE);
        break;
    case TrayMenuEntryKind::Item:
        if (entry.icon) {
            // GtkImageMenuItem is deprecated, but it is the form DBusMenu exports with its icon.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            widget = gtk_image_menu_item_new_with_mnemonic(label.c_str());
            // Without a pixbuf the entry is still made, with its text alone.
            auto pixbuf = pixbuf_of(*entry.icon);
            if (pixbuf) {
                gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_pixbuf(pixbuf.get()));
                gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
        } else {
            widget = gtk_menu_item_new_with_mnemonic(label.c_str());
        }
        break;
    }
    gtk_widget_set_sensitive(widget, entry.is_enabled ? TRUE : FALSE);
    // GTK owns this from here on: the closure's destroy function deletes it when the signal is
    // disconnected, which happens at the latest when the widget is destroyed.
    auto* activation = new Activation { handler, entry.id };
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_activate), activation,
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags {});
    return widget;
}

class IndicatorTray final : public Tray {
public:
    IndicatorTray(std::string id, std::filesystem::path folder, TrayMenuHandler handler)
        : id_(std::move(id))
        , folder_(std::move(folder))
        , handler_(std::make_shared<TrayMenuHandler>(std::move(handler)))
    {
    }

    ~IndicatorTray() override
    {
        // Null when start() failed before making the indicator; the folder is still removed then.
        // Going passive first hides the icon before its menu and files disappear.
        if (indicator_) {
            app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
            indicator_ = {};
        }
        if (menu_)
            gtk_widget_destroy(GTK_WIDGET(menu_.get()));
        menu_ = {};
        // The error_code overload keeps a failed removal from throwing out of the destructor; the
        // folder then stays behind.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // To be called once, before any setter. After a failure the caller drops the tray, and the
    // destructor cleans up whatever was made so far.
    std::expected<void, std::string> start(std::string const& name, TrayImage const& icon, TrayMenu const& menu)
    {
        auto icon_name = icon_file(icon);
        if (!icon_name)
            return std::unexpected(std::move(icon_name).error());
        indicator_ = GObjectPtr<AppIndicator>::adopt(
            app_indicator_new(name.c_str(), icon_name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        if (!indicator_)
            return std::unexpected(std::string("tray: the indicator could not be made"));
        auto set = set_menu(menu);
        if (!set)
            return set;
        // Made visible last, so that the icon appears with its menu attached and a failed start
        // shows nothing.
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    std::string const& id() const override { return id_; }

    std::expected<void, std::string> set_menu(TrayMenu const& menu) override
    {
        // Checked before any widget is made, so a rejected menu leaves the current one in place.
        if (auto checked = check_tray_menu(menu); !checked)
            return checked;
        GtkWidget* widget = gtk_menu_new();
        // A new menu comes with a floating reference; sinking it gives an owned one for the
        // pointer to adopt.
        auto fresh = GObjectPtr<GtkMenu>::adopt(GTK_MENU(g_object_ref_sink(widget)));
        for (auto const& entry : menu)
            gtk_menu_shell_append(GTK_MENU_SHELL(widget), make_entry(entry, handler_));
        gtk_widget_show_all(widget);
        // The indicator gets the new menu before the old one is destroyed, so it is not left with
        // a dead menu in between. Destroying the old menu also destroys its entries and frees
        // their Activations.
        app_indicator_set_menu(indicator_.get(), fresh.get());
        if (menu_)
            gtk_widget_destroy(GTK_WIDGET(menu_.get()));
        menu_ = std::move(fresh);
        return {};
    }

    std::expected<void, std::string> set_icon(TrayImage const& icon) override
    {
        // An image shown before costs only the hash, as its file is still in the folder.
        auto icon_name = icon_file(icon);
        if (!icon_name)
            return std::unexpected(std::move(icon_name).error());
        app_indicator_set_icon_full(indicator_.get(), icon_name->c_str(), "");
        return {};
    }

    std::expected<void, std::string> set_title(std::string_view title) override
    {
        app_indicator_set_label(indicator_.get(), std::string(title).c_str(), "");
        return {};
    }

private:
    // The icon name of an image: the absolute path of its PNG file in the icon folder, written the
    // first time the image is met. StatusNotifier hosts and the fallback icon both load a path
    // when it changes; a bare name in an icon theme path would not do, since GTK's icon theme
    // keeps the folder's listing from before the file existed. Names follow the content, so that
    // showing an earlier image again names a file the desktop has seen.
    std::expected<std::string, std::string> icon_file(TrayImage const& image)
    {
        if (auto checked = check_tray_image(image); !checked)
            return std::unexpected(std::move(checked).error());
        common::crypto::Sha256Hasher hasher;
        // The size goes into the hash because the bytes alone do not tell the shape: 2x8 and 4x4
        // images both have 64 bytes and, in one plain colour, the same ones.
        hasher.update(std::to_string(image.width) + "x" + std::to_string(image.height) + ":");
        hasher.update(std::string_view(reinterpret_cast<char const*>(image.rgba.data()), image.rgba.size()));
        // The first 32 hex digits, 128 bits of the hash, keep the file name short and still
        // distinct for distinct images.
        std::string const key = hasher.finish_hex().substr(0, 32);
        std::string const path = (folder_ / ("icon-" + key + ".png")).string();
        if (files_.contains(path))
            return path;
        if (auto written = write_png(path, image); !written)
            return std::unexpected(std::move(written).error());
        // Remembered only after the write succeeded, so a failed image is tried again next time.
        files_.insert(path);
        return path;
    }

    std::string id_;
    std::filesystem::path folder_;
    std::shared_ptr<TrayMenuHandler> handler_;
    GObjectPtr<AppIndicator> indicator_;
    GObjectPtr<GtkMenu> menu_;
    std::set<std::string> files_;
};

}

// "notes" and "main" give "notes-main"; an empty application id gives "main", with no leading
// dash.
std::string indicator_tray_name(std::string_view application_id, std::string_view tray_id)
{
    if (application_id.empty())
        return std::string(tray_id);
    return std::string(application_id) + "-" + std::string(tray_id);
}

std::expected<std::unique_ptr<Tray>, std::string> create_indicator_tray(
    TrayOptions options, std::string_view application_id)
{
    if (gdk_display_get_default() == nullptr)
        return std::unexpected(std::string("tray: the display is not open"));
    // Both checks come before the folder is made, so bad options leave nothing on disk.
    if (auto checked = check_tray_image(options.icon); !checked)
        return std::unexpected(std::move(checked).error());
    if (auto checked = check_tray_menu(options.menu); !checked)
        return std::unexpected(std::move(checked).error());
    auto folder = make_icon_folder();
    if (!folder)
        return std::unexpected(std::move(folder).error());
    std::string const name = indicator_tray_name(application_id, options.id);
    // From here the tray owns the folder, so a failed start() below removes it when the tray is
    // destroyed. Only the handler is moved out of the options; start() still reads the icon and
    // the menu.
    auto tray = std::make_unique<IndicatorTray>(options.id, std::move(*folder), std::move(options.on_menu_event));
    if (auto started = tray->start(name, options.icon, options.menu); !started)
        return std::unexpected(std::move(started).error());
    ZARN_LOG_DEBUG(log(), "tray {} created", name);
    return std::unique_ptr<Tray>(std::move(tray));
}

}
