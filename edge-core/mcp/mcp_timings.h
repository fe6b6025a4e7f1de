// Every limit and timing of the local MCP servers, in one place, with the values the program uses.
// Tests pass shorter ones; error texts print the configured value ("timed out after 50s").
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zarn::edge::mcp {

struct McpTimings {
    // One server's whole tool or resource listing (all pages); past it the server is retired.
    std::chrono::milliseconds listing_timeout = std::chrono::seconds(15);
    // One tools/call or resources/read; past it the server is retired.
    std::chrono::milliseconds call_timeout = std::chrono::seconds(50);
    // The "initialize" exchange of a new child.
    std::chrono::milliseconds initialize_timeout = std::chrono::seconds(10);
    // How long closing a transport waits for the child to exit after its standard input closed,
    // before it kills the child's process group.
    std::chrono::milliseconds close_grace = std::chrono::seconds(3);
    // The bounded wait for a child's clean-up when a synchronisation stops a server, and per
    // server at exit.
    std::chrono::milliseconds stop_wait = std::chrono::seconds(3);
    // How long a retirement after a time-out waits for the child's clean-up. A clean-up that
    // never completes would otherwise keep the operation's permit (and the output gate) for good.
    std::chrono::milliseconds retire_wait = std::chrono::seconds(10);
    // Local MCP operations running at once (desktop commands and the edge tool server together).
    std::size_t operation_permits = 32;
    // One line from a server; a longer one ends the stream like a read error.
    std::size_t max_line_bytes = 64 * 1024 * 1024;
};

// Seconds for error texts: whole seconds when the value is whole, else milliseconds as a decimal.
std::string timeout_text(std::chrono::milliseconds timeout);

}
