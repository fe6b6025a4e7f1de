/*
 * Keeps one shared llama-server per slot and kills servers left over from earlier runs. A caller's
 * request either reuses the slot's server or launches a replacement while the slot's mutex is
 * held, so concurrent callers never launch two at once. Callers get shared ownership, which lets a
 * replaced server live until its last user is done. The clean-up works apart from the slot, by
 * scanning /proc.
 */
#include "edge-core/llama/llama_runtime.h"

#include "common/logging/logger.h"
#include "common/logging/logging.h"

#include <charconv>
#include <csignal>
#include <system_error>
#include <unistd.h>

namespace zarn::edge {

namespace {

auto& log()
{
    return common::logging::logger("zarn_edge_core::llama::runtime");
}

// An empty slot never matches. Paths are compared as text, so another spelling of the same model
// file causes a relaunch.
bool matches(std::shared_ptr<LlamaServer> const& server, std::string const& model_path, ServerOpts const& options)
{
    return server && server->model_path() == model_path && server->options() == options;
}

}

std::expected<std::shared_ptr<LlamaServer>, std::string> LlamaServerSlot::ensure(
    std::string const& model_path, ServerOpts const& options, LlamaLaunchSettings const& settings)
{
    std::lock_guard lock(mutex_);
    // A server that ended by itself would fail every chat: it is replaced like a mismatched one.
    if (matches(server_, model_path, options) && !server_->exit_status())
        return server_;
    // A failed launch returns before the slot is touched. The flag is passed by address so that
    // raising it reaches a wait already under way.
    auto launched = launch_llama_server(model_path, options, settings, &abandoning_);
    if (!launched)
        return std::unexpected(std::move(launched).error());
    std::shared_ptr<LlamaServer> fresh(std::move(*launched));
    // The old server stops here unless a chat still holds it.
    server_ = fresh;
    return fresh;
}

void LlamaServerSlot::unload()
{
    std::lock_guard lock(mutex_);
    // Stops the server here, under the lock, unless a chat still holds it.
    server_.reset();
}

std::shared_ptr<LlamaServer> LlamaServerSlot::current()
{
    // Waits for a launch in progress, because ensure() holds the same mutex throughout.
    std::lock_guard lock(mutex_);
    return server_;
}

std::expected<void, std::string> llama_warmup_task(LlamaServerSlot& slot, std::string const& model_path,
    ServerOpts const& options, LlamaLaunchSettings const& settings)
{
    auto server = slot.ensure(model_path, options, settings);
    if (!server)
        return std::unexpected(std::move(server).error());
    return {};
}

// Matches by executable alone, so a server started by this process would be killed too: call it
// before the first launch. It does not wait for the signalled processes to end.
std::vector<int> kill_orphaned_llama_servers(std::filesystem::path const& executable)
{
    std::vector<int> killed;
    std::error_code error;
    // The kernel's exe link holds a resolved path, so the wanted path needs the same form for the
    // comparison to succeed.
    auto const wanted = std::filesystem::weakly_canonical(executable, error);
    if (error)
        return killed;
    int const own_pid = ::getpid();
    std::filesystem::directory_iterator entries("/proc", error);
    if (error)
        return killed;
    for (auto const& entry : entries) {
        auto const name = entry.path().filename().string();
        int pid = 0;
        auto const [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names that are entirely a number are processes: "1234" passes, "self" and "meminfo"
        // do not.
        if (parse_error != std::errc {} || end != name.data() + name.size() || pid == own_pid)
            continue;
        // Each entry has its own error, since a process may end or deny access between the listing
        // and this read without stopping the scan.
        std::error_code read_error;
        auto const exe = std::filesystem::read_symlink(entry.path() / "exe", read_error);
        if (read_error || exe != wanted)
            continue;
        ZARN_LOG_WARN(log(), "killing orphaned llama-server (pid {})", pid);
        // The process may already be gone, so a logged id is returned only if the signal was
        // accepted.
        if (::kill(pid, SIGKILL) == 0)
            killed.push_back(pid);
    }
    return killed;
}

}
