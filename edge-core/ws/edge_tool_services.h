// The process-wide state of the edge tool server, the MCP server this program offers the cloud over
// the websocket (edge_mcp_dispatcher.h). Start-up makes one EdgeToolServices and shares it with
// the handler of every connection; it outlives connections.
//
//   servers            the user's local MCP servers, with the output gate and the local operation
//                      permits that the desktop's MCP commands share (local_mcp_servers.h)
//   tool_routes        tool name → local server id, replaced whole by every tools/list
//   resource_routes    resource URI → local server id, replaced whole by every resources/list
//   screenshot_consent whether the user lets the cloud take screenshots; off at start, set only by
//                      the web interface's command
//   http_permits       the bound on authenticated HTTP requests running at once (4)
//   secret_access      the secret vault as the secret tools reach it; start-up sets it once, before
//                      any connection is served; none: no alias is ever active
//   browser            the protected browser with its session slot and operation lock
//                      (protected_browser_session.h); null until the vault is set up
//
// Threads: any task or thread. A route table is locked for one lookup or one replacement, never
// across a wait; the consent is an atomic flag that orders nothing else.
#pragma once

#include "common/http/resolver.h"
#include "edge-core/secrets/audit.h"
#include "edge-core/secrets/http/authenticated_http_permits.h"
#include "edge-core/secrets/http/secret_http_limits.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::edge::mcp {
class LocalMcpServers;
}

namespace zarn::edge::secrets {
struct SecretVaultState;
class SecretFieldSource;
}

namespace zarn::edge {

class ProtectedBrowser;

// Names (tool names, resource URIs) to the local server that offered them in the latest listing.
class LocalRouteTable {
public:
    std::optional<std::string> server_for(std::string const& name) const;
    void replace(std::map<std::string, std::string> routes);

private:
    // Guards routes_.
    mutable std::mutex mutex_;
    std::map<std::string, std::string> routes_;
};

class ScreenshotConsent {
public:
    bool is_given() const { return is_given_.load(std::memory_order_relaxed); }
    void set(bool is_given) { is_given_.store(is_given, std::memory_order_relaxed); }

private:
    std::atomic<bool> is_given_ { false };
};

// What the secret tools need from the vault; every pointer is set.
struct EdgeSecretAccess {
    std::shared_ptr<secrets::SecretVaultState> vault;
    // The providers by kind ("one_password", "native").
    std::shared_ptr<secrets::SecretFieldSource> one_password;
    std::shared_ptr<secrets::SecretFieldSource> native;
    // Looks destination names up once per request. The program's runs getaddrinfo on the runtime's
    // transfer pool, not the blocking pool: a lookup waits on DNS servers, that is on the network.
    std::shared_ptr<common::http::Resolver const> resolver;
    secrets::SecretHttpLimits http_limits {};
    secrets::SecretAuditOptions audit {};
};

struct EdgeToolServices {
    explicit EdgeToolServices(std::shared_ptr<mcp::LocalMcpServers> local_servers)
        : servers(std::move(local_servers))
    {
    }
    EdgeToolServices(EdgeToolServices const&) = delete;
    EdgeToolServices& operator=(EdgeToolServices const&) = delete;

    std::shared_ptr<mcp::LocalMcpServers> servers;
    LocalRouteTable tool_routes;
    LocalRouteTable resource_routes;
    ScreenshotConsent screenshot_consent;
    secrets::AuthenticatedHttpPermits http_permits;
    std::shared_ptr<EdgeSecretAccess const> secret_access;
    std::shared_ptr<ProtectedBrowser> browser;
};

}
