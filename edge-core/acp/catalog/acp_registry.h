// Version pinning of catalog agents and the public ACP registry document behind it.
//
// An npx or uvx row is pinned to one release so that restarts run the same code: the release the
// ACP registry names for the row's registry id, else the package registry's latest (npm for npx
// rows, the Python package index for uvx rows). A release that cannot be had, or that is not a
// plain release number, leaves the agent unpinned with a warning (pin_warning_text); it never
// stops an install.
//
// The registry document is fetched by one AcpRegistry per process and kept: a list for an hour,
// a failure for five minutes, so that listings and installs in that time share one download. The
// cache lock is held across the fetch, so at most one registry request is in flight and callers
// that arrive meanwhile use its outcome. Every request is bounded (connect, stall, whole request
// and body size: RegistryLimits), so no caller waits on the lock for longer than one request.
//
// Reasons that resolve_pinned_version gives (the HTTP client's texts stand for transport errors):
//   "registry answered {status}"
//   "decode registry answer: {reader's description}"
//   "the registry answer carried no version"
//   "the registry served '{}' as a version, which this build will not pin: only a plain release
//    number lands after a package name"
// A failed registry fetch carries no reason outward.
//
// Threads: fetch_acp_registry and resolve_pinned_version block for network requests: call them on
// the runtime's transfer pool (refresh_acp_registry_task does), from any number of threads.
#pragma once

#include "common/async/executor.h"
#include "common/error/task_error.h"
#include "common/http/http_request.h"
#include "edge-core/acp/catalog/agent_catalog.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::common {
class Clock;
}

namespace zarn::common::http {
class HttpClient;
}

namespace zarn::edge::acp {

struct RegistryDistribution {
    std::optional<std::string> package {};
    std::vector<std::string> args {};
};

struct RegistryAgent {
    std::string id {};
    std::string name {};
    std::optional<std::string> version {};
    std::optional<std::string> description {};
    std::optional<std::string> icon {};
    // By distribution name, in document order; a repeated name replaces the earlier entry.
    std::vector<std::pair<std::string, RegistryDistribution>> distribution {};
};

// Reads the registry document: {"agents":[...]} or its positional form, each agent and
// distribution as an object or an array of its fields in order. A member named twice in the
// registry, an agent or a distribution, an agent without "id", or text after the document fails
// it. An absent "agents" is an empty list.
std::expected<std::vector<RegistryAgent>, std::string> parse_registry_document(std::string_view text);

// The first agent whose id is exactly `id`.
RegistryAgent const* registry_find_agent(std::vector<RegistryAgent> const& agents, std::string_view id);

// A non-empty text that starts with a digit, holds only ASCII letters, digits, "+", "-" and ".",
// and has no empty piece between dots.
bool is_plain_release_version(std::string_view text);

// "could not reach the registry to pin '{package}' ({reason}) — configured unpinned, so a restart
// may pick up a newer adapter"
std::string pin_warning_text(std::string_view package, std::string_view reason);

// Where the three registries are: origins without a trailing slash (the paths are fixed), and
// whom their certificates must chain to.
struct RegistryEndpoints {
    std::string acp_registry = "https://cdn.agentclientprotocol.com";
    std::string npm = "https://registry.npmjs.org";
    std::string pypi = "https://pypi.org";
    // The embedded public root bundle when empty.
    std::optional<common::http::TlsTrust> trust {};
};

struct RegistryLimits {
    std::chrono::milliseconds connect_timeout { 5'000 };
    // The longest wait for the next bytes of an answer.
    std::chrono::milliseconds stall_timeout { 10'000 };
    // One whole request, so that a trickling answer cannot hold the cache lock for long.
    std::chrono::milliseconds total_timeout { 30'000 };
    std::uint64_t max_body_bytes = 8 * 1024 * 1024;
    std::chrono::seconds list_lifetime { 3'600 };
    std::chrono::seconds failure_lifetime { 300 };
};

class AcpRegistry {
public:
    AcpRegistry(std::shared_ptr<common::http::HttpClient const> client, std::shared_ptr<common::Clock const> clock,
        RegistryEndpoints endpoints = {}, RegistryLimits limits = {});

    // The cached list, or a fresh one; none while the registry is unavailable. Blocking.
    std::optional<std::vector<RegistryAgent>> fetch_acp_registry();

    // The release to pin an npx or uvx row to, or the reason there is none. Blocking.
    std::expected<std::string, std::string> resolve_pinned_version(AgentCatalogEntry const& entry);

private:
    struct Failed { };
    using Entry = std::variant<std::monostate, std::vector<RegistryAgent>, Failed>;

    // The body of a GET to `url`, or the reason it failed.
    std::expected<std::string, std::string> get(std::string const& url) const;

    std::shared_ptr<common::http::HttpClient const> client_;
    std::shared_ptr<common::Clock const> clock_;
    RegistryEndpoints endpoints_;
    RegistryLimits limits_;

    // Guards entry_ and fetched_at_; held across a registry fetch.
    std::mutex mutex_;
    Entry entry_ {};
    std::chrono::steady_clock::time_point fetched_at_ {};
};

// fetch_acp_registry on the transfer pool, for a task to await.
boost::asio::awaitable<std::expected<std::optional<std::vector<RegistryAgent>>, common::TaskError>>
refresh_acp_registry_task(std::shared_ptr<AcpRegistry> registry, common::async::Executor transfer_executor);

}
