// Shared by the agent protocol tests: a runtime, a recording handler and a connection over an
// in-process pipe pair whose agent side the test plays.
#pragma once

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/json/json_reader.h"
#include "edge-core/acp/proto/acp_connection.h"
#include "testing/acp_agent/acp_pipe_pair.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarn::edge::acp::test {

// Records notifications; answers requests from a function, optionally holding each one until
// release() so that requests pile up in the blocking pool.
class RecordingHandler final : public AcpClientHandler {
public:
    using Answer
        = std::function<std::expected<common::json::Value, AcpRpcError>(std::string const&, common::json::Value)>;

    explicit RecordingHandler(Answer answer = {})
        : answer_(std::move(answer))
    {
    }

    // Blocks the calling thread while the handler is holding. Without an answer function, a
    // request fails with MethodNotFound.
    std::expected<common::json::Value, AcpRpcError> handle_request(
        std::string const& method, common::json::Value params) override
    {
        std::unique_lock lock(mutex_);
        // Counted and announced before the wait, so a test can hold the handler and still learn
        // that a request has arrived.
        ++requests_started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !is_holding_; });
        // The answer function runs without the mutex, so it may take long or use this handler
        // without a deadlock. Several requests can be inside it at once.
        lock.unlock();
        if (answer_)
            return answer_(method, std::move(params));
        return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
    }

    void handle_notification(std::string const& method, common::json::Value params) override
    {
        std::lock_guard lock(mutex_);
        notifications_.emplace_back(method, std::move(params));
        changed_.notify_all();
    }

    bool log_ignored_lines() const override { return true; }

    void hold()
    {
        std::lock_guard lock(mutex_);
        is_holding_ = true;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        is_holding_ = false;
        // Held requests and both timed waits share one condition variable, so all must wake: a
        // single wake-up could go to a waiter whose condition is still false.
        changed_.notify_all();
    }
    // Counts requests since construction, not those held now. Gives false when ten seconds pass
    // first.
    bool wait_for_requests_started(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_started_ >= count; });
    }
    bool wait_for_notifications(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return notifications_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can walk through it while more
    // notifications arrive.
    std::vector<std::pair<std::string, common::json::Value>> notifications()
    {
        std::lock_guard lock(mutex_);
        return notifications_;
    }

private:
    Answer answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool is_holding_ = false;
    int requests_started_ = 0;
    std::vector<std::pair<std::string, common::json::Value>> notifications_;
};

// Bad text marks the test as failed but does not stop it, and the caller goes on with a default
// Value. The message shows at most 200 characters of the text.
inline common::json::Value parse_json(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text.substr(0, 200);
    return parsed ? std::move(*parsed) : common::json::Value();
}

}
