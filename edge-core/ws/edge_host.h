// The interface through which the cloud link and the services behind it call back into the
// application: notifications for the web interface, cloud messages the edge core does not handle
// itself, the management of local agents, and a screen capture.
//
// A host is shared (std::shared_ptr<EdgeHost>) by everything that may call it: the link state,
// the socket loop, every handler context of a connection and the speech runtime; it lives until
// the last holder lets go. Every operation is a plain call on a const receiver: an implementation
// keeps any mutable state behind its own locks.
//
// Operations 0 to 10 and acp_catalog are called from tasks of the asynchronous runtime and must
// return promptly. The other agent-management operations and capture_screenshot are called from
// the blocking pool only.
//
// The agent-management values (profile operation and answer, agent instance, catalog entry,
// edit record) belong to the cloud agent service; the host only passes them through, so they
// travel here as JSON values. The records of tool_call, inference_log, acp_log and
// transcribe_log are the same values their writers stored as "entry" of an edge log line.
//
// Operations keep this order; new ones are added at the end.
#pragma once

#include "common/json/json_fwd.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge {

// What a successful install did; the install answer reports it as "added", "enabled",
// "already_on" or "updated".
enum class InstallOutcome : std::uint8_t {
    Added = 0,
    Enabled = 1,
    AlreadyOn = 2,
    Updated = 3,
};

class EdgeHost {
public:
    virtual ~EdgeHost() = default;

    // 0: the link's status ("connecting", "open", "closed", "unavailable", "unauthorized"),
    // reported only when it changed.
    virtual void ws_status(std::string_view status) const = 0;
    // 1: a parsed cloud message the router does not route.
    virtual void ws_event(common::json::Value message) const = 0;
    // 2: the record of one tool call of the edge tool server.
    virtual void tool_call(common::json::Value record) const = 0;
    // 3: the record of one cloud inference request.
    virtual void inference_log(common::json::Value record) const = 0;
    // 4: an agent turn ("acp_request") starts.
    virtual void turn_started() const = 0;
    // 5: the record of one agent turn.
    virtual void acp_log(common::json::Value record) const = 0;
    // 6: a cloud inference request starts.
    virtual void inference_started() const = 0;
    // 7: a cloud transcription request starts.
    virtual void transcribe_start() const = 0;
    // 8: one status line of the speech runtime while models are prepared; may be empty.
    virtual void transcribe_status(std::string_view status) const = 0;
    // 9: the record of one transcription.
    virtual void transcribe_log(common::json::Value record) const = 0;
    // 10: a realtime transcription message ("transcription_session.update",
    // "input_audio_buffer.append", "input_audio_buffer.commit", "input_audio_buffer.clear").
    virtual void realtime_transcription(common::json::Value message) const = 0;
    // 11: an authentication-profile operation; its answer or an error text.
    virtual std::expected<common::json::Value, std::string> acp_profile(common::json::Value operation) const = 0;
    // 12: the agent instances configured on the host, each as written by
    // agent_instance_config_to_json (id, name, command, args, auth_profile_id, cwd, permission,
    // parallelism, enabled, ...).
    virtual std::vector<common::json::Value> list_acp_agents() const = 0;
    // 13: the ids of the catalog agents the host has installed.
    virtual std::vector<std::string> acp_catalog() const = 0;
    // 14: install an agent instance definition (its version already pinned); a refusal's text is
    // passed on unchanged.
    virtual std::expected<InstallOutcome, std::string> install_agent(common::json::Value const& agent) const = 0;
    // 15: whether an instance was removed.
    virtual std::expected<bool, std::string> uninstall_agent(std::string_view id) const = 0;
    // 16
    virtual std::expected<void, std::string> enable_agent(std::string_view id, bool enabled) const = 0;
    // 17: the edited agent.
    virtual std::expected<common::json::Value, std::string> edit_agent(
        std::string_view id, common::json::Value const& edit) const = 0;
    // 18: the updated agent.
    virtual std::expected<common::json::Value, std::string> update_agent(std::string_view id) const = 0;
    // 19: the primary screen as PNG bytes.
    virtual std::expected<std::vector<std::uint8_t>, std::string> capture_screenshot() const = 0;
};

}
