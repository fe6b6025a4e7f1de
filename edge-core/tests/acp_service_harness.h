// Shared by the agent service's tests: the service's handlers in a router's table over a fresh
// journal registry (manual clock), agent services without agents, a recording host and a link whose
// open connection is an outbox the test reads.
//
//     AcpServiceHarness harness;
//     harness.route(R"({"type":"acp_turn_state","request_id":"r1"})");
//     EXPECT_EQ(harness.next_written(), R"(...)");
//
// Messages are routed from a task of the runtime, as the socket loop routes them, so a handler that
// answers before its first wait has queued its answer when route() returns.
#pragma once

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/files/atomic_write.h"
#include "common/json/json_value.h"
#include "common/time/clock_manual.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/tests/ws_recording_host.h"
#include "edge-core/ws/acp/acp_service.h"
#include "edge-core/ws/link_state.h"
#include "edge-core/ws/mcp_request_table.h"
#include "edge-core/ws/outbox.h"
#include "edge-core/ws/ws_router.h"
#include "testing/temp_folder.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::edge::acp::test {

class AcpServiceHarness {
public:
    AcpServiceHarness()
    {
        JournalOptions options { .clock = clock };
        options.write_faults = write_faults;
        options.lock.wait_limit = std::chrono::milliseconds(60);
        journals = std::make_shared<JournalRegistry>(std::move(options));
        agents->clock = clock;
        link->lock()->outbox = pair.outbox;
        service = std::make_shared<AcpService const>(AcpService {
            .agents = agents,
            .journals = journals,
            .link_state = link,
            .clock = clock,
            .executor = runtime.executor(),
            .blocking_executor = runtime.blocking_executor(),
            .registry = nullptr,
            .transfer_executor = runtime.transfer_executor(),
        });
        auto table = std::make_shared<WsHandlerTable>();
        install_acp_handlers(*table, service);
        router = WsRouter { .executor = runtime.executor(), .handlers = table };
    }

    void route(std::string_view text)
    {
        auto routing = [this, text]() -> boost::asio::awaitable<void> {
            route_ws_message(router, context, pair.outbox, text, mcp, "ws://127.0.0.1/ws");
            co_return;
        };
        (void)common::async::block_on(runtime, routing());
    }

    // The next message the connection would write; "<nothing>" after `limit`.
    std::string next_written(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        auto taken = common::async::block_on(runtime, common::async::with_timeout(limit, outbox_next(pair.receiver)));
        if (!taken || !*taken || !**taken)
            return "<nothing>";
        return std::move(***taken);
    }

    // The journal the handlers use.
    std::shared_ptr<TurnJournal> journal()
    {
        auto opened = journals->open(turn_journal_folder(data_dir.path()));
        return opened ? *opened : nullptr;
    }

    common::async::Runtime runtime {};
    zarn::test::TempFolder data_dir { "zarn-acp-service" };
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    // Set fail_with to make the journal's snapshot writes fail.
    std::shared_ptr<common::files::AtomicWriteFaults> write_faults
        = std::make_shared<common::files::AtomicWriteFaults>();
    std::shared_ptr<JournalRegistry> journals;
    std::shared_ptr<AgentServices> agents = std::make_shared<AgentServices>();
    std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
    std::shared_ptr<edge::test::RecordingHost> host = std::make_shared<edge::test::RecordingHost>();
    WsHandlerContext context { .data_dir = data_dir.path(), .host = host };
    OutboxPair pair = make_outbox();
    std::shared_ptr<AcpService const> service;
    WsRouter router {};
    McpRequestTable mcp {};
};

}
