// The window list on X11, spoken over XCB rather than Xlib: XCB hands a failed request back as an
// error value beside its reply, so a window that closes while we read it only drops out of the list.
// Xlib would route that BadWindow through its process-wide error handler, which by default ends the
// process and which GTK replaces and restores behind our back; XCB involves no handler at all, and a
// broken connection is a state we can read (and reopen) instead of Xlib's exiting I/O error handler.
//
// Which windows count: with a window manager, those it manages (its client list) in the Normal or
// Iconic state of WM_STATE, so that a minimised window and one on another workspace (both unmapped)
// still count, and a withdrawn one does not. Without a manager, the root's mapped children.
//
// Which process owns a window: the one the X server knows behind the client that made it
// (X-Resource 1.2, the local client's pid), else the window's own _NET_WM_PID. The server's answer
// comes first because a sandboxed program (Flatpak) writes its pid inside the sandbox into
// _NET_WM_PID, a number that names no process, or another one, out here; the server reads the
// peer's credentials from the socket and gives the pid as we see it. Clients that reach the server
// over the network have no such pid.
//
// A scan is two round trips whatever the number of windows: the client lists, then every window's
// attributes, properties and owner requested at once and collected afterwards.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include "common/text/utf8.h"
#include "platform/windows/window_list.h"

namespace zarn::platform::windows {

namespace {

// Property values read at most: titles beyond 64 KiB are cut, stacking lists beyond 16384 windows too.
constexpr std::uint32_t max_property_words = 16384;
// Parents walked up from a client window to find its frame among the root's children.
constexpr int max_frame_depth = 4;
// ICCCM's WM_STATE values for windows the user can get back to.
constexpr std::uint32_t normal_state = 1;
constexpr std::uint32_t iconic_state = 3;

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

// The pid of the process behind the client, from a reply to a local-client-pid query; none for a
// client that is gone or that reached the server over the network.
std::optional<std::uint32_t> local_client_pid(ReplyOwner<xcb_res_query_client_ids_reply_t> const& reply)
{
    if (!reply)
        return std::nullopt;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem > 0;
         xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0
            || xcb_res_client_id_value_value_length(ids.data) != 1)
            continue;
        std::uint32_t const pid = *xcb_res_client_id_value_value(ids.data);
        if (pid != 0)
            return pid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> net_wm_pid(ReplyOwner<xcb_get_property_reply_t> const& reply)
{
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4)
        return std::nullopt;
    std::uint32_t const pid = *static_cast<std::uint32_t const*>(xcb_get_property_value(reply.get()));
    return pid != 0 ? std::optional(pid) : std::nullopt;
}

bool is_normal_or_iconic(ReplyOwner<xcb_get_property_reply_t> const& wm_state)
{
    if (!wm_state || wm_state->format != 32 || xcb_get_property_value_length(wm_state.get()) < 4)
        return false;
    std::uint32_t const state = *static_cast<std::uint32_t const*>(xcb_get_property_value(wm_state.get()));
    return state == normal_state || state == iconic_state;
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

    std::vector<TopLevelWindow> list_windows() override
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
        char const* names[] = { "_NET_CLIENT_LIST_STACKING", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_PID",
            "_NET_CLIENT_LIST", "WM_STATE" };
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
        client_list_ = atoms[4];
        wm_state_ = atoms[5];
        has_client_ids_ = server_answers_client_ids(connection.get());
        connection_ = std::move(connection);
        return true;
    }

    // Whether the server speaks X-Resource 1.2, the version that tells a client's pid.
    static bool server_answers_client_ids(xcb_connection_t* c)
    {
        xcb_query_extension_reply_t const* extension = xcb_get_extension_data(c, &xcb_res_id);
        if (extension == nullptr || extension->present == 0)
            return false;
        xcb_generic_error_t* error = nullptr;
        ReplyOwner<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), &error));
        std::free(error);
        return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }

    struct TopLevel {
        std::vector<xcb_window_t> windows;
        // The windows are a manager's clients (not the root's children).
        bool is_managed = false;
    };

    // Top-level windows front to back. With a window manager, its client list
    // (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST), put in the order the server stacks their
    // frames: the list's own order cannot be trusted (jwm writes it front to back within a layer,
    // where the standard says bottom to top). Without one, the root's children.
    TopLevel top_level_windows()
    {
        xcb_connection_t* c = connection_.get();
        auto stacking_cookie
            = xcb_get_property(c, 0, root_, client_list_stacking_, XCB_ATOM_WINDOW, 0, max_property_words);
        auto client_list_cookie = xcb_get_property(c, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, max_property_words);
        auto tree_cookie = xcb_query_tree(c, root_);
        auto stacking = property_reply(c, stacking_cookie);
        auto client_list = property_reply(c, client_list_cookie);
        xcb_generic_error_t* error = nullptr;
        ReplyOwner<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, tree_cookie, &error));
        std::free(error);
        // The root's children, bottom to top as the server keeps them.
        std::vector<xcb_window_t> stacked;
        if (tree) {
            auto* first = xcb_query_tree_children(tree.get());
            stacked.assign(first, first + xcb_query_tree_children_length(tree.get()));
        }
        std::vector<xcb_window_t> clients = window_list_value(stacking);
        if (clients.empty())
            clients = window_list_value(client_list);
        if (clients.empty()) {
            std::reverse(stacked.begin(), stacked.end());
            return { std::move(stacked), false };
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
        return { std::move(windows), true };
    }

    static std::vector<xcb_window_t> window_list_value(ReplyOwner<xcb_get_property_reply_t> const& reply)
    {
        if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW)
            return {};
        auto* first = static_cast<xcb_window_t const*>(xcb_get_property_value(reply.get()));
        return { first, first + xcb_get_property_value_length(reply.get()) / 4 };
    }

    std::vector<TopLevelWindow> scan()
    {
        xcb_connection_t* c = connection_.get();
        TopLevel const top_level = top_level_windows();
        struct Requests {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t net_name;
            xcb_get_property_cookie_t name;
            xcb_get_property_cookie_t pid;
            xcb_get_property_cookie_t wm_state;
            std::optional<xcb_res_query_client_ids_cookie_t> owner;
        };
        std::vector<Requests> requests;
        requests.reserve(top_level.windows.size());
        for (xcb_window_t window : top_level.windows) {
            Requests& request = requests.emplace_back(Requests { xcb_get_window_attributes(c, window),
                xcb_get_property(c, 0, window, net_wm_name_, utf8_string_, 0, max_property_words),
                xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, max_property_words),
                xcb_get_property(c, 0, window, net_wm_pid_, XCB_ATOM_CARDINAL, 0, 1),
                xcb_get_property(c, 0, window, wm_state_, wm_state_, 0, 2), std::nullopt });
            if (has_client_ids_) {
                // The server finds the client that made the window from its id.
                xcb_res_client_id_spec_t const spec { window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID };
                request.owner = xcb_res_query_client_ids(c, 1, &spec);
            }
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
            auto wm_state = property_reply(c, request.wm_state);
            ReplyOwner<xcb_res_query_client_ids_reply_t> owner;
            if (request.owner) {
                xcb_generic_error_t* owner_error = nullptr;
                owner.reset(xcb_res_query_client_ids_reply(c, *request.owner, &owner_error));
                std::free(owner_error);
            }
            if (!attributes)
                continue;
            if (top_level.is_managed ? !is_normal_or_iconic(wm_state) : attributes->map_state != XCB_MAP_STATE_VIEWABLE)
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
            window.pid = local_client_pid(owner);
            if (!window.pid)
                window.pid = net_wm_pid(pid);
            if (window.pid)
                window.exe = executable_name(*window.pid);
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
    xcb_atom_t client_list_ = XCB_NONE;
    xcb_atom_t wm_state_ = XCB_NONE;
    bool has_client_ids_ = false;
};

}

std::shared_ptr<WindowList> make_x11_window_list(std::string display)
{
    return std::make_shared<X11WindowList>(std::move(display));
}

}
