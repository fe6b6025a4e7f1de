// zarn-edge-routed: the program itself (the GTK shell and its WebKitGTK windows) with the bridge's
// test route from its arguments ("--test-ca FILE", "--connect-to HOST:PORT=LOCALPORT"), so that a test
// can drive the real windows against loopback test servers. Built only with the tests, never
// installed; the program proper has no way to take a route.
#include "desktop/app/run.h"
#include "desktop/brand/brand_test_route.h"

#include <cstddef>
#include <cstdio>
#include <utility>

int main(int argc, char** argv)
{
    auto route = zarn::desktop::parse_brand_test_route({ argv + 1, static_cast<std::size_t>(argc - 1) });
    if (!route) {
        std::fprintf(stderr, "zarn-edge-routed: %s\n", route.error().c_str());
        return 2;
    }
    // The program sees no arguments of its own: the route is not a deep link or a restart's.
    char* program_only[] = { argv[0], nullptr };
    return zarn::desktop::run(1, program_only, std::move(*route));
}
