// Reading what a zarn-test-shell child prints: its ready line comes on standard output once its
// windows exist.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zarn::desktop::test {

// The first line the child writes on the descriptor, within the limit; empty when none came.
inline std::string read_line(int descriptor, std::chrono::milliseconds limit)
{
    std::string line;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched { .fd = descriptor, .events = POLLIN, .revents = 0 };
        if (::poll(&watched, 1, 100) <= 0)
            continue;
        char byte = 0;
        if (::read(descriptor, &byte, 1) != 1)
            return {};
        if (byte == '\n')
            return line;
        line.push_back(byte);
    }
    return {};
}

}
