// A TranscriptionHost that records every call, for the runtime's tests: "start", "status: …",
// "log: {json}", "cloud: {json}" (only when `is_connected`), "edge-log transcribe: {json}".
#pragma once

#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "edge-stt/runtime/transcription_host.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::stt::test {

// The interface's methods are const and run on the runtime's threads while the test thread waits
// or reads, so the state they change is mutable and the list is reached only under the mutex.
class RecordingHost final : public TranscriptionHost {
public:
    // Read without the lock, so set it before the task that uses this host starts.
    bool is_connected = true;

    void transcribe_start() const override { record("start"); }
    void transcribe_status(std::string_view status) const override { record("status: " + std::string(status)); }
    void transcribe_log(common::json::Value value) const override { record("log: " + common::json::write(value)); }
    bool send_to_cloud(common::json::Value value) const override
    {
        if (!is_connected)
            return false;
        record("cloud: " + common::json::write(value));
        return true;
    }
    void append_edge_log(std::string_view kind, common::json::Value const& value) const override
    {
        record("edge-log " + std::string(kind) + ": " + common::json::write(value));
    }

    // Returns a copy, which stays unchanged while further calls are recorded.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Waits until a call starting with `prefix` has been made `count` times; false after `limit`.
    bool wait_for(std::string const& prefix, std::size_t count = 1,
        std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first sleep, so calls made earlier count too, and at
        // the limit its last value is returned. It recounts the whole list each time.
        return changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (auto const& call : calls_)
                seen += call.starts_with(prefix) ? 1 : 0;
            return seen >= count;
        });
    }

private:
    // The lock is released before notifying, so a woken waiter does not run into a mutex still
    // held here.
    void record(std::string call) const
    {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_; // guards calls_
    mutable std::condition_variable changed_;
    mutable std::vector<std::string> calls_;
};

}
