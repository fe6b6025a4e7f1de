// The window list on X11, spoken over XCB rather than Xlib: XCB hands a failed request back as an
// error value beside its reply, so a window that closes while we read it only drops out of the list.
// Xlib would route that BadWindow through its process-wide error handler, which by default ends the
// process and which GTK replaces and restores behind our back; XCB involves no handler at all, and a
// broken connection is a state we can read (and reopen) instead of Xlib's exiting I/O error handler.
//
// A scan is two round trips whatever the number of windows: the stacking list, then every window's
// attributes and properties requested at once and collected afterwards.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <xcb/xcb.h>

#include "common/text/utf8.h"
#include "platform/windows/window_list.h"

namespace zarn::platform::windows {

namespace {

// Property values read at most: titles beyond 64 KiB are cut, stacking lists beyond 16384 windows too.
constexpr std::uint32_t max_property_words = 16384;
// Parents walked up from a client window to find its frame among the root's children.
constexpr int max_frame_depth = 4;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyOwner = std::unique_ptr<Reply, FreeReply>;

// The reply of `cookie`, or null when the request failed (the error is dropped: a vanished window).
ReplyOwner<xcb_get_property_reply_t> property_reply(xcb_connection_t* connection, xcb_get_property_cookie_t cookie)
{
    xcb_generic_error_t* error = nullptr;
    ReplyOwner<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, &error));
    std::free(error);
    return reply;
}

std::string_view property_bytes(ReplyOwner<xcb_get_property_reply_t> const& reply)
{
    if (!reply || reply->format != 8)
        return {};
    return { static_cast<char const*>(xcb_get_property_value(reply.get())),
        static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) };
}

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    // Latin-1's bytes are the code points U+0000 to U+00FF.
    for (char c : bytes)
        common::text::append_utf8(text, static_cast<unsigned char>(c));
    return text;
}

std::string executable_name(std::uint32_t pid)
{
    std::error_code error;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error)
        return {};
    return common::text::utf8_lossy(target.filename().native());
}

struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

class X11WindowList final : public WindowList {
public:
    explicit X11WindowList(std::string display)
        : display_(std::move(display))
    {
    }

    std::vector<TopLevelWindow> list_visible() override
    {
        std::lock_guard serial(mutex_);
        if (connection_ && xcb_connection_has_error(connection_.get()))
            connection_.reset();
        if (!connection_ && !connect())
            return {};
        auto windows = scan();
        if (xcb_connection_has_error(connection_.get()))
            connection_.reset();
        return windows;
    }

private:
    bool connect()
    {
        int screen_number = 0;
        std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
            xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number));
        if (xcb_connection_has_error(connection.get()))
            return false;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i)
            xcb_screen_next(&screens);
        if (screens.rem == 0)
            return false;
        root_ = screens.data->root;
        char const* names[] = { "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID" };
        xcb_intern_atom_cookie_t cookies[std::size(names)];
        for (std::size_t i = 0; i < std::size(names); ++i)
            cookies[i]
                = xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
        xcb_atom_t atoms[std::size(names)] {};
        bool interned = true;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            xcb_generic_error_t* error = nullptr;
            ReplyOwner<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection.get(), cookies[i], &error));
            std::free(error);
            if (!reply)
                interned = false;
            else
                atoms[i] = reply->atom;
        }
        if (!interned)
            return false;
        client_list_stacking_ = atoms[0];
        net_wm_name_ = atoms[1];
        utf8_string_ = atoms[2];
        net_wm_pid_ = atoms[3];
        connection_ = std::move(connection);
        return true;
    }

    // Top-level windows front to back. With a window manager, its client list
    // (_NET_CLIENT_LIST_STACKING), put in the order the server stacks their frames: the list's own
    // order cannot be trusted (jwm writes it front to back within a layer, where the standard says
    // bottom to top). Without one, the root's children.
    std::vector<xcb_window_t> top_level_windows()
    {
        xcb_connection_t* c = connection_.get();
        auto stacking_cookie
            = xcb_get_property(c, 0, root_, client_list_stacking_, XCB_ATOM_WINDOW, 0, max_property_words);
        auto tree_cookie = xcb_query_tree(c, root_);
        auto stacking = property_reply(c, stacking_cookie);
        xcb_generic_error_t* error = nullptr;
        ReplyOwner<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, tree_cookie, &error));
        std::free(error);
        // The root's children, bottom to top as the server keeps them.
        std::vector<xcb_window_t> stacked;
        if (tree) {
            auto* first = xcb_query_tree_children(tree.get());
            stacked.assign(first, first + xcb_query_tree_children_length(tree.get()));
        }
        std::vector<xcb_window_t> clients;
        if (stacking && stacking->format == 32 && stacking->type == XCB_ATOM_WINDOW) {
            auto* first = static_cast<xcb_window_t const*>(xcb_get_property_value(stacking.get()));
            clients.assign(first, first + xcb_get_property_value_length(stacking.get()) / 4);
        }
        if (clients.empty()) {
            std::reverse(stacked.begin(), stacked.end());
            return stacked;
        }
        std::reverse(clients.begin(), clients.end());
        std::unordered_map<xcb_window_t, std::size_t> height;
        for (std::size_t i = 0; i < stacked.size(); ++i)
            height.emplace(stacked[i], i + 1);
        // Each client's frame: its ancestor that is a child of the root (the client itself when
        // the manager does not reparent), looked up for all clients at once, level by level.
        std::vector<xcb_window_t> ancestor = clients;
        std::vector<std::size_t> rank(clients.size(), 0);
        std::vector<std::size_t> pending(clients.size());
        for (std::size_t i = 0; i < pending.size(); ++i)
            pending[i] = i;
        for (int level = 0; level < max_frame_depth && !pending.empty(); ++level) {
            std::vector<xcb_query_tree_cookie_t> cookies;
            cookies.reserve(pending.size());
            for (std::size_t i : pending)
                cookies.push_back(xcb_query_tree(c, ancestor[i]));
            std::vector<std::size_t> next;
            for (std::size_t k = 0; k < pending.size(); ++k) {
                xcb_generic_error_t* lookup_error = nullptr;
                ReplyOwner<xcb_query_tree_reply_t> up(xcb_query_tree_reply(c, cookies[k], &lookup_error));
                std::free(lookup_error);
                const std::size_t i = pending[k];
                if (!up)
                    continue; // gone: its own requests fail too and leave it out
                if (up->parent == root_ || up->parent == XCB_NONE) {
                    auto found = height.find(ancestor[i]);
                    rank[i] = found == height.end() ? 0 : found->second;
                    continue;
                }
                ancestor[i] = up->parent;
                next.push_back(i);
            }
            pending = std::move(next);
        }
        // Highest frame first; clients whose frame was not found keep the list's order, behind.
        std::vector<std::size_t> order(clients.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rank[a] > rank[b]; });
        std::vector<xcb_window_t> windows;
        windows.reserve(order.size());
        for (std::size_t i : order)
            windows.push_back(clients[i]);
        return windows;
    }

    std::vector<TopLevelWindow> scan()
    {
        xcb_connection_t* c = connection_.get();
        std::vector<xcb_window_t> windows = top_level_windows();
        struct Requests {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t net_name;
            xcb_get_property_cookie_t name;
            xcb_get_property_cookie_t pid;
        };
        std::vector<Requests> requests;
        requests.reserve(windows.size());
        for (xcb_window_t window : windows) {
            requests.push_back({ xcb_get_window_attributes(c, window),
                xcb_get_property(c, 0, window, net_wm_name_, utf8_string_, 0, max_property_words),
                xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, max_property_words),
                xcb_get_property(c, 0, window, net_wm_pid_, XCB_ATOM_CARDINAL, 0, 1) });
        }
        // Every reply is collected (or its error dropped) even for windows left out, so nothing
        // stays queued on the connection.
        std::vector<TopLevelWindow> listed;
        for (Requests const& request : requests) {
            xcb_generic_error_t* error = nullptr;
            ReplyOwner<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, request.attributes, &error));
            std::free(error);
            auto net_name = property_reply(c, request.net_name);
            auto name = property_reply(c, request.name);
            auto pid = property_reply(c, request.pid);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            TopLevelWindow window;
            if (net_name && net_name->type == utf8_string_ && !property_bytes(net_name).empty())
                window.title = common::text::utf8_lossy(property_bytes(net_name));
            else if (name && name->type == utf8_string_)
                window.title = common::text::utf8_lossy(property_bytes(name));
            else
                window.title = latin1_to_utf8(property_bytes(name));
            if (window.title.empty())
                continue;
            if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) == 4) {
                std::uint32_t id = *static_cast<std::uint32_t const*>(xcb_get_property_value(pid.get()));
                if (id != 0) {
                    window.pid = id;
                    window.exe = executable_name(id);
                }
            }
            listed.push_back(std::move(window));
        }
        return listed;
    }

    std::string display_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t client_list_stacking_ = XCB_NONE;
    xcb_atom_t net_wm_name_ = XCB_NONE;
    xcb_atom_t utf8_string_ = XCB_NONE;
    xcb_atom_t net_wm_pid_ = XCB_NONE;
};

}

std::shared_ptr<WindowList> make_x11_window_list(std::string display)
{
    return std::make_shared<X11WindowList>(std::move(display));
}

}
