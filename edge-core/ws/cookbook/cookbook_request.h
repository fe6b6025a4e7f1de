// The cloud's "cookbook_request" message: its checks, in the fixed order whose first failure
// decides the reply's error code, the proof that the request is meant for this device and this
// connection, and the "cookbook_result" reply.
//
// Codes of the checks: "request_too_large", "invalid_request", "unsupported_protocol",
// "invalid_connection", "device_not_manageable", "identity_mismatch".
//
// The connection's own URL (as the link opened it) decides: its query must carry this request's
// device_id and acp_manageable=true, and the cloud's API address derived from it must be the
// request's "api_url". Nothing stored takes part. Pure functions; any thread.
#pragma once

#include "common/json/json_fwd.h"
#include "common/json/json_value.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::edge::cookbook {

// Who and where a request is for, each string exactly as received.
struct KitIdentity {
    std::string api_url;
    std::string user_id;
    std::string tenant_id;
    std::string device_id;
};

struct KitStart {
    std::string name;
    std::string version;
    std::string archive_sha256;
    std::string action; // "preview" or "install"
    common::json::Value answers;
    std::optional<std::string> digest;
};

struct CookbookRequest {
    std::string request_id;
    std::string operation; // "capabilities", "status", "cancel" or "start"
    std::string execution_id;
    KitIdentity expected;
    std::optional<KitStart> start;
};

// A request that passed every check, with the addresses derived from the connection.
struct CheckedCookbookRequest {
    CookbookRequest request;
    // The archive address of a "start": the connection's scheme (http for ws, https for wss),
    // host and port, path `<connection path without /ws>/docs/cookbooks/<name>-<version>.zip`.
    std::optional<std::string> archive_url;
};

// A-Z, a-z, 0-9, "_" and "-", 1 to 128 of them.
bool is_kit_token(std::string_view text);

// The "request_id" of a message that can be answered at all (an object whose "request_id" is a
// kit token); none when the message gets no reply.
std::optional<std::string> cookbook_request_id(common::json::Value const& message);

// Every check after the request id, in order; the first failure's code.
std::expected<CheckedCookbookRequest, std::string> check_cookbook_request(
    common::json::Value const& message, std::string_view connection_url, std::size_t max_request_bytes);

// Whether the connection's query pairs carry device_id = `device_id` / acp_manageable = true.
bool connection_has_device(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view device_id);
bool connection_is_manageable(std::vector<std::pair<std::string, std::string>> const& pairs);

// The SHA-256 (lowercase hex) of {"api_url","user_id","tenant_id","device_id"} as compact JSON:
// the name of the identity's folder in the kit store.
std::string cookbook_identity_hash(KitIdentity const& identity);

// The start part as the fingerprint and the kit's request file see it:
// {"name","version","archive_sha256","action","answers","digest"} (digest a string or null).
common::json::Value start_value(KitStart const& start);

// The kit's request file: {"action","answers","digest","expected":{…}}.
common::json::Value kit_request_value(KitStart const& start, KitIdentity const& identity);

// {"protocol":1,"state":"ready","edge_version":…}.
common::json::Value cookbook_capabilities();

// The compact text of the reply: {"action":"cookbook_result","protocol":1,"request_id",…} with
// "receipt", or with "error" and "error_code" both set to the code.
std::string cookbook_result_text(
    std::string_view request_id, std::expected<common::json::Value, std::string> const& answer);

}
