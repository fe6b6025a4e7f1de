// The kit installer's handler of "cookbook_request": one task per message. It checks the request
// against the connection it came on (cookbook_request.h), answers "capabilities", "status" and
// "cancel" from the kit store, and runs "start": admission under the store's admission lock, the
// "preparing" receipt, download and extraction (cookbook_archive.h), the kit's request file and
// the supervisor script, and the supervisor itself, started detached so that it outlives the
// program. Every message with a usable "request_id" gets exactly one "cookbook_result"; there are
// no progress messages: the cloud polls with "status".
//
// Start answers only after the download and the extraction (bounded by their limits). From the
// supervisor's start on, only the supervisor writes the receipt. The program keeps a waiter task
// per supervisor that reaps it when it exits; nothing reattaches after a restart.
//
// Threads: tasks of the runtime; store work runs on the blocking pool.
#pragma once

#include "common/json/json_fwd.h"
#include "edge-core/ws/cookbook/cookbook_archive.h"
#include "edge-core/ws/cookbook/cookbook_request.h"
#include "edge-core/ws/outbox.h"
#include "edge-core/ws/ws_router.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zarn::edge::cookbook {

// The whole task of one message: at most one reply pushed into `outbox`.
boost::asio::awaitable<void> handle_cookbook_request(std::shared_ptr<CookbookServices const> services,
    std::filesystem::path data_dir, Outbox outbox, std::string connection_url, common::json::Value message);

// The answer of one checked request: a receipt (or the capabilities), or an error code.
boost::asio::awaitable<std::expected<common::json::Value, std::string>> answer_cookbook_request(
    std::shared_ptr<CookbookServices const> services, std::filesystem::path data_dir, CheckedCookbookRequest checked);

// Admission, preparation and launch of a checked "start".
boost::asio::awaitable<std::expected<common::json::Value, std::string>> start_kit_execution(
    std::shared_ptr<CookbookServices const> services, CookbookRequest request, std::filesystem::path data_dir,
    std::string archive_url, std::string identity_hash);

// The handler for the link's table.
WsHandlerTable::UrlTask cookbook_request_handler(std::shared_ptr<CookbookServices const> services);

}
