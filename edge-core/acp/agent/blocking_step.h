// Runs one step that blocks (the journal's fsync, a directory check) on the blocking pool and
// flattens its outcome: the step's own error text, or "{step} task failed: {cause}" when the
// blocking task itself ended abnormally.
//
//     auto retain = [agent, key, session] { return retain_session_dossier(*agent, key, *session); };
//     auto retained = co_await blocking_step(executor, "retain dossier", std::move(retain));
#pragma once

#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace zarn::edge::acp {

template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> blocking_step(common::async::Executor executor, std::string_view step, F function)
{
    auto outcome = co_await common::async::spawn_blocking(std::move(executor), std::move(function));
    if (!outcome)
        co_return R(
            std::unexpect, common::task_failure_text(step, common::TaskFailureWording::Failed, outcome.error()));
    co_return std::move(*outcome);
}

}
