/*
 * Formats a limit as seconds for error texts: 50000 ms gives "50s", 1500 ms gives "1.5s".
 */
#include "edge-core/mcp/mcp_timings.h"

#include <fmt/format.h>

namespace zarn::edge::mcp {

std::string timeout_text(std::chrono::milliseconds timeout)
{
    auto const count = timeout.count();
    if (count % 1000 == 0)
        return fmt::format("{}s", count / 1000);
    return fmt::format("{}s", static_cast<double>(count) / 1000.0);
}

}
