// One connection to the PulseAudio server on a threaded main loop of its own, with a time limit on
// connecting and on every request: what the capture facility and the microphone probe share. Private
// to platform/audio (it includes libpulse's headers).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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

// One connection to the server on a threaded main loop of its own. Every member that touches the
// server expects the loop lock (Locked) to be held by the caller.
class PulseConnection {
public:
    static std::expected<std::unique_ptr<PulseConnection>, std::string> open(
        PulseTimings const& timings, std::string const& server);

    ~PulseConnection();

    PulseConnection(PulseConnection const&) = delete;
    PulseConnection& operator=(PulseConnection const&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    PulseTimings const& timings() const { return timings_; }

    class Locked {
    public:
        explicit Locked(PulseConnection& connection)
            : loop_(connection.loop_)
        {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Locked() { pa_threaded_mainloop_unlock(loop_); }
        Locked(Locked const&) = delete;
        Locked& operator=(Locked const&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    std::string last_error() const { return pa_strerror(pa_context_errno(context_)); }

    // Waits (lock held) until done() or the limit; false on timeout.
    bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit);

    // Waits for an operation whose callback sets `done`; cancels it on timeout. Error text or none.
    std::expected<void, std::string> await(pa_operation* operation, bool const& done);

    std::expected<pa_server_info, std::string> server_info(std::string& default_source, std::string& default_sink);

    // What an info query (one call per item, then one with eol set: negative on failure) collects,
    // each item made by `convert`; its on_item is the query's callback, with the list as userdata.
    template <typename Info, typename Item>
    struct InfoList {
        InfoList(pa_threaded_mainloop* loop, Item (*convert)(Info const&))
            : loop(loop)
            , convert(convert)
        {
        }

        pa_threaded_mainloop* loop;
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
                pa_threaded_mainloop_signal(list->loop, 0);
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
    explicit PulseConnection(PulseTimings const& timings);

    std::expected<void, std::string> connect();

    PulseTimings timings_;
    std::string server_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}
