// One connection to the PulseAudio server, with a time limit on connecting and on every request:
// what the capture facility and the microphone probe share. Its main loop runs either on a thread
// of libpulse's own or on the thread that opened it. Private to platform/audio (it includes
// libpulse's headers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "platform/audio/pulse_capture_facility.h"

namespace zarn::platform::audio {

// The name this program's connections give the server.
inline constexpr char const* pulse_client_name = "zarn-edge";

inline std::uint64_t micros(std::chrono::milliseconds limit)
{
    return static_cast<std::uint64_t>(limit.count()) * 1000;
}

// The source facts the facility needs, copied out of the server's callback.
struct SourceFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::optional<std::string> product_name;
    bool is_monitor = false;
    bool unplugged = false;
    pa_sample_spec spec {};
};

SourceFacts facts_of(pa_source_info const& info);

// Which thread runs a connection's main loop (and so every callback of its context and streams).
enum class PulseLoopThread {
    // A thread of libpulse's own (pa_threaded_mainloop). Every member that touches the server
    // expects the loop lock (Locked) to be held by the caller.
    Own,
    // The thread that opened the connection (pa_mainloop), inside wait_until() and iterate(): one
    // thread does everything, without a lock or a hand-off between threads. Only that thread may
    // use the connection; Locked does nothing.
    Caller,
};

class PulseConnection {
public:
    static std::expected<std::unique_ptr<PulseConnection>, std::string> open(
        PulseTimings const& timings, std::string const& server, PulseLoopThread thread = PulseLoopThread::Own);

    ~PulseConnection();

    PulseConnection(PulseConnection const&) = delete;
    PulseConnection& operator=(PulseConnection const&) = delete;

    pa_context* context() const { return context_; }
    PulseTimings const& timings() const { return timings_; }
    bool is_caller_loop() const { return caller_loop_ != nullptr; }

    // The caller's loop only: whether the connection is still up, after taking in what the server
    // sent while nobody ran the loop (a server that went away in the meantime is seen here).
    bool still_ready();

    class Locked {
    public:
        explicit Locked(PulseConnection& connection)
            : loop_(connection.threaded_)
        {
            if (loop_)
                pa_threaded_mainloop_lock(loop_);
        }
        ~Locked()
        {
            if (loop_)
                pa_threaded_mainloop_unlock(loop_);
        }
        Locked(Locked const&) = delete;
        Locked& operator=(Locked const&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

    // From a callback: wakes wait_until() so that it looks at its condition again.
    void signal()
    {
        if (threaded_)
            pa_threaded_mainloop_signal(threaded_, 0);
    }

    // Waits (lock held) until done() or the limit; false on timeout. With the caller's loop, runs
    // the loop meanwhile.
    bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit);

    // The caller's loop only: waits up to `limit` for the server (or a timer) and runs the callbacks
    // of what arrived; the number of events it handled (0 after the limit), negative when the loop
    // cannot run any more.
    int iterate(std::chrono::milliseconds limit);

    // The caller's loop only, from any thread while the connection lives: makes the loop's wait in
    // iterate() return now (or the next one, when it is not waiting).
    void wake()
    {
        if (!caller_loop_)
            return;
        {
            std::lock_guard lock(pause_mutex_);
            wake_pending_.store(true);
        }
        pause_ended_.notify_all();
        pa_mainloop_wakeup(caller_loop_);
    }

    // The caller's loop only: waits up to `limit` without looking at the server, ended at once by
    // a wake (which the next iterate() still sees, so that it returns at once too).
    void pause_for(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(pause_mutex_);
        pause_ended_.wait_for(lock, limit, [this] { return wake_pending_.load(); });
    }

    // Waits for an operation whose callback sets `done`; cancels it on timeout. Error text or none.
    std::expected<void, std::string> await(pa_operation* operation, bool const& done);

    std::expected<pa_server_info, std::string> server_info(std::string& default_source, std::string& default_sink);

    // What an info query (one call per item, then one with eol set: negative on failure) collects,
    // each item made by `convert`; its on_item is the query's callback, with the list as userdata.
    template <typename Info, typename Item>
    struct InfoList {
        InfoList(PulseConnection& connection, Item (*convert)(Info const&))
            : connection(connection)
            , convert(convert)
        {
        }

        PulseConnection& connection;
        Item (*convert)(Info const&);
        bool done = false;
        bool failed = false;
        std::vector<Item> items;

        static void on_item(pa_context*, Info const* info, int eol, void* userdata)
        {
            auto* list = static_cast<InfoList*>(userdata);
            if (eol != 0) {
                list->failed = eol < 0;
                list->done = true;
                list->connection.signal();
                return;
            }
            if (info)
                list->items.push_back(list->convert(*info));
        }
    };

    // All sources (by_name empty) or the one named; an empty vector when the name is unknown.
    std::expected<std::vector<SourceFacts>, std::string> sources(std::string const& by_name);

    struct SinkFacts {
        std::string monitor;
        std::string description;
        pa_sample_spec spec {};
    };

    static SinkFacts sink_facts_of(pa_sink_info const& info);

    std::expected<std::optional<SinkFacts>, std::string> sink(std::string const& name);

private:
    PulseConnection(PulseTimings const& timings, PulseLoopThread thread);

    std::expected<void, std::string> connect();

    PulseTimings timings_;
    std::string server_;
    // One of the two, by PulseLoopThread.
    pa_threaded_mainloop* threaded_ = nullptr;
    pa_mainloop* caller_loop_ = nullptr;
    // A wake not yet seen by iterate(): the loop empties its wake-up pipe when it prepares a wait,
    // so a wake that came before that would be lost without it.
    std::atomic<bool> wake_pending_ { false };
    std::mutex pause_mutex_;
    std::condition_variable pause_ended_;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
};

}
