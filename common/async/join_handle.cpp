#include "common/async/join_handle.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace zarn::common::async::detail {

TaskControl::TaskControl(Executor strand)
    : strand_(std::move(strand))
{
}

void TaskControl::request_abort()
{
    is_abort_requested_.store(true);
    boost::asio::post(strand_, [self = shared_from_this()] {
        // Once finished, the coroutine's cancellation state may be gone.
        if (!self->is_finished())
            self->signal_.emit(boost::asio::cancellation_type::terminal);
    });
}

TaskError TaskControl::classify(std::exception_ptr error) const
{
    try {
        std::rethrow_exception(error);
    } catch (boost::system::system_error const& failure) {
        if (failure.code() == boost::asio::error::operation_aborted && is_abort_requested_.load())
            return TaskError::cancelled();
        return TaskError::panicked(failure.what());
    } catch (std::exception const& failure) {
        return TaskError::panicked(failure.what());
    } catch (...) {
        return TaskError::panicked({});
    }
}

namespace {

using IoExecutor = boost::asio::io_context::executor_type;
using ContinuationIoExecutor = std::decay_t<decltype(boost::asio::require(
    std::declval<IoExecutor>(), boost::asio::execution::relationship.continuation))>;

// What a task's strand is made on: the io_context executor underneath `executor` when there is one
// (strands unwrapped, a continuation relationship turned back into the default fork), otherwise the
// executor itself.
Executor strand_base(Executor const& executor)
{
    if (auto const* strand = executor.target<boost::asio::strand<IoExecutor>>())
        return strand->get_inner_executor();
    if (auto const* strand = executor.target<boost::asio::strand<ContinuationIoExecutor>>())
        return boost::asio::require(strand->get_inner_executor(), boost::asio::execution::relationship.fork);
    if (auto const* strand = executor.target<boost::asio::strand<Executor>>())
        return strand_base(strand->get_inner_executor());
    return executor;
}

}

// One strand is made per task (a strand costs an allocation and two locked steps of Asio's strand
// service), so the continuation form builds its strand directly instead of rewrapping a plain one.
Executor make_continuation_task_strand(Executor const& executor)
{
    Executor const base = strand_base(executor);
    if (auto const* io_executor = base.target<IoExecutor>())
        return boost::asio::make_strand(
            boost::asio::require(*io_executor, boost::asio::execution::relationship.continuation));
    return boost::asio::make_strand(base);
}

Executor make_task_strand(Executor const& executor)
{
    Executor const base = strand_base(executor);
    if (auto const* io_executor = base.target<IoExecutor>())
        return boost::asio::make_strand(*io_executor);
    return boost::asio::make_strand(base);
}

}
