/*
 * Holds the fixed table of agents and the pure lookups over it. An id leads through
 * catalog_find_entry to a row, from which catalog_launch_program and catalog_launch_args build the
 * command line; acp_catalog_match_command goes the other way, from a list of arguments back to the
 * row and the release named there. Both directions must agree on how package and version are
 * joined, or a pinned launch would no longer be recognised. The table is constant and has static
 * storage, so pointers to its rows stay valid for the whole run and need no lock.
 */
#include "edge-core/acp/catalog/agent_catalog.h"

namespace zarn::edge::acp {

namespace {

using namespace std::string_view_literals;

// A built-in array cannot have zero elements, so this one has a single element that only gives the
// empty span below something to point at.
constexpr std::string_view no_args[] = { ""sv };
// The length is 0, so a loop over this span runs no times and a row that uses it adds nothing
// after its package.
constexpr std::span<std::string_view const> none = std::span(no_args, 0);
// Rows hold spans into these arrays, not copies, so the arrays need static storage. Each element
// becomes one whole argument: an option and its value are two elements, as "--output-format" and
// "acp-daemon" are in droid_args.
constexpr std::string_view qwen_args[] = { "--acp"sv, "--experimental-skills"sv };
constexpr std::string_view dash_acp[] = { "--acp"sv };
constexpr std::string_view acp[] = { "acp"sv };
constexpr std::string_view droid_args[] = { "exec"sv, "--output-format"sv, "acp-daemon"sv };
constexpr std::string_view grok_args[] = { "agent"sv, "stdio"sv };
constexpr std::string_view fast_agent_args[] = { "-x"sv };

using K = AgentInstallKind;

}

// Rows are filled by position, so the values must follow the member order of AgentCatalogEntry:
// kind, package, id, name, args, homepage, description, registry_id, registry_divergence. Package
// and id are both plain text, and swapping them would still compile. The size must be kept equal
// to the number of rows: one row too many does not compile, while one too few leaves a blank Npx
// row whose empty package is a prefix of every argument. For Command rows the package column holds
// the program to run, which may differ from the id, as with "agent" and "cursor".
std::array<AgentCatalogEntry, 28> const AGENT_CATALOG = { {
    { K::Npx, "@agentclientprotocol/claude-agent-acp", "claude", "Claude Code", none, "",
        "Claude Code has no native ACP mode; this is the ACP project's adapter. It reuses the login your Claude Code CLI already holds.",
        "claude-acp", std::nullopt },
    { K::Npx, "@agentclientprotocol/codex-acp", "codex", "Codex CLI", none, "",
        "Codex speaks its own app-server protocol, so this is the ACP project's adapter. Authenticates with your API key or ChatGPT login.",
        "codex-acp", std::nullopt },
    { K::Npx, "@qwen-code/qwen-code", "qwen", "Qwen Code", qwen_args, "",
        "A Gemini CLI fork with a native ACP mode, so there is no adapter in between.", "qwen-code", std::nullopt },
    { K::Npx, "@github/copilot", "copilot", "GitHub Copilot", dash_acp, "",
        "Needs an active Copilot subscription on the account its CLI is signed in with.", "github-copilot-cli",
        std::nullopt },
    { K::Npx, "@augmentcode/auggie", "auggie", "Auggie CLI", dash_acp, "",
        "Augment Code's CLI. Sign in with `auggie` once before serving it.", "auggie", std::nullopt },
    { K::Npx, "@qoder-ai/qodercli", "qoder", "Qoder CLI", dash_acp, "",
        "Qoder's coding CLI. Sign in with `qodercli` once before serving it.", "qoder", std::nullopt },
    { K::Npx, "opencode-ai", "opencode", "OpenCode", acp, "",
        "Brings its own provider configuration \u2014 set that up with `opencode` first.", "opencode",
        "the registry ships release binaries; npm's opencode-ai is the same CLI and needs no archive download" },
    { K::Npx, "openclaw", "openclaw", "OpenClaw", acp, "",
        "A bridge, not a local agent: it forwards prompts to an OpenClaw Gateway over its own WebSocket, which has to be reachable and configured.",
        std::nullopt, std::nullopt },
    { K::Command, "kimi", "kimi", "Kimi CLI", acp, "",
        "Moonshot's CLI, installed by its own script. It has to be signed in on this machine already \u2014 a node cannot run an interactive login.",
        "kimi",
        "the registry ships release binaries; we run the one the user installed, which is the only copy holding their login. PyPI's `kimi-cli` is the superseded line and reads `~/.kimi` while the current CLI writes `~/.kimi-code`, so a fetched copy answers `session/new` with 'Authentication required' however logged in you are" },
    { K::Command, "kiro-cli", "kiro", "Kiro CLI", acp, "",
        "Install it from https://kiro.dev; this entry runs the `kiro-cli` it puts on your PATH (commonly ~/.local/bin).",
        std::nullopt, std::nullopt },
    { K::Command, "hermes", "hermes", "Hermes Agent", acp, "",
        "A Python package rather than an npm one: install it with the Hermes quickstart (Windows needs WSL2).",
        std::nullopt, std::nullopt },
    { K::Command, "cline", "cline", "Cline", dash_acp, "",
        "Install it globally first \u2014 `npm install -g cline` \u2014 then sign in with `cline`.", "cline",
        "the registry runs it through npx, which cannot here: its postinstall fetches the real binary behind `|| true`, so an ephemeral install leaves a launcher with nothing to launch and dies at startup with `sh: cline: command not found`" },
    { K::Npx, "@kilocode/cli", "kilo", "Kilo", acp, "",
        "Open source. Brings its own provider configuration \u2014 set it up with `kilo` first.", "kilo",
        std::nullopt },
    { K::Npx, "droid", "droid", "Factory Droid", droid_args, "",
        "Factory's CLI, driven through its `exec` subcommand: ACP is one of that subcommand's output formats rather than a flag.",
        "factory-droid", std::nullopt },
    { K::Npx, "@xai-official/grok", "grok", "Grok Build", grok_args, "",
        "xAI's CLI. Needs an xAI API key or a signed-in account.", "grok-build", std::nullopt },
    { K::Npx, "@tencent-ai/codebuddy-code", "codebuddy", "CodeBuddy Code", dash_acp, "",
        "Tencent Cloud's coding tool. Sign in with `codebuddy` once before serving it.", "codebuddy-code",
        std::nullopt },
    { K::Npx, "dirac-cli", "dirac", "Dirac", dash_acp, "",
        "Dirac's coding CLI. Sign in with `dirac` once before serving it.", "dirac", std::nullopt },
    { K::Npx, "dimcode", "dimcode", "DimCode", acp, "",
        "Brings its own model configuration \u2014 set it up with `dimcode` first.", "dimcode", std::nullopt },
    { K::Npx, "@compass-ai/nova", "nova", "Nova", acp, "", "Compass AI's agent. Needs an account with them.", "nova",
        std::nullopt },
    { K::Npx, "glm-acp-agent", "glm", "GLM Agent", none, "",
        "A community adapter (not Zhipu's own) onto the GLM coding models. Needs a GLM Coding Plan key in its environment.",
        "glm-acp-agent", std::nullopt },
    { K::Npx, "deepagents-acp", "deepagents", "DeepAgents", none, "",
        "LangChain's agent. General purpose rather than coding-specific; needs a provider key.", "deepagents",
        std::nullopt },
    { K::Npx, "pi-acp", "pi", "pi", none, "",
        "A community adapter onto the pi coding agent, which has to be configured separately.", "pi-acp",
        std::nullopt },
    { K::Npx, "@smbcloud/sigit", "sigit", "siGit Code", none, "",
        "Local-first: it can run entirely on this machine with on-device inference, so it may need a model pulled before it answers.",
        "sigit", std::nullopt },
    { K::Npx, "@autohandai/autohand-acp", "autohand", "Autohand Code", none, "",
        "Autohand's coding agent. Needs an Autohand account.", "autohand", std::nullopt },
    { K::Npx, "agoragentic-mcp", "agoragentic", "Agoragentic", dash_acp, "",
        "Not a coding agent: a relay onto a hosted agent marketplace, billed per call in USDC.", "agoragentic-acp",
        std::nullopt },
    { K::Uvx, "fast-agent-acp", "fast-agent", "fast-agent", fast_agent_args, "",
        "A launcher around fast-agent-mcp. On PyPI, so it needs `uv` on this machine, plus your own provider key.",
        "fast-agent", std::nullopt },
    { K::Command, "agent", "cursor", "Cursor", acp, "",
        "Install Cursor's CLI yourself, then `agent login`. The command is the bare `agent`, so another `agent` on your PATH would start the wrong program.",
        "cursor",
        "the registry ships release binaries under a different name inside the archive; Cursor documents the bare `agent` on the PATH (commonly ~/.local/bin/agent), installed by its own installer" },
    { K::Command, "goose", "goose", "goose", acp, "",
        "Block's open-source agent. Install it yourself (commonly ~/.local/bin) and configure a provider with `goose configure`.",
        "goose", "the registry ships release binaries; goose documents `goose acp` from its own installer" },
} };

// These ids have no row in AGENT_CATALOG, so catalog_find_entry gives null for them; the reason
// has to be looked up here separately. Neighbouring literals are joined with nothing between them,
// which is why each piece that continues ends with its own space.
std::array<RetiredAgent, 2> const RETIRED_AGENTS = { {
    { "gemini",
        "retired on 2026-06-18, when Gemini CLI stopped serving Google AI Pro, Ultra and free Code Assist accounts. "
        "Its successor \u2014 Antigravity CLI, the `agy` binary from its download page \u2014 has no ACP mode to move "
        "this entry onto: no `--acp` flag, no `acp` subcommand, and the request for one \u2014 filed in its public "
        "issue tracker \u2014 is open and unanswered. Nor is there an npm name to reach it by: `antigravity-cli` "
        "installs a binary called `kirox`, `antigravity` describes itself as a placeholder, and `agy` ships no "
        "binary at all. Community bridges that wrap `agy` over a pty do exist, and are deliberately not listed here "
        "\u2014 they are third-party code, absent from the ACP registry, and Google's own developer forum treats "
        "wrapping `agy` that way as a terms-of-service question with account suspension on the other side of it. A "
        "Code Assist Standard or Enterprise license still serves the old CLI indefinitely: `acp add --id gemini "
        "--command npx --arg -y --arg @google/gemini-cli --arg --acp` spells it out for those who hold one. Re-add "
        "once `agy` speaks ACP itself" },
    { "minion-code",
        "0.1.44 dies at import \u2014 `cannot import name 'AuthMethod' from 'acp.schema'` \u2014 because its "
        "dependency on the ACP Python SDK is not pinned tightly enough. Re-add once it starts" },
} };

AgentCatalogEntry const* catalog_find_entry(std::string_view id)
{
    // A linear scan is enough for so small a table. The loop variable must stay a reference: the
    // address of a copy would dangle after the return.
    for (auto const& entry : AGENT_CATALOG) {
        // Only the id is compared, not the package or the shown name: "cursor" finds the row that
        // runs "agent", while "agent" itself finds nothing.
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

std::string_view catalog_launch_program(AgentCatalogEntry const& entry)
{
    switch (entry.kind) {
    case AgentInstallKind::Npx:
        return "npx";
    case AgentInstallKind::Uvx:
        return "uvx";
    // Leaves the switch for the return below it, which also gives the function a result for a kind
    // outside the enumerators.
    case AgentInstallKind::Command:
        break;
    }
    return entry.package;
}

std::vector<std::string> catalog_launch_args(AgentCatalogEntry const& entry, std::optional<std::string_view> version)
{
    std::vector<std::string> args;
    if (entry.kind != AgentInstallKind::Command) {
        // "-y" answers the install question of npx, which a launch with no terminal could not do.
        // It has to stand before the package, because npx hands what follows the package to the
        // agent.
        if (entry.kind == AgentInstallKind::Npx)
            args.emplace_back("-y");
        std::string package(entry.package);
        // Presence alone decides: a version that is present but empty would still add "@", so an
        // unpinned launch must pass no value. The text is joined as given, so any check of its
        // form belongs before this call.
        if (version) {
            package += '@';
            package += *version;
        }
        args.push_back(std::move(package));
    }
    // The row's arguments are meant for the agent, not for npx or uvx, so they must come after the
    // package.
    for (auto const arg : entry.args)
        args.emplace_back(arg);
    return args;
}

std::optional<CatalogCommandMatch> acp_catalog_match_command(std::span<std::string const> args)
{
    for (std::size_t index = 0; index < args.size(); ++index) {
        std::string_view const arg = args[index];
        for (auto const& entry : AGENT_CATALOG) {
            // Command rows are skipped because they are never pinned, and short names such as
            // "agent" could match unrelated arguments. The comparison starts from the whole
            // package name rather than the first "@", since scoped npm names begin with that
            // character themselves.
            if (entry.kind == AgentInstallKind::Command || !arg.starts_with(entry.package))
                continue;
            auto const rest = arg.substr(entry.package.size());
            // A prefix alone is not a match: "droid-tools" starts with "droid" but leaves
            // "-tools", so the search goes on with the next row.
            if (!rest.empty() && !rest.starts_with("@") && !rest.starts_with("=="))
                continue;
            // This argument is decided here: a version after the separator, or nothing.
            std::string_view const separator = rest.starts_with("@") ? "@" : rest.starts_with("==") ? "==" : "";
            // Demands at least one character after the separator: "openclaw@" leaves "@", whose
            // size 1 is not greater than 1, and so carries no version.
            if (!separator.empty() && rest.size() > separator.size()) {
                // Version and arguments are copied, while entry, package and separator refer to
                // static data, so the result may outlive the caller's arguments.
                return CatalogCommandMatch { std::string(rest.substr(separator.size())),
                    std::vector<std::string>(args.begin(), args.end()), &entry, entry.package, separator, index };
            }
            break;
        }
    }
    return std::nullopt;
}

common::json::Value acp_provider_to_json(AuthProvider provider)
{
    switch (provider) {
    case AuthProvider::Claude:
        return "claude";
    case AuthProvider::Codex:
        return "codex";
    case AuthProvider::Kimi:
        return "kimi";
    }
    // Reached only by a value outside the three enumerators; it keeps the result a known provider
    // word.
    return "claude";
}

common::json::Value json_value_from_opt_str(std::optional<std::string_view> value)
{
    if (!value)
        return nullptr;
    // Copies the viewed characters, so the JSON value does not depend on the caller's buffer. A
    // text that is present but empty stays a string and does not become null.
    return std::string(*value);
}

}
