/*
 * Answers two questions about the machine, what hardware it has and whether a named runtime works,
 * without ever returning an error to the page. Each command moves its blocking work to the pool,
 * gets back a plain record and turns it into JSON; a task that fails is answered with a default
 * record. Hardware figures come from a new snapshot per call, while the GPU result lives in a
 * shared record filled by its first successful probe.
 */
#include "desktop/commands/system_commands.h"

#include <cstdlib>

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/try.h"

namespace zarn::desktop {

namespace {

using common::json::Value;
using common::text::trim_ascii_whitespace;

// What the processor is called when the system names none.
constexpr std::string_view fallback_cpu_brand = "x86_64";

boost::asio::awaitable<CommandResult> system_info(
    std::shared_ptr<const SystemServices> services, CommandRequest request)
{
    // Capturing the services keeps the GpuRecord alive while the pool thread uses it by reference.
    auto collect = [services] { return collect_system_info(services->read_snapshot(), *services->gpu); };
    auto collected
        = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(collect));
    // A collection that faulted answers the empty record rather than an error.
    if (!collected)
        co_return system_info_json(SystemInfo {});
    co_return system_info_json(*collected);
}

boost::asio::awaitable<CommandResult> tools_check_runtime(
    std::shared_ptr<const SystemServices> services, CommandRequest request)
{
    std::string runtime = std::move(request.args.get<std::string>("runtime"));
    auto check = [services, runtime = std::move(runtime)] { return check_runtime(runtime, services->runtime_check); };
    auto checked
        = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(check));
    // A failed task gives the same reply as a missing runtime: installed false, version null.
    if (!checked)
        co_return runtime_status_json(RuntimeStatus {});
    co_return runtime_status_json(*checked);
}

}

std::optional<GpuDevice> const& GpuRecord::get()
{
    // A probe that returns, even with nullopt, settles the record. One that throws leaves the flag
    // unset, so the next call probes again. After that device_ is not written, which lets callers
    // hold the returned reference without a lock.
    std::call_once(once_, [this] {
        // Calling an empty std::function throws, so a record built without a probe skips the call
        // and stays nullopt.
        if (probe_)
            device_ = probe_();
    });
    return device_;
}

Value system_info_json(SystemInfo const& info)
{
    Value json = Value::object();
    json["cpu_brand"] = info.cpu_brand;
    json["cpu_cores"] = info.cpu_cores;
    json["ram_total_bytes"] = info.ram_total_bytes;
    json["ram_available_bytes"] = info.ram_available_bytes;
    json["gpu_name"] = info.gpu ? Value(info.gpu->name) : Value(nullptr);
    json["gpu_budget_bytes"] = info.gpu ? Value(info.gpu->budget_bytes) : Value(nullptr);
    return json;
}

SystemInfo collect_system_info(platform::system::SystemSnapshot const& snapshot, GpuRecord& gpu)
{
    SystemInfo info;
    std::string_view brand;
    // The guard is needed because front() on an empty vector is undefined. The view points into
    // the snapshot and is copied into the record below.
    if (!snapshot.processor_brands.empty())
        brand = trim_ascii_whitespace(snapshot.processor_brands.front());
    info.cpu_brand = std::string(brand.empty() ? fallback_cpu_brand : brand);
    // The list has one entry per processor, so its length is the count: eight entries give 8, even
    // if the first is blank and the fallback brand is used.
    info.cpu_cores = static_cast<std::uint32_t>(snapshot.processor_brands.size());
    info.ram_total_bytes = snapshot.ram_total_bytes;
    info.ram_available_bytes = snapshot.ram_available_bytes;
    info.gpu = gpu.get();
    return info;
}

Value runtime_status_json(RuntimeStatus const& status)
{
    Value json = Value::object();
    json["installed"] = status.installed;
    json["version"] = status.version ? Value(*status.version) : Value(nullptr);
    return json;
}

RuntimeStatus check_runtime(std::string_view runtime, RuntimeCheckOptions const& options)
{
    if (runtime != "node" && runtime != "uv")
        return {};
    std::string search_path;
    // A search path that is set but empty still wins over PATH; with neither present the lookup
    // gets an empty string.
    if (options.search_path) {
        search_path = *options.search_path;
    } else if (char const* path = std::getenv("PATH")) {
        search_path = path;
    }
    auto program = common::process::find_program(runtime, search_path);
    if (!program)
        return {};
    auto ran = common::process::run_to_completion(
        common::process::SpawnOptions {
            .program = program->string(),
            .arguments = { "--version" },
            .stdin_mode = common::process::Stdio::Null,
        },
        common::process::RunLimits { .time_limit = options.time_limit });
    // A run that could not complete and a non-zero exit both count as not installed, even if a
    // version was printed.
    if (!ran || !ran->status.success())
        return {};
    // The decoded text needs its own variable because trimmed is a view into it. "v20.1.0\n" is
    // reported as "v20.1.0"; blank output from a successful run gives installed true with a null
    // version.
    std::string version = common::text::utf8_lossy(ran->stdout_bytes);
    std::string_view trimmed = trim_ascii_whitespace(version);
    RuntimeStatus status { .installed = true, .version = std::nullopt };
    if (!trimmed.empty())
        status.version = std::string(trimmed);
    return status;
}

std::expected<void, std::string> register_system_commands(
    CommandBodies& bodies, std::shared_ptr<const SystemServices> services)
{
    TRY(bodies.set_async(
        "system_info", [services](CommandRequest request) { return system_info(services, std::move(request)); }));
    TRY(bodies.set_async("tools_check_runtime",
        [services](CommandRequest request) { return tools_check_runtime(services, std::move(request)); }));
    return {};
}

}
