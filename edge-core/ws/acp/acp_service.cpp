/*
 * Binds the agent handlers into the router's table and opens turn journals for them. Each table
 * member is a lambda with its own shared pointer to the one service, so the service lives as long
 * as the table or a started task needs it. Journals are opened through the registry the service
 * shares, on the blocking executor, with failures turned into text.
 */
#include "edge-core/ws/acp/acp_service.h"

#include "common/async/spawn_blocking.h"
#include "edge-core/ws/acp/acp_cancel.h"
#include "edge-core/ws/acp/acp_install.h"
#include "edge-core/ws/acp/acp_list.h"
#include "edge-core/ws/acp/acp_manage.h"
#include "edge-core/ws/acp/acp_profiles.h"
#include "edge-core/ws/acp/acp_sessions.h"
#include "edge-core/ws/acp/acp_turn_request.h"
#include "edge-core/ws/acp/acp_turn_state.h"

namespace zarn::edge::acp {

using common::json::Value;

std::filesystem::path turn_journal_folder(std::filesystem::path const& data_dir)
{
    return data_dir / "acp-turns";
}

boost::asio::awaitable<std::expected<std::shared_ptr<TurnJournal>, std::string>> open_service_journal(
    std::shared_ptr<AcpService const> service, std::filesystem::path data_dir)
{
    // The task holds its own share of the registry and a finished path, so it borrows nothing from
    // this coroutine while it runs on the blocking executor.
    auto open = [journals = service->journals, folder = turn_journal_folder(data_dir)] {
        return open_turn_journal(*journals, folder);
    };
    auto opened = co_await common::async::spawn_blocking(service->blocking_executor, std::move(open));
    if (!opened)
        co_return std::unexpected(opened.error().to_string());
    // The inner result is handed on whole: it carries either the journal or the text of why it did
    // not open. Only a failure of the task itself is converted above.
    co_return std::move(*opened);
}

void install_acp_handlers(WsHandlerTable& table, std::shared_ptr<AcpService const> service)
{
    using Task = WsHandlerTable::Task;
    // Each member hands its message to a coroutine that takes everything by value.
    auto with_context_outbox = [&service](auto handler) {
        // The outer lambda borrows the service and is used only within this function; the inner
        // one copies it because it stays in the table. The inner lambda is not a coroutine itself:
        // it passes the pointer on as an argument, so a running task does not depend on this
        // closure.
        return [service, handler](WsHandlerContext context, Outbox outbox, Value message) -> Task {
            return handler(service, std::move(context), std::move(outbox), std::move(message));
        };
    };
    auto with_outbox = [&service](auto handler) {
        return [service, handler](Outbox outbox, Value message) -> Task {
            return handler(service, std::move(outbox), std::move(message));
        };
    };
    table.handle_acp_request = [service](WsHandlerContext context, Value message) -> Task {
        return handle_acp_request(service, std::move(context), std::move(message));
    };
    table.handle_acp_cancel
        = [service](Value message) -> Task { return handle_acp_cancel(service, std::move(message)); };
    // Called directly with a borrowed message and with nothing for the router to await, unlike the
    // neighbouring members, which return a task and own their message.
    table.handle_acp_permission_response
        = [service](Value const& message) { handle_acp_permission_response(*service, message); };
    table.handle_acp_turn_state = with_context_outbox(&handle_acp_turn_state);
    table.handle_acp_turn_ack = with_context_outbox(&handle_acp_turn_ack);
    table.handle_acp_session_open = with_outbox(&handle_acp_session_open);
    table.handle_acp_session_close = with_outbox(&handle_acp_session_close);
    table.handle_acp_config_get = with_outbox(&handle_acp_config_get);
    table.handle_acp_config_set = with_outbox(&handle_acp_config_set);
    table.handle_acp_config_options = with_outbox(&handle_acp_config_options);
    table.handle_acp_uninstall = with_context_outbox(&handle_acp_uninstall);
    table.handle_acp_enable = with_context_outbox(&handle_acp_enable);
    table.handle_acp_edit = with_context_outbox(&handle_acp_edit);
    table.handle_acp_update = with_context_outbox(&handle_acp_update);
    table.handle_acp_profile = with_context_outbox(&handle_acp_profile);
    table.handle_acp_list = with_context_outbox(&handle_acp_list);
    table.handle_acp_catalog = with_context_outbox(&handle_acp_catalog);
    table.handle_acp_install = with_context_outbox(&handle_acp_install);
}

}
