// An EdgeHost for tests of the cloud link: records the status reports, the unrouted messages and
// the realtime messages and the tool-call records it receives, and lets a test wait for a status
// sequence. The agent operations answer refusals; the screen capture answers what `capture` gives
// (a refusal when unset).
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/edge_host.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::edge::test {

class RecordingHost final : public EdgeHost {
public:
    // Called with each status on the reporting thread before it is recorded, so a test that waits
    // for the status sees what the callback did; set before use.
    std::function<void(std::string_view status)> on_status;
    // The screen capture's answer; set before use.
    std::function<std::expected<std::vector<std::uint8_t>, std::string>()> capture;

    void ws_status(std::string_view status) const override
    {
        if (on_status)
            on_status(status);
        {
            std::lock_guard lock(mutex_);
            statuses_.emplace_back(status);
        }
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
        std::lock_guard lock(mutex_);
        tool_calls_.push_back(std::move(record));
    }
    void inference_log(common::json::Value record) const override
    {
        std::lock_guard lock(mutex_);
        inference_logs_.push_back(std::move(record));
    }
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
    std::expected<common::json::Value, std::string> acp_profile(common::json::Value) const override
    {
        return std::unexpected(std::string("recording host: no profiles"));
    }
    std::vector<common::json::Value> list_acp_agents() const override { return {}; }
    std::vector<common::json::Value> acp_catalog() const override { return {}; }
    std::expected<InstallOutcome, std::string> install_agent(common::json::Value const&) const override
    {
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<void, std::string> uninstall_agent(std::string_view) const override
    {
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<void, std::string> enable_agent(std::string_view, bool) const override
    {
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<common::json::Value, std::string> edit_agent(
        std::string_view, common::json::Value const&) const override
    {
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<common::json::Value, std::string> update_agent(std::string_view) const override
    {
        return std::unexpected(std::string("recording host: no agents"));
    }
    std::expected<std::vector<std::uint8_t>, std::string> capture_screenshot() const override
    {
        if (capture)
            return capture();
        return std::unexpected(std::string("recording host: no screen"));
    }

    std::vector<std::string> statuses() const
    {
        std::lock_guard lock(mutex_);
        return statuses_;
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
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return condition(statuses_); });
    }
    // Waits until at least `count` statuses were reported.
    bool wait_for_status_count(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        return wait_for_statuses([count](auto const& statuses) { return statuses.size() >= count; }, timeout);
    }
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

private:
    mutable std::mutex mutex_; // guards the records
    mutable std::condition_variable changed_;
    mutable std::vector<std::string> statuses_;
    mutable std::vector<common::json::Value> events_;
    mutable std::vector<common::json::Value> realtime_;
    mutable std::vector<common::json::Value> inference_logs_;
    mutable std::vector<common::json::Value> tool_calls_;
    mutable std::size_t inference_starts_ = 0;
};

}
