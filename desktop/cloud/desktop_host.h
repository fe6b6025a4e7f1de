// The desktop's EdgeHost: turns the edge core's notifications into "zarn://" events for the web
// interface, answers the agent-management operations with refusals and empty lists (local agents
// are not managed by the desktop), hands realtime transcription messages to the speech code, and
// captures the primary screen.
//
// ws_connect and edge_transcription_start each create their own host with desktop_host_new; two
// hosts never share state. A host is shared by everything that may call it and lives until the
// last holder lets go.
//
// Threads: every operation may be called from any thread. Notifications only emit events (the
// shell's emit may be called from any thread) and never fail towards their caller. The realtime
// sessions are guarded by their own lock. capture_screenshot blocks and belongs on the blocking
// pool; captures of the whole process are serialised, since they share one temporary file name.
#pragma once

#include "edge-core/ws/edge_host.h"
#include "edge-stt/realtime/realtime_sessions.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zarn::platform::shell {
class Shell;
}

namespace zarn::desktop {

// Captures the whole primary display into a PNG file at the path; its error text as it is.
using CaptureScreenPng = std::function<std::expected<void, std::string>(std::filesystem::path const& path)>;

// The realtime transcription sessions of one host, keyed by the messages' "request_id". The
// speech code alone reads and changes them; the host only keeps them and drops what is left when
// it goes.
using RealtimeSessions = stt::RealtimeSessionTable;

// Applies one realtime message ("transcription_session.update", "input_audio_buffer.append",
// "input_audio_buffer.commit", "input_audio_buffer.clear") to its session; reports nothing.
using RealtimeTranscriptionHandler = std::function<void(
    std::filesystem::path const& transcribe_dir, RealtimeSessions& sessions, common::json::Value message)>;

// What the host uses of other subsystems. An empty capture answers an error naming the
// operation; an empty realtime handler drops the message with a warning.
struct DesktopHostServices {
    CaptureScreenPng capture_screen_png {};
    RealtimeTranscriptionHandler realtime_transcription {};
    // Where the screen capture's temporary file goes; empty: the system's temporary folder. The
    // program gives a private folder of its own, so that no other user can take the file's name
    // first.
    std::filesystem::path temp_dir {};
};

class DesktopHost final : public edge::EdgeHost {
public:
    // Use desktop_host_new.
    DesktopHost(platform::shell::Shell& app, std::filesystem::path const& data_dir, DesktopHostServices services);

    void ws_status(std::string_view status) const override;
    void ws_event(common::json::Value message) const override;
    void tool_call(common::json::Value record) const override;
    void inference_log(common::json::Value record) const override;
    void turn_started() const override;
    void acp_log(common::json::Value record) const override;
    void inference_started() const override;
    void transcribe_start() const override;
    void transcribe_status(std::string_view status) const override;
    void transcribe_log(common::json::Value record) const override;
    void realtime_transcription(common::json::Value message) const override;
    std::expected<common::json::Value, std::string> acp_profile(common::json::Value operation) const override;
    std::vector<common::json::Value> list_acp_agents() const override;
    std::vector<std::string> acp_catalog() const override;
    std::expected<edge::InstallOutcome, std::string> install_agent(common::json::Value const& agent) const override;
    std::expected<bool, std::string> uninstall_agent(std::string_view id) const override;
    std::expected<void, std::string> enable_agent(std::string_view id, bool enabled) const override;
    std::expected<common::json::Value, std::string> edit_agent(
        std::string_view id, common::json::Value const& edit) const override;
    std::expected<common::json::Value, std::string> update_agent(std::string_view id) const override;
    std::expected<std::vector<std::uint8_t>, std::string> capture_screenshot() const override;

    // The data folder joined with "transcribe" (not created here).
    std::filesystem::path const& transcribe_dir() const { return transcribe_dir_; }

private:
    void emit(std::string_view event, common::json::Value const& payload) const;

    platform::shell::Shell* app_;
    std::filesystem::path transcribe_dir_;
    mutable RealtimeSessions realtime_sessions_;
    DesktopHostServices services_;
};

// A new host for `app` whose transcription folder is `data_dir` / "transcribe". Cannot fail.
std::shared_ptr<DesktopHost> desktop_host_new(
    platform::shell::Shell& app, std::filesystem::path const& data_dir, DesktopHostServices services = {});

}
