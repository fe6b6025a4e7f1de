/*
 * Finds the version to pin for an agent package. AcpRegistry downloads the agent registry
 * document, RegistryReader turns it into RegistryAgent records, and the result, good or failed, is
 * cached under a mutex for a limited time. resolve_pinned_version asks that list first and falls
 * back to the package's own npm or PyPI record. Whichever source supplies the version, it must
 * pass is_plain_release_version before it is returned.
 */
#include "edge-core/acp/catalog/acp_registry.h"

#include "common/async/spawn_blocking.h"
#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/time/clock.h"
#include "edge-core/ws/ws_root_certificates.h"

#include <fmt/format.h>

#include <algorithm>

namespace zarn::edge::acp {

namespace {

using common::json::Value;
using Path = std::vector<common::json::PathStep>;

// Reads the records of the registry document, refusing members repeated in a record.
class RegistryReader {
public:
    explicit RegistryReader(std::vector<common::json::DuplicateMember> duplicates)
        : duplicates_(std::move(duplicates))
    {
    }

    // Takes the document as an object with "agents" or as an array whose single element is the
    // list. An object without "agents" and an empty array both give an empty list, not an error.
    // One malformed agent fails the whole document.
    std::expected<std::vector<RegistryAgent>, std::string> registry(Value const& value)
    {
        Path path;
        std::vector<RegistryAgent> agents;
        Value const* list = nullptr;
        if (value.is_object()) {
            // The path is still empty here, so only members repeated at the top level match;
            // repeats deeper down are checked when their own record is read.
            if (auto repeated = repeated_member(path))
                return std::unexpected(*repeated);
            if (auto found = value.find("agents"); found != value.end()) {
                list = &*found;
                path.emplace_back(std::string("agents"));
            }
        } else if (value.is_array()) {
            if (value.size() > 1)
                return std::unexpected(std::string("invalid length, expected struct Registry with 1 element"));
            if (!value.empty()) {
                list = &value[0];
                path.emplace_back(std::size_t { 0 });
            }
        } else {
            return std::unexpected(std::string("invalid type, expected struct Registry"));
        }
        if (!list)
            return agents;
        if (!list->is_array())
            return std::unexpected(std::string("invalid type for `agents`, expected a sequence"));
        for (std::size_t index = 0; index < list->size(); ++index) {
            path.emplace_back(index);
            auto agent = read_agent((*list)[index], path);
            // Popped before the error check so that the path is back at the list on both outcomes.
            path.pop_back();
            if (!agent)
                return std::unexpected(agent.error());
            agents.push_back(std::move(*agent));
        }
        return agents;
    }

private:
    // The parser reports each repeated member with the path of the object holding it, and only an
    // exact match counts. The path passed in must therefore mirror the document step by step, or a
    // repeat goes unnoticed.
    std::optional<std::string> repeated_member(Path const& path) const
    {
        for (auto const& duplicate : duplicates_) {
            if (duplicate.object_path == path)
                return fmt::format("duplicate field `{}`", duplicate.name);
        }
        return std::nullopt;
    }

    // The record's fields by name, or by position for an array; null for an absent one.
    std::expected<std::vector<Value const*>, std::string> fields(
        Value const& value, Path const& path, std::vector<std::string_view> const& names, std::string_view record)
    {
        // The pointers refer into `value`, so they are valid only while the parsed document lives.
        // An array shorter than `names` leaves the rest null: ["a", "b"] read as an Agent fills id
        // and name and leaves the other four absent. Unknown members of an object are ignored, but
        // a repeated one is refused whatever its name.
        std::vector<Value const*> found(names.size(), nullptr);
        if (value.is_object()) {
            if (auto repeated = repeated_member(path))
                return std::unexpected(*repeated);
            for (std::size_t index = 0; index < names.size(); ++index) {
                if (auto member = value.find(std::string(names[index])); member != value.end())
                    found[index] = &*member;
            }
            return found;
        }
        if (value.is_array()) {
            if (value.size() > names.size())
                return std::unexpected(fmt::format(
                    "invalid length {}, expected struct {} with {} elements", value.size(), record, names.size()));
            for (std::size_t index = 0; index < value.size(); ++index)
                found[index] = &value[index];
            return found;
        }
        return std::unexpected(fmt::format("invalid type, expected struct {}", record));
    }

    static std::expected<std::optional<std::string>, std::string> optional_text(
        Value const* value, std::string_view name)
    {
        // Absent and null both succeed with no text; only a value of another type is an error.
        if (!value || value->is_null())
            return std::nullopt;
        if (!value->is_string())
            return std::unexpected(fmt::format("invalid type for `{}`, expected a string", name));
        return value->get<std::string>();
    }

    static std::expected<std::vector<std::string>, std::string> texts(Value const* value, std::string_view name)
    {
        std::vector<std::string> out;
        // Only an absent member gives the empty list. An explicit null is not an array and is
        // refused, unlike in optional_text.
        if (!value)
            return out;
        if (!value->is_array())
            return std::unexpected(fmt::format("invalid type for `{}`, expected a sequence", name));
        for (auto const& item : *value) {
            if (!item.is_string())
                return std::unexpected(fmt::format("invalid type in `{}`, expected a string", name));
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    std::expected<RegistryDistribution, std::string> read_distribution(Value const& value, Path const& path)
    {
        auto found = fields(value, path, { "package", "args" }, "Distribution");
        if (!found)
            return std::unexpected(found.error());
        auto package = optional_text((*found)[0], "package");
        if (!package)
            return std::unexpected(package.error());
        auto args = texts((*found)[1], "args");
        if (!args)
            return std::unexpected(args.error());
        return RegistryDistribution { std::move(*package), std::move(*args) };
    }

    // Only `id` is required. `path` is extended in place for the nested records and must be handed
    // back as it came, on failure too, because the caller goes on using it for the next agent.
    std::expected<RegistryAgent, std::string> read_agent(Value const& value, Path& path)
    {
        static std::vector<std::string_view> const names { "id", "name", "version", "description", "icon",
            "distribution" };
        auto found = fields(value, path, names, "Agent");
        if (!found)
            return std::unexpected(found.error());
        auto const& field = *found;
        RegistryAgent agent;
        if (!field[0])
            return std::unexpected(std::string("missing field `id`"));
        if (!field[0]->is_string())
            return std::unexpected(std::string("invalid type for `id`, expected a string"));
        agent.id = field[0]->get<std::string>();
        // A name may be absent but not null, since a null member is present and is not a string.
        if (field[1]) {
            if (!field[1]->is_string())
                return std::unexpected(std::string("invalid type for `name`, expected a string"));
            agent.name = field[1]->get<std::string>();
        }
        // The numbers index `names` and `field` alike, so the order of `names` must not change
        // without them.
        for (auto [index, slot] :
            { std::pair { 2, &agent.version }, std::pair { 3, &agent.description }, std::pair { 4, &agent.icon } }) {
            auto text = optional_text(field[index], names[index]);
            if (!text)
                return std::unexpected(text.error());
            *slot = std::move(*text);
        }
        if (auto const* map = field[5]) {
            if (!map->is_object())
                return std::unexpected(std::string("invalid type for `distribution`, expected a map"));
            // The step must match how the record was written, by name or by position. For the
            // first agent of an object document, the "npx" entry is at "agents", 0,
            // "distribution", "npx"; for an agent given as an array, the third step is 5.
            path.emplace_back(value.is_object() ? common::json::PathStep(std::string("distribution"))
                                                : common::json::PathStep(std::size_t { 5 }));
            for (auto const& [name, item] : map->items()) {
                path.emplace_back(name);
                auto distribution = read_distribution(item, path);
                path.pop_back();
                if (!distribution) {
                    // The second pop removes the "distribution" step, which the normal exit
                    // removes after the loop.
                    path.pop_back();
                    return std::unexpected(distribution.error());
                }
                // A vector of pairs keeps the order in which the map is walked. Should a name come
                // up again, the later entry replaces the earlier one in its place.
                auto same
                    = std::ranges::find(agent.distribution, name, &std::pair<std::string, RegistryDistribution>::first);
                if (same != agent.distribution.end())
                    same->second = std::move(*distribution);
                else
                    agent.distribution.emplace_back(name, std::move(*distribution));
            }
            path.pop_back();
        }
        return agent;
    }

    std::vector<common::json::DuplicateMember> duplicates_;
};

// The text at `steps` of an answer, or none when a step is missing, not an object, or the end is
// not a string.
std::optional<std::string> text_at(Value const& answer, std::initializer_list<std::string_view> steps)
{
    // Descends one member per step: for { "info", "version" } it goes from the answer to "info"
    // and then to the text in "version".
    Value const* value = &answer;
    for (auto const step : steps) {
        if (!value->is_object())
            return std::nullopt;
        auto found = value->find(std::string(step));
        if (found == value->end())
            return std::nullopt;
        value = &*found;
    }
    if (!value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

}

std::expected<std::vector<RegistryAgent>, std::string> parse_registry_document(std::string_view text)
{
    // Parsing alone does not refuse repeated members; it collects them here, and the reader
    // decides which ones matter by the records it visits.
    std::vector<common::json::DuplicateMember> duplicates;
    auto parsed = common::json::parse(text, {}, duplicates);
    if (!parsed)
        return std::unexpected(parsed.error().to_string());
    return RegistryReader(std::move(duplicates)).registry(*parsed);
}

RegistryAgent const* registry_find_agent(std::vector<RegistryAgent> const& agents, std::string_view id)
{
    // The first agent with the id wins. The result points into `agents`, so the caller must keep
    // that vector alive and unchanged while using it.
    auto found = std::ranges::find(agents, id, &RegistryAgent::id);
    return found == agents.end() ? nullptr : &*found;
}

// The text must start with a digit and hold only ASCII letters, digits, '+', '-' and single dots,
// with no dot at the end. "1.2.0-rc.1" passes; "latest" and "^1.2" fail on their first character,
// "1..2" on the second dot and "1." on the last check.
bool is_plain_release_version(std::string_view text)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    char previous = '.';
    for (char const c : text) {
        bool const is_allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+'
            || c == '-' || c == '.';
        if (!is_allowed || (c == '.' && previous == '.'))
            return false;
        previous = c;
    }
    return previous != '.';
}

std::string pin_warning_text(std::string_view package, std::string_view reason)
{
    return fmt::format(
        "could not reach the registry to pin '{}' ({}) \u2014 configured unpinned, so a restart may pick up a newer "
        "adapter",
        package, reason);
}

AcpRegistry::AcpRegistry(std::shared_ptr<common::http::HttpClient const> client,
    std::shared_ptr<common::Clock const> clock, RegistryEndpoints endpoints, RegistryLimits limits)
    : client_(std::move(client))
    , clock_(std::move(clock))
    , endpoints_(std::move(endpoints))
    , limits_(limits)
{
}

std::expected<std::string, std::string> AcpRegistry::get(std::string const& url) const
{
    common::http::HttpRequest request;
    request.url = url;
    request.timeouts.connect_timeout = limits_.connect_timeout;
    request.timeouts.stall_timeout = limits_.stall_timeout;
    request.timeouts.total_timeout = limits_.total_timeout;
    request.max_body_bytes = limits_.max_body_bytes;
    // The endpoints' own trust setting takes precedence; without one, the built-in root
    // certificates are used.
    request.trust = endpoints_.trust
        ? *endpoints_.trust
        : common::http::TlsTrust(common::http::TlsTrustPem { std::string(ws_root_certificates_pem()) });
    auto response = client_->perform(request);
    if (!response)
        return std::unexpected(response.error().text);
    if (response->status >= 400)
        return std::unexpected(fmt::format("registry answered {}", response->status));
    return std::move(response->body);
}

std::optional<std::vector<RegistryAgent>> AcpRegistry::fetch_acp_registry()
{
    auto const now = clock_->steady_now();
    // Held across the download, so callers arriving meanwhile wait and then look at the entry the
    // first one left instead of starting their own request. This can block for as long as the
    // request timeouts allow.
    std::lock_guard lock(mutex_);
    // A list and a failure have separate lifetimes. An entry that is neither goes straight to the
    // request.
    if (auto const* list = std::get_if<std::vector<RegistryAgent>>(&entry_)) {
        if (now - fetched_at_ < limits_.list_lifetime)
            return *list;
    } else if (std::holds_alternative<Failed>(entry_) && now - fetched_at_ < limits_.failure_lifetime) {
        return std::nullopt;
    }
    auto body = get(endpoints_.acp_registry + "/registry/v1/latest/registry.json");
    // Starts out as a failure so that a failed request and an unreadable document take the same
    // path below; the error text is dropped.
    std::expected<std::vector<RegistryAgent>, std::string> agents = std::unexpected(std::string());
    if (body)
        agents = parse_registry_document(*body);
    // The age counts from before the request, not from its completion, and is set for failures
    // too, which is what holds back the next attempt.
    fetched_at_ = now;
    if (!agents) {
        // Overwrites an expired list as well, so a failed refresh yields none rather than the old
        // data.
        entry_ = Failed {};
        return std::nullopt;
    }
    entry_ = std::move(*agents);
    return std::get<std::vector<RegistryAgent>>(entry_);
}

// Blocks on up to two requests. An unreachable agent registry, an unlisted id and a listed agent
// without a version are not errors; each just leaves the candidate empty and leads to the package
// lookup.
std::expected<std::string, std::string> AcpRegistry::resolve_pinned_version(AgentCatalogEntry const& entry)
{
    std::optional<std::string> candidate;
    if (entry.registry_id) {
        if (auto agents = fetch_acp_registry()) {
            if (auto const* agent = registry_find_agent(*agents, *entry.registry_id))
                candidate = agent->version;
        }
    }
    if (!candidate) {
        // Npx entries are looked up at npm; every other kind goes to PyPI. The choice also decides
        // where the version sits in the answer: at the top level for npm, under "info" for PyPI.
        bool const is_npm = entry.kind == AgentInstallKind::Npx;
        auto const url = is_npm ? fmt::format("{}/{}/latest", endpoints_.npm, entry.package)
                                : fmt::format("{}/pypi/{}/json", endpoints_.pypi, entry.package);
        auto body = get(url);
        if (!body)
            return std::unexpected(body.error());
        auto answer = common::json::parse(*body);
        if (!answer)
            return std::unexpected(fmt::format("decode registry answer: {}", answer.error().to_string()));
        candidate = is_npm ? text_at(*answer, { "version" }) : text_at(*answer, { "info", "version" });
        if (!candidate)
            return std::unexpected(std::string("the registry answer carried no version"));
    }
    // Applies to both sources, because the version ends up right after a package name. A listed
    // agent whose version fails here gives an error; the package lookup is not tried in its place.
    if (!is_plain_release_version(*candidate)) {
        return std::unexpected(fmt::format("the registry served '{}' as a version, which this build will not pin: only "
                                           "a plain release number lands after a package name",
            *candidate));
    }
    return std::move(*candidate);
}

boost::asio::awaitable<std::expected<std::optional<std::vector<RegistryAgent>>, common::TaskError>>
refresh_acp_registry_task(std::shared_ptr<AcpRegistry> registry, common::async::Executor transfer_executor)
{
    // The lambda holds its own reference, so the registry outlives the blocking call. The fetch
    // may wait on the mutex and the network, which is why it runs on the given executor and not in
    // the coroutine.
    auto fetch = [registry] { return registry->fetch_acp_registry(); };
    co_return co_await common::async::spawn_blocking(std::move(transfer_executor), std::move(fetch));
}

}
