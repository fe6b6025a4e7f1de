// An EdgeHost for tests of the cloud link: records the status reports, the unrouted messages and
// the realtime messages and the tool-call records it receives, and lets a test wait for a status
// sequence. The agent operations answer refusals unless a test scripts them (AgentScript): then they
// answer the scripted value, or throw when `throws` is set (as a host that fails inside its call), and
// each call is recorded as {"operation", "id"?, "argument"?}. The screen capture answers what
// `capture` gives (a refusal when unset).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/edge_host.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarn::edge::test {

// The outer optional tells whether a test scripted the operation, the inner expected what it
// answers. With uninstall set to false the host answers a successful false; left unset, it answers
// the error "recording host: no agents".
struct AgentScript {
    std::optional<std::expected<common::json::Value, std::string>> profile {};
    std::optional<std::expected<bool, std::string>> uninstall {};
    std::optional<std::expected<void, std::string>> enable {};
    std::optional<std::expected<common::json::Value, std::string>> edit {};
    std::optional<std::expected<common::json::Value, std::string>> update {};
    std::optional<std::expected<InstallOutcome, std::string>> install {};
    // What list_acp_agents and acp_catalog answer.
    std::vector<common::json::Value> configured {};
    std::vector<std::string> installed_catalog_ids {};
    // Takes effect once the call is recorded and before a scripted answer is looked at, so it wins
    // over one. Only operations that go through note_agent_call heed it; list_acp_agents and
    // acp_catalog do not.
    bool throws = false;
};

class RecordingHost final : public EdgeHost {
public:
    // Set before use.
    AgentScript agent_script {};

    // Called with each status on the reporting thread before it is recorded, so a test that waits
    // for the status sees what the callback did; set before use.
    std::function<void(std::string_view status)> on_status;
    // The screen capture's answer; set before use.
    std::function<std::expected<std::vector<std::uint8_t>, std::string>()> capture;

    void ws_status(std::string_view status) const override
    {
        // Called before the lock is taken, so the callback may use the getters of this host;
        // mutex_ is not recursive and would deadlock. The callback itself is read without a lock,
        // which is why it has to be set before use.
        if (on_status)
            on_status(status);
        {
            std::lock_guard lock(mutex_);
            statuses_.emplace_back(status);
        }
        // Notified after the lock is released, so that a woken waiter does not run straight into
        // it. No wake-up is lost, since waiters check their condition under the same mutex.
        changed_.notify_all();
    }
    void ws_event(common::json::Value message) const override
    {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(message));
        }
        changed_.notify_all();
    }
    void realtime_transcription(common::json::Value message) const override
    {
        {
            std::lock_guard lock(mutex_);
            realtime_.push_back(std::move(message));
        }
        changed_.notify_all();
    }
    void tool_call(common::json::Value record) const override
    {
        // Does not notify changed_, as no wait method looks at these records. A test that expects
        // a tool call from another thread has to poll tool_calls(); the same goes for the
        // inference records.
        std::lock_guard lock(mutex_);
        tool_calls_.push_back(std::move(record));
    }
    void inference_log(common::json::Value record) const override
    {
        std::lock_guard lock(mutex_);
        inference_logs_.push_back(std::move(record));
    }
    // Accepted and dropped: a test cannot tell from this host whether it was called. The same
    // holds for acp_log and the transcribe methods.
    void turn_started() const override { }
    void acp_log(common::json::Value) const override { }
    void inference_started() const override
    {
        std::lock_guard lock(mutex_);
        ++inference_starts_;
    }
    void transcribe_start() const override { }
    void transcribe_status(std::string_view) const override { }
    void transcribe_log(common::json::Value) const override { }
    std::expected<common::json::Value, std::string> acp_profile(common::json::Value operation) const override
    {
        // Has no id of its own, so the record has no "id" member and carries the whole operation
        // as its argument.
        note_agent_call("acp_profile", std::nullopt, operation);
        if (agent_script.profile)
            return *agent_script.profile;
        return std::unexpected(std::string("recording host: no profiles"));
    }
    // This and acp_catalog answer straight from the script and leave no entry in agent_calls().
    std::vector<common::json::Value> list_acp_agents() const override { return agent_script.configured; }
    std::vector<std::string> acp_catalog() const override { return agent_script.installed_catalog_ids; }
    std::expected<InstallOutcome, std::string> install_agent(common::json::Value const& agent) const override
    {
        // The id is read from the agent description. Without one the record holds an empty "id"
        // instead of leaving the member out.
        note_agent_call("install_agent", agent.value("id", ""), agent);
        if (agent_script.install)
            return *agent_script.install;
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<bool, std::string> uninstall_agent(std::string_view id) const override
    {
        note_agent_call("uninstall_agent", id, std::nullopt);
        if (agent_script.uninstall)
            return *agent_script.uninstall;
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<void, std::string> enable_agent(std::string_view id, bool enabled) const override
    {
        // The argument is the flag itself: enabling "x" is recorded as
        // {"operation":"enable_agent","id":"x","argument":true}.
        note_agent_call("enable_agent", id, common::json::Value(enabled));
        if (agent_script.enable)
            return *agent_script.enable;
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<common::json::Value, std::string> edit_agent(
        std::string_view id, common::json::Value const& edit) const override
    {
        note_agent_call("edit_agent", id, edit);
        if (agent_script.edit)
            return *agent_script.edit;
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<common::json::Value, std::string> update_agent(std::string_view id) const override
    {
        note_agent_call("update_agent", id, std::nullopt);
        if (agent_script.update)
            return *agent_script.update;
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::vector<common::json::Value> agent_calls() const
    {
        std::lock_guard lock(mutex_);
        return agent_calls_;
    }
    std::expected<std::vector<std::uint8_t>, std::string> capture_screenshot() const override
    {
        // Runs without the lock and leaves no record; a test that wants to count captures does so
        // inside its function.
        if (capture)
            return capture();
        return std::unexpected(std::string("recording host: no screen"));
    }

    std::vector<std::string> statuses() const
    {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    // Shared first step of the scripted agent operations. It is const like the operations that
    // call it, which is possible because the records are mutable. An absent id or argument leaves
    // its member out, so a test can tell "no argument" from a null one.
    void note_agent_call(std::string_view operation, std::optional<std::string_view> id,
        std::optional<common::json::Value> argument) const
    {
        common::json::Value call = common::json::Value::object();
        call["operation"] = operation;
        if (id)
            call["id"] = *id;
        if (argument)
            call["argument"] = std::move(*argument);
        {
            // The record is built before the lock is taken, so the lock covers only the append.
            std::lock_guard lock(mutex_);
            agent_calls_.push_back(std::move(call));
        }
        // Thrown after the record is stored and the lock released. The failing call therefore
        // still shows in agent_calls(), and the exception leaves the calling operation before it
        // can answer.
        if (agent_script.throws)
            throw std::runtime_error("scripted host failure");
    }

    std::vector<common::json::Value> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<common::json::Value> tool_calls() const
    {
        std::lock_guard lock(mutex_);
        return tool_calls_;
    }
    std::vector<common::json::Value> inference_logs() const
    {
        std::lock_guard lock(mutex_);
        return inference_logs_;
    }
    std::size_t inference_starts() const
    {
        std::lock_guard lock(mutex_);
        return inference_starts_;
    }
    std::vector<common::json::Value> realtime() const
    {
        std::lock_guard lock(mutex_);
        return realtime_;
    }

    // Waits until the statuses reported so far satisfy `condition`.
    bool wait_for_statuses(std::function<bool(std::vector<std::string> const&)> const& condition,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        // The condition runs with this lock held and receives the records directly. It must not
        // call statuses() or another getter of this host, which would lock the same mutex again.
        std::unique_lock lock(mutex_);
        // Returns at once if the condition already holds, and otherwise rechecks it on each
        // notification. On timeout the answer is the condition's last value, so false means it was
        // not met.
        return changed_.wait_for(lock, timeout, [&] { return condition(statuses_); });
    }
    // Waits until at least `count` statuses were reported.
    bool wait_for_status_count(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        // Counts from the creation of the host, not from this call, because statuses are only ever
        // appended. To wait for one more, pass the current size plus one.
        return wait_for_statuses([count](auto const& statuses) { return statuses.size() >= count; }, timeout);
    }
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        std::unique_lock lock(mutex_);
        // Counts the events since the host was created, like the status count, and a timeout
        // answers false.
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

private:
    mutable std::mutex mutex_; // guards the records
    // Shared by the waits for statuses and for events. A notification may therefore concern the
    // other list, which is harmless because each waiter checks its own condition again.
    mutable std::condition_variable changed_;
    mutable std::vector<std::string> statuses_;
    mutable std::vector<common::json::Value> events_;
    mutable std::vector<common::json::Value> realtime_;
    mutable std::vector<common::json::Value> inference_logs_;
    mutable std::vector<common::json::Value> tool_calls_;
    mutable std::size_t inference_starts_ = 0;
    mutable std::vector<common::json::Value> agent_calls_;
};

}
