/*
 * Checks a request message and pushes its answer to the outbox; a start also downloads, unpacks
 * and launches a kit under a detached supervisor process. The lasting state is on disk: a folder
 * per identity hash and execution id, holding the receipt that later requests read. A start runs
 * in a fixed order: admission under a lock, fetch, extraction, staging of the supervisor's files,
 * launch. Status and cancel only look the folder up, and cancel signals the supervisor by leaving
 * a file there. Store work runs as jobs on the blocking pool, so the coroutines don't block on it.
 */
#include "edge-core/ws/cookbook/cookbook_handler.h"

#include "common/async/spawn_blocking.h"
#include "common/files/atomic_write.h"
#include "common/json/json_value.h"
#include "common/process/child_async.h"
#include "edge-core/ws/cookbook/kit_scripts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <system_error>
#include <utility>

namespace zarn::edge::cookbook {

namespace fs = std::filesystem;
namespace json = common::json;
namespace process = common::process;

namespace {

using Answer = std::expected<json::Value, std::string>;

std::unexpected<std::string> failure(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// Runs store work on the blocking pool; a job the pool could not run answers `fallback`.
template <typename F>
boost::asio::awaitable<Answer> on_blocking_pool(
    std::shared_ptr<CookbookServices const> const& services, F job, std::string_view fallback)
{
    // Two layers of result: the outer one says whether the pool ran the job, the inner one is the
    // job's own answer, passed on unchanged.
    auto done = co_await common::async::spawn_blocking(services->blocking_executor, std::move(job));
    if (!done)
        co_return failure(fallback);
    co_return std::move(*done);
}

// The kit store as it exists; none when it was never created or cannot be resolved.
std::optional<fs::path> resolved_store(fs::path const& data_dir)
{
    std::error_code error;
    // canonical needs an existing path and returns an absolute one with links resolved, so every
    // path built on the store inherits that.
    fs::path store = fs::canonical(data_dir / "cookbooks", error);
    if (error)
        return std::nullopt;
    return store;
}

// "uncertain" counts as live, so a cancel still reaches a run whose fate is not known. A receipt
// that is no object or has no state counts as ended.
bool is_live_state(json::Value const& receipt)
{
    if (!receipt.is_object())
        return false;
    auto const state = receipt.find("state");
    return state != receipt.end() && (*state == "running" || *state == "preparing" || *state == "uncertain");
}

Answer answer_status(fs::path const& data_dir, std::string const& identity_hash, CookbookRequest const& request,
    CookbookServices const& services)
{
    // Asking never creates the store: on a host where nothing was ever started, the execution is
    // simply unknown.
    auto store = resolved_store(data_dir);
    if (!store)
        return failure(code_unknown_execution);
    fs::path const execution = *store / identity_hash / request.execution_id;
    auto receipt = read_cookbook_receipt(execution, services.limits, *services.clock);
    if (!receipt)
        return receipt;
    // The supervisor notices the file and records "cancelled"; the receipt itself is not touched.
    if (request.operation == "cancel" && is_live_state(*receipt)) {
        // A cancel for an execution that is no longer live skips this and acts as a plain status
        // query.
        if (!common::files::write_file_atomically(execution / "cancel", "cancel"))
            return failure(code_storage_unavailable);
    }
    // This is the receipt as read before the cancel file was written, so the answer to a cancel
    // can still say "running"; a later status query shows the outcome.
    return receipt;
}

// What admission found: a receipt to answer with at once, or a new execution to prepare.
struct Admission {
    // When false, `receipt` is the stored one and the start ends with it; when true, it is the
    // "preparing" receipt just written.
    bool is_new = false;
    json::Value receipt;
    fs::path store;
    fs::path execution;
};

// Decides under the store's lock whether a start is new. Two starts with the same id can't both
// find the folder missing: the second waits for or fails on the lock, or finds the first one's
// folder.
std::expected<Admission, std::string> admit(fs::path const& data_dir, std::string const& identity_hash,
    CookbookRequest const& request, std::string const& fingerprint, CookbookServices const& services)
{
    // Must come before resolved_store, which finds nothing while the folder doesn't exist.
    if (auto made = cookbook_ensure_dir(data_dir / "cookbooks"); !made)
        return std::unexpected(made.error());
    auto store = resolved_store(data_dir);
    if (!store)
        return failure(code_unknown_execution);
    // The identity hash is part of the path, so the same execution id under another identity is a
    // separate execution.
    fs::path const execution = *store / identity_hash / request.execution_id;
    // Held for the check and the creation only.
    auto lock = cookbook_admission_lock(*store, services.limits);
    if (!lock)
        return std::unexpected(lock.error());

    if (path_exists(execution)) {
        // One execution id maps to one start payload and one run: a retry needs a new id.
        auto receipt = read_cookbook_receipt(execution, services.limits, *services.clock);
        if (!receipt)
            return std::unexpected(receipt.error());
        auto const stored = receipt->is_object() ? receipt->find("fingerprint") : receipt->end();
        // A repeat of the same start has the same fingerprint and gets the stored receipt. The
        // same id with a different payload, or a receipt without a fingerprint, is a conflict.
        if (!receipt->is_object() || stored == receipt->end() || *stored != fingerprint)
            return failure("execution_conflict");
        return Admission { .is_new = false, .receipt = std::move(*receipt), .store = *store, .execution = execution };
    }
    if (auto made = cookbook_ensure_dir(execution.parent_path()); !made)
        return std::unexpected(made.error());
    if (auto made = cookbook_ensure_dir(execution); !made)
        return std::unexpected(made.error());
    json::Value receipt = new_preparing_receipt(request.execution_id, fingerprint, unix_now_secs(*services.clock));
    // Written before the lock is released, so the next holder finds a folder that already has its
    // receipt.
    if (auto written = write_cookbook_json(execution / "receipt.json", receipt, services.limits); !written)
        return std::unexpected(written.error());
    return Admission { .is_new = true, .receipt = std::move(receipt), .store = *store, .execution = execution };
}

// After a failed download or extraction: nothing of the archive stays, the receipt says why.
Answer fail_preparation(fs::path const& execution, json::Value receipt, std::string const& code, bool discard_files,
    CookbookServices const& services)
{
    // False after a failed launch, where the archive and the unpacked package stay in place.
    // Removal errors are ignored so that they can't keep the failed receipt from being written.
    if (discard_files) {
        std::error_code ignored;
        fs::remove(execution / "archive.zip", ignored);
        fs::remove_all(execution / "package", ignored);
    }
    return write_failed_receipt(execution, std::move(receipt), code, unix_now_secs(*services.clock), services.limits);
}

// Reaps the supervisor when it exits; the program does nothing else with it.
boost::asio::awaitable<void> cookbook_wait_child(std::shared_ptr<process::Child> child)
{
    auto executor = co_await boost::asio::this_coro::executor;
    // The shared pointer in this coroutine's frame keeps the child alive for the whole wait.
    co_await process::async_wait(*child, executor);
    // A finished child without kill-on-drop is only reaped when dropped.
    child.reset();
}

}

// Carries a start from admission to launch. It answers as soon as the supervisor is launched,
// without waiting for the installation; progress is read later through status requests.
// `request.start` must be set, since it is dereferenced at once.
boost::asio::awaitable<std::expected<json::Value, std::string>> start_kit_execution(
    std::shared_ptr<CookbookServices const> services, CookbookRequest request, fs::path data_dir,
    std::string archive_url, std::string identity_hash)
{
    KitStart const& start = *request.start;
    std::string const fingerprint = cookbook_fingerprint(start_value(start));

    // Captures copies, because `request` is still needed after the job: `start` refers into it.
    auto admit_job = [services, data_dir, identity_hash, request, fingerprint] {
        return admit(data_dir, identity_hash, request, fingerprint, *services);
    };
    auto admitted = co_await common::async::spawn_blocking(services->blocking_executor, std::move(admit_job));
    if (!admitted)
        co_return failure(code_storage_unavailable);
    if (!*admitted)
        co_return std::unexpected(std::move(admitted->error()));
    Admission admission = std::move(**admitted);
    // A repeated start ends here, so it never downloads or launches a second time.
    if (!admission.is_new)
        co_return std::move(admission.receipt);

    std::optional<std::string> failed
        = co_await fetch_kit_archive(services, archive_url, start.archive_sha256, admission.execution);
    // Runs only when the fetch reported nothing, so `failed` keeps the code of the first step that
    // failed. The expected folder joins name and version: "demo" and "1.2" give "demo-1.2".
    if (!failed)
        failed = co_await run_kit_extractor(services, admission.execution, start.name + "-" + start.version);
    if (failed) {
        auto fail_job = [services, execution = admission.execution, receipt = admission.receipt, code = *failed] {
            return fail_preparation(execution, receipt, code, true, *services);
        };
        co_return co_await on_blocking_pool(services, std::move(fail_job), code_storage_unavailable);
    }

    // Both files must be on disk before the launch, which runs runner.py from this folder.
    auto stage_job
        = [services, execution = admission.execution,
              kit_request = kit_request_value(start, request.expected)]() -> std::expected<void, std::string> {
        if (auto written = write_cookbook_json(execution / "kit-request.json", kit_request, services->limits); !written)
            return written;
        if (!common::files::write_file_atomically(execution / "runner.py", generated::installer_supervisor_script))
            return failure(code_storage_unavailable);
        return {};
    };
    auto staged = co_await common::async::spawn_blocking(services->blocking_executor, std::move(stage_job));
    if (!staged || !*staged)
        co_return failure(code_storage_unavailable);

    // The supervisor outlives this task and the program: a session of its own, no death signal.
    auto launch_job
        = [program = services->limits.python_program, execution = admission.execution, store = admission.store] {
              // Both paths descend from the canonical store, so they are absolute and don't depend
              // on the new process's working directory.
              return process::spawn_detached(
                  program, { "-I", (execution / "runner.py").string(), execution.string(), store.string() });
          };
    auto launched = co_await common::async::spawn_blocking(services->blocking_executor, std::move(launch_job));
    if (!launched || !*launched) {
        auto fail_job = [services, execution = admission.execution, receipt = admission.receipt] {
            return fail_preparation(execution, receipt, "python_unavailable", false, *services);
        };
        co_return co_await on_blocking_pool(services, std::move(fail_job), code_storage_unavailable);
    }
    auto child = std::make_shared<process::Child>(std::move(**launched));
    auto executor = co_await boost::asio::this_coro::executor;
    // The detached task takes over the child, so the answer below need not wait for the supervisor
    // to exit.
    boost::asio::co_spawn(executor, cookbook_wait_child(std::move(child)), boost::asio::detached);
    co_return std::move(admission.receipt);
}

boost::asio::awaitable<std::expected<json::Value, std::string>> answer_cookbook_request(
    std::shared_ptr<CookbookServices const> services, fs::path data_dir, CheckedCookbookRequest checked)
{
    CookbookRequest& request = checked.request;
    if (request.operation == "capabilities")
        co_return cookbook_capabilities();
    // Computed before the start branch moves `request` away.
    std::string identity_hash = cookbook_identity_hash(request.expected);
    if (request.operation == "start") {
        co_return co_await start_kit_execution(
            services, std::move(request), std::move(data_dir), *checked.archive_url, std::move(identity_hash));
    }
    auto status_job = [services, data_dir, identity_hash, request] {
        return answer_status(data_dir, identity_hash, request, *services);
    };
    co_return co_await on_blocking_pool(services, std::move(status_job), code_receipt_unavailable);
}

boost::asio::awaitable<void> handle_cookbook_request(std::shared_ptr<CookbookServices const> services,
    fs::path data_dir, Outbox outbox, std::string connection_url, json::Value message)
{
    // Without a request id there is nothing to address an answer to, so the message is dropped
    // silently.
    auto const request_id = cookbook_request_id(message);
    if (!request_id)
        co_return;
    auto checked = check_cookbook_request(message, connection_url, services->limits.request_max_bytes);
    Answer answer = failure("");
    if (checked)
        answer = co_await answer_cookbook_request(services, std::move(data_dir), std::move(*checked));
    else
        answer = std::unexpected(std::move(checked.error()));
    // Results and refusals leave through this one push, under the id of the request.
    outbox_push(outbox, cookbook_result_text(*request_id, answer));
}

WsHandlerTable::UrlTask cookbook_request_handler(std::shared_ptr<CookbookServices const> services)
{
    // The closure may be called many times, so it copies the shared services and moves only its
    // own arguments. The coroutine takes its parameters by value and so doesn't depend on the
    // closure's lifetime.
    return [services](WsHandlerContext context, Outbox outbox, std::string url, json::Value message) {
        return handle_cookbook_request(
            services, std::move(context.data_dir), std::move(outbox), std::move(url), std::move(message));
    };
}

}
