/*
 * Admits a local operation without waiting, by taking a counted permit and then a shared hold on
 * the output gate, and moving both into one ticket whose destruction releases them.
 */
#include "edge-core/mcp/local_operation_gate.h"

namespace zarn::edge::mcp {

LocalOperationGate::LocalOperationGate(std::size_t permits)
    : permits_(permits)
{
}

std::expected<common::async::AsyncRwLock::SharedGuard, std::string> LocalOperationGate::acquire_output_gate()
{
    auto guard = output_gate_.try_lock_shared();
    if (!guard)
        return std::unexpected(std::string(protected_browser_session_active));
    return std::move(*guard);
}

std::expected<LocalOperationTicket, std::string> LocalOperationGate::admit()
{
    // An operation refused for lack of permits never touches the gate.
    auto permit = permits_.try_acquire();
    if (!permit)
        return std::unexpected(std::string(too_many_local_operations));
    auto guard = acquire_output_gate();
    if (!guard)
        return std::unexpected(std::move(guard).error()); // the permit goes back with `permit`
    return LocalOperationTicket { std::move(*permit), std::move(*guard) };
}

}
