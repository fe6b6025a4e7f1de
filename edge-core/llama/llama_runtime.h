// The one shared llama server of the process, and the start-up clean-up of servers an earlier run
// left behind.
//
// LlamaServerSlot holds at most one server. ensure() gives the running server while the model path
// and all three options match and its process still runs; otherwise it launches a new one (the old
// one keeps running meanwhile and stays in the slot if the launch fails), puts it in and releases
// the slot's reference to the old one, which stops when its last chat lets go. unload() empties
// the slot. Both hold the slot's mutex for their whole run, a launch's health wait included, so an
// unload during a launch waits for it and then unloads the new server. abandon_launches() (the
// program's exit) makes a launch in its health wait give up at its next poll, so that the exit does
// not wait for the whole health deadline; a later ensure() fails the same way.
//
// Threads: ensure() and unload() from the blocking pool only (they block for a launch). The shared
// LlamaServer they hand out may be used from any thread.
#pragma once

#include "edge-core/llama/llama_server.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace zarn::edge {

class LlamaServerSlot {
public:
    std::expected<std::shared_ptr<LlamaServer>, std::string> ensure(
        std::string const& model_path, ServerOpts const& options, LlamaLaunchSettings const& settings);
    void unload();
    void abandon_launches() { abandoning_.store(true); }

    // The server in the slot, for tests and diagnostics.
    std::shared_ptr<LlamaServer> current();

private:
    // Guards server_; held through a whole launch.
    std::mutex mutex_;
    std::shared_ptr<LlamaServer> server_;
    std::atomic<bool> abandoning_ { false };
};

// The blocking work of inference_warmup: ensure() and drop the reference at once, so the server
// stays in the slot only.
std::expected<void, std::string> llama_warmup_task(LlamaServerSlot& slot, std::string const& model_path,
    ServerOpts const& options, LlamaLaunchSettings const& settings);

// Sends SIGKILL to every process of this user whose executable (/proc/<pid>/exe, canonical) is
// `executable`, ourselves excepted, logging "killing orphaned llama-server (pid {})". Processes we
// may not read are skipped; nothing is reported. Returns the ids signalled.
std::vector<int> kill_orphaned_llama_servers(std::filesystem::path const& executable);

}
