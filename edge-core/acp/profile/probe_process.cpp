#include "edge-core/acp/profile/probe_process.h"

#include "common/async/runtime.h"

namespace zarn::edge::acp {

std::expected<ContainedChild, std::string> contain_probe_process(
    common::process::SpawnOptions command, common::async::Runtime& runtime)
{
    command.kill_on_drop = true;
    return platform::contain_process_tree(command, runtime.executor(), runtime.blocking_executor());
}

boost::asio::awaitable<void> stop_probe_process(platform::LinuxProcessTree& tree, std::chrono::milliseconds wait)
{
    // A tree that cannot be killed as a whole is still killed by group when it is dropped.
    (void)tree.terminate();
    (void)co_await tree.reap(wait);
}

}
