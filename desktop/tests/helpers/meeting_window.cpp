// A stand-in for a meeting application's window, for the detector's test on a real X desktop: maps
// one top-level window titled with its first argument (_NET_WM_NAME in UTF-8 and WM_NAME) whose
// _NET_WM_PID names this process, then waits until it is killed. The test runs a copy of this
// program under the meeting application's executable name.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TITLE\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int const screen = DefaultScreen(display);
    Window const window = XCreateSimpleWindow(display, RootWindow(display, screen), 20, 20, 320, 200, 0,
        BlackPixel(display, screen), WhitePixel(display, screen));
    auto const* title = reinterpret_cast<unsigned char const*>(argv[1]);
    int const length = static_cast<int>(std::strlen(argv[1]));
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace, title, length);
    XStoreName(display, window, argv[1]);
    long const pid = static_cast<long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<unsigned char const*>(&pid), 1);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify) {
            std::printf("mapped\n");
            std::fflush(stdout);
        }
    }
}
