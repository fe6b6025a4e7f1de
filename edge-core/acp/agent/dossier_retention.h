// A session's dossier as this node keeps it: built from an OpenedSession and stored as the
// conversation's retained context, and the identities of a session's project directories.
//
// Texts: "acp_session_context_invalid: missing agent process id", the journal's texts
// (session_context.h), "acp_session_identity_changed: cannot resolve directory: {}",
// "acp_session_identity_changed: cannot inspect directory: {}", "acp_session_identity_changed: root
// is not a directory".
//
// Threads: retain_session_dossier writes the journal (an fsync): call it on the blocking pool.
// Directory checks touch the file system: the same. Never log a dossier: its MCP servers may carry
// tokens in "headers" and "env".
#pragma once

#include "common/json/json_value.h"
#include "edge-core/acp/agent/agent_session.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::edge::acp {

class AcpAgent;

// The probe conversation and the one-off "request:" conversations are never retained.
bool is_retained_conversation(std::string_view conversation);

// retain_session_context and load_session_dossier (session_context.h) for a running agent: its id,
// its journal, its fingerprint and its adapter version.
std::expected<void, std::string> retain_session_context(
    AcpAgent const& agent, std::string const& conversation, Dossier const& dossier);
std::expected<std::optional<Dossier>, std::string> load_session_dossier(
    AcpAgent const& agent, std::string const& conversation, bool discard_stale);

Dossier build_session_dossier(AcpAgent const& agent, OpenedSession const& session);
std::expected<void, std::string> retain_session_dossier(
    AcpAgent const& agent, std::string const& conversation, OpenedSession const& session);

// The mode and options the agent reported, read into `applied`.
void read_session_modes_and_options(Applied& applied, SessionConfig const& config);
std::optional<std::pair<std::string, common::json::Value>> option_applied_value(common::json::Value const& option);

// The path as given and its canonical form (links followed).
std::expected<DossierIdentity, std::string> directory_identity(std::filesystem::path const& path);
std::expected<std::vector<DossierIdentity>, std::string> session_roots(
    std::filesystem::path const& cwd, std::vector<std::filesystem::path> const& additional);
// The current roots equal the retained ones in number, path and canonical form:
// "acp_session_identity_changed: a project directory changed; close and explicitly reopen the
// conversation", or a text of session_roots.
std::expected<void, std::string> check_project_directories(
    DossierOpened const& opened, std::vector<DossierIdentity> const& roots);

}
