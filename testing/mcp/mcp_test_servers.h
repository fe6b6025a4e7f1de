// The MCP servers of the tests: the real servers from npm (installed by scripts/setup into the
// shared dependency folder, testing/mcp/package-lock.json), the launcher that runs one as its
// grandchild, and the scriptable fake server (fake_mcp_server.py) for what no real server does.
// Plus the /proc scans that prove a server's processes are gone.
#pragma once

#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zarn::test {

inline std::filesystem::path mcp_server_bin(std::string_view name)
{
    return std::filesystem::path(ZARN_DEPS_DIR) / "mcp-servers" / "node_modules" / ".bin" / name;
}

inline std::filesystem::path mcp_everything_server()
{
    return mcp_server_bin("mcp-server-everything");
}
inline std::filesystem::path mcp_filesystem_server()
{
    return mcp_server_bin("mcp-server-filesystem");
}
inline std::filesystem::path mcp_node_modules()
{
    return std::filesystem::path(ZARN_DEPS_DIR) / "mcp-servers" / "node_modules";
}

// Runs ZARN_MCP_LAUNCHED (an environment entry) as the grandchild of whoever starts it.
inline std::filesystem::path mcp_grandchild_launcher()
{
    return std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "mcp" / "launch_as_grandchild.sh";
}

inline std::filesystem::path fake_mcp_server()
{
    return std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "mcp" / "fake_mcp_server.py";
}

// The file's bytes; empty when it cannot be read (the process is gone, or it is not ours).
inline std::string read_proc_file(std::filesystem::path const& path)
{
    std::string text;
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;) {
        ssize_t const count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}

inline bool is_process_entry(std::filesystem::path const& entry, int& pid)
{
    std::string const name = entry.filename().string();
    return !name.empty()
        && std::from_chars(name.data(), name.data() + name.size(), pid).ptr == name.data() + name.size();
}

// Live processes whose environment holds the entry `marker` ("NAME=value").
inline std::vector<int> processes_with_environment_entry(std::string const& marker)
{
    std::vector<int> found;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        int pid = 0;
        if (!is_process_entry(entry.path(), pid))
            continue;
        std::string const environment = read_proc_file(entry.path() / "environ");
        std::string_view rest = environment;
        while (!rest.empty()) {
            auto const end = rest.find('\0');
            if (rest.substr(0, end) == marker) {
                found.push_back(pid);
                break;
            }
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    return found;
}

// Our children, in any state, or only those that have exited but were never reaped.
inline std::vector<int> child_processes(bool zombies_only = false)
{
    std::vector<int> children;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        int pid = 0;
        if (!is_process_entry(entry.path(), pid))
            continue;
        std::string const stat = read_proc_file(entry.path() / "stat");
        auto const close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char const state = stat[close + 2];
        int parent = 0;
        std::string_view const after = std::string_view(stat).substr(close + 4);
        std::from_chars(after.data(), after.data() + after.size(), parent);
        if (parent == ::getpid() && (!zombies_only || state == 'Z'))
            children.push_back(pid);
    }
    return children;
}

// Our children that have exited but were never reaped.
inline std::vector<int> zombie_children()
{
    return child_processes(true);
}

}
