/*
 * Tells cancellation apart from other failures by rethrowing the stored exception.
 */
#include "common/async/race.h"

namespace zarn::common::async::detail {

bool is_operation_aborted(std::exception_ptr const& error)
{
    // Rethrowing a null exception_ptr is undefined behaviour.
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (boost::system::system_error const& failure) {
        return failure.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}
