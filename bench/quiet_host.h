// An EdgeHost for the benchmarks of the cloud link: it notes when the link reports "open" and
// otherwise does nothing, so that the host costs a benchmark nothing.
#pragma once

#include "common/json/json_value.h"
#include "edge-core/ws/edge_host.h"

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::bench {

using common::json::Value;

// Link callbacks that return nothing have empty bodies, apart from ws_status, which sets is_open.
// Operations that can fail answer at once with the error "no", so a caller gets a refusal rather
// than a made-up success.
struct QuietHost final : edge::EdgeHost {
    // Starts false and is set by the first "open" status. No code here sets it back, so a later
    // status of another kind leaves it true; a benchmark reusing one host for a second link has to
    // store false first.
    std::atomic<bool> is_open { false };
    void ws_status(std::string_view status) const override
    {
        // ws_status is const in the interface, so the write goes through a cast. That is defined
        // behaviour only while the host object itself was not created const.
        if (status == "open")
            const_cast<QuietHost*>(this)->is_open = true;
    }
    void ws_event(Value) const override { }
    void tool_call(Value) const override { }
    void inference_log(Value) const override { }
    void turn_started() const override { }
    void acp_log(Value) const override { }
    void inference_started() const override { }
    void transcribe_start() const override { }
    void transcribe_status(std::string_view) const override { }
    void transcribe_log(Value) const override { }
    void realtime_transcription(Value) const override { }
    std::expected<Value, std::string> acp_profile(Value) const override { return std::unexpected(std::string("no")); }
    // The two list calls have no error channel or need none here: they answer with empty lists.
    std::vector<Value> list_acp_agents() const override { return {}; }
    std::vector<std::string> acp_catalog() const override { return {}; }
    std::expected<edge::InstallOutcome, std::string> install_agent(Value const&) const override
    {
        return std::unexpected(std::string("no"));
    }
    std::expected<bool, std::string> uninstall_agent(std::string_view) const override
    {
        return std::unexpected(std::string("no"));
    }
    std::expected<void, std::string> enable_agent(std::string_view, bool) const override
    {
        return std::unexpected(std::string("no"));
    }
    std::expected<Value, std::string> edit_agent(std::string_view, Value const&) const override
    {
        return std::unexpected(std::string("no"));
    }
    std::expected<Value, std::string> update_agent(std::string_view) const override
    {
        return std::unexpected(std::string("no"));
    }
    std::expected<std::vector<std::uint8_t>, std::string> capture_screenshot() const override
    {
        return std::unexpected(std::string("no"));
    }
};

}
