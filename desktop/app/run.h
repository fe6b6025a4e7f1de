// The program's start-up and exit: logger, application context (on a thread with an 8 MiB
// stack), single instance, runtime, command dispatcher and the GTK shell, then the event loop on
// the main thread until an exit is requested. Returns the process's exit code: 0 after a normal
// end and for a second launch that handed over, 101 when the application context cannot be built,
// 1 for the other fatal start-up failures (with their message on stderr).
#pragma once

#include "desktop/brand/brand_test_route.h"

namespace zarn::desktop {

// `test_route` is empty for the program; only a test build's executable hands one in.
int run(int argc, char** argv, BrandTestRoute test_route = {});

}
