// Makes top-level windows on request, so that the X server knows this process as their owner: the
// window list tests copy it under a telling name ("zoom") and ask it for windows.
//
//     x_window_owner DISPLAY
//
// Each line on standard input, "open MAPPED NET_WM_PID TITLE" (MAPPED 0 or 1; NET_WM_PID 0 leaves
// the property out, any other value is written as given, true or not), makes one window with that
// title as _NET_WM_NAME and WM_NAME and answers its id in decimal on a line of its own. The program
// ends when standard input does, and its windows with it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <xcb/xcb.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, char const* name)
{
    auto* reply
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t const found = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return found;
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: x_window_owner DISPLAY\n");
        return 2;
    }
    xcb_connection_t* c = xcb_connect(argv[1], nullptr);
    if (xcb_connection_has_error(c) != 0) {
        std::fprintf(stderr, "x_window_owner: cannot connect to %s\n", argv[1]);
        return 1;
    }
    xcb_window_t const root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_atom_t const net_wm_name = atom(c, "_NET_WM_NAME");
    xcb_atom_t const utf8_string = atom(c, "UTF8_STRING");
    xcb_atom_t const net_wm_pid = atom(c, "_NET_WM_PID");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        int mapped = 0;
        std::uint32_t pid = 0;
        words >> command >> mapped >> pid;
        std::string title;
        std::getline(words >> std::ws, title);
        if (command != "open") {
            std::fprintf(stderr, "x_window_owner: unknown command: %s\n", line.c_str());
            return 2;
        }
        xcb_window_t const window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            XCB_COPY_FROM_PARENT, 0, nullptr);
        auto const length = static_cast<std::uint32_t>(title.size());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, net_wm_name, utf8_string, 8, length, title.data());
        xcb_change_property(
            c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, length, title.data());
        if (pid != 0)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
        if (mapped != 0)
            xcb_map_window(c, window);
        // A round trip, so the window exists on the server before its id is answered.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("%u\n", window);
        std::fflush(stdout);
    }
    xcb_disconnect(c);
    return 0;
}
