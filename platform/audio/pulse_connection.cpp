/*
 * Opens one libpulse connection and turns its callback-driven requests into blocking calls with a
 * time limit. Connecting and every query end up in wait_until(), which sleeps or runs the loop
 * until a callback has set the awaited condition or a timer on the same loop fires. Queries pass a
 * state object on their own stack as the callback's userdata, and await() makes sure that no
 * callback can reach it after the call returns. With the threaded loop, callers of the queries
 * hold the loop lock; connect() and the destructor take it themselves.
 */
#include "platform/audio/pulse_connection.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

namespace zarn::platform::audio {

// Copies the strings, because libpulse keeps the info valid only while its callback runs. Null
// strings become empty ones, while a missing product name stays nullopt.
SourceFacts facts_of(pa_source_info const& info)
{
    SourceFacts facts;
    facts.index = info.index;
    facts.name = info.name ? info.name : "";
    facts.description = info.description ? info.description : "";
    if (info.proplist) {
        if (char const* product = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_PRODUCT_NAME))
            facts.product_name = product;
    }
    facts.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    // Only a port that reports itself unavailable counts as unplugged; a source without an active
    // port, or whose port does not know, counts as present.
    facts.unplugged = info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO;
    facts.spec = info.sample_spec;
    return facts;
}

std::expected<std::unique_ptr<PulseConnection>, std::string> PulseConnection::open(
    PulseTimings const& timings, std::string const& server, PulseLoopThread thread)
{
    // The constructor is private, so make_unique cannot call it. Owning the object from here on
    // lets the destructor release whatever a failed step below leaves behind.
    std::unique_ptr<PulseConnection> connection(new PulseConnection(timings, thread));
    connection->server_ = server;
    if (!connection->api_)
        return std::unexpected(std::string("connect to sound server: cannot create the main loop"));
    if (auto connected = connection->connect(); !connected)
        return std::unexpected(fmt::format("connect to sound server: {}", connected.error()));
    return connection;
}

PulseConnection::~PulseConnection()
{
    // The lock must be released before the loop is stopped: stopping joins the loop's thread,
    // which needs the lock to finish. The context goes first because it lives on the loop's api.
    if (context_) {
        Locked lock(*this);
        // Disconnecting changes the context's state, which would otherwise call back into an
        // object being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (threaded_) {
        pa_threaded_mainloop_stop(threaded_);
        pa_threaded_mainloop_free(threaded_);
    }
    if (caller_loop_)
        pa_mainloop_free(caller_loop_);
}

bool PulseConnection::wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    struct Timer {
        PulseConnection* connection = nullptr;
        bool expired = false;
    } timer;
    timer.connection = this;
    auto expire = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* t = static_cast<Timer*>(userdata);
        t->expired = true;
        t->connection->signal();
    };
    // The timer runs on the connection's own loop, so its expiry ends either kind of wait: by
    // signal() on the threaded loop, by the iteration returning on the caller's.
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + micros(limit), expire, &timer);
    // Without a timer nothing would bound the wait, so the condition is only looked at once.
    if (!event)
        return done();
    // Any callback may signal, so a wake-up proves nothing and the condition is tested again each
    // time. The threaded wait gives up the loop lock while it sleeps, which lets the callbacks
    // run.
    while (!done() && !timer.expired) {
        if (threaded_)
            pa_threaded_mainloop_wait(threaded_);
        else if (pa_mainloop_iterate(caller_loop_, 1, nullptr) < 0)
            break;
    }
    // The event points at the timer on this stack frame, so it must be gone before the return.
    // Testing done() once more lets an answer that came in the same pass as the expiry count as
    // success.
    api_->time_free(event);
    return done();
}

// Runs prepare, poll and dispatch separately, so that a pending wake can be put back between the
// first two. Prepare takes microseconds as an int: 500 ms becomes 500000, and longer limits are
// capped at about 35 minutes.
int PulseConnection::iterate(std::chrono::milliseconds limit)
{
    if (!caller_loop_)
        return -1;
    // The wait in poll is bounded by the limit and by the loop's own timers, whichever comes first.
    auto const wait = static_cast<int>(std::min<std::uint64_t>(micros(limit), std::numeric_limits<int>::max()));
    if (pa_mainloop_prepare(caller_loop_, wait) < 0)
        return -1;
    // The prepare emptied the wake-up pipe: a wake that came before it is made again, so that
    // this wait ends at once. One that comes later finds the pipe empty and ends it anyway.
    if (wake_pending_.exchange(false))
        pa_mainloop_wakeup(caller_loop_);
    if (pa_mainloop_poll(caller_loop_) < 0)
        return -1;
    return pa_mainloop_dispatch(caller_loop_);
}

bool PulseConnection::still_ready()
{
    if (!caller_loop_)
        return false;
    // Without waiting: a hang-up or an error that is pending moves the context out of READY.
    for (int pass = 0; pass < 4 && pa_mainloop_iterate(caller_loop_, 0, nullptr) > 0; ++pass) { }
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Takes over the operation's reference. `done` is a reference to the flag the callback sets, so
// each test sees its current value.
std::expected<void, std::string> PulseConnection::await(pa_operation* operation, bool const& done)
{
    if (!operation)
        return std::unexpected(last_error());
    bool const finished = wait_until([&] { return done; }, timings_.operation_timeout);
    // Cancelling guarantees that the callback will not run later, when its userdata on the
    // caller's stack is gone.
    if (!finished)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!finished)
        return std::unexpected(fmt::format("timed out after {} ms", timings_.operation_timeout.count()));
    return {};
}

std::expected<pa_server_info, std::string> PulseConnection::server_info(
    std::string& default_source, std::string& default_sink)
{
    struct State {
        PulseConnection* connection = nullptr;
        bool done = false;
        std::string source, sink;
        pa_server_info info {};
    } state;
    state.connection = this;
    auto on_info = [](pa_context*, pa_server_info const* info, void* userdata) {
        auto* s = static_cast<State*>(userdata);
        if (info) {
            s->info = *info;
            s->source = info->default_source_name ? info->default_source_name : "";
            s->sink = info->default_sink_name ? info->default_sink_name : "";
        }
        // Set for a null info too, so that the wait ends at once; the names then stay empty.
        s->done = true;
        s->connection->signal();
    };
    if (auto awaited = await(pa_context_get_server_info(context_, on_info, &state), state.done); !awaited)
        return std::unexpected(std::move(awaited).error());
    default_source = std::move(state.source);
    default_sink = std::move(state.sink);
    return state.info;
}

std::expected<std::vector<SourceFacts>, std::string> PulseConnection::sources(std::string const& by_name)
{
    InfoList<pa_source_info, SourceFacts> list(*this, facts_of);
    pa_operation* operation = by_name.empty()
        ? pa_context_get_source_info_list(context_, list.on_item, &list)
        : pa_context_get_source_info_by_name(context_, by_name.c_str(), list.on_item, &list);
    if (auto awaited = await(operation, list.done); !awaited)
        return std::unexpected(std::move(awaited).error());
    // An unknown name is an answer, an empty list; the same error while listing all sources is
    // still a failure.
    if (list.failed && !(!by_name.empty() && pa_context_errno(context_) == PA_ERR_NOENTITY))
        return std::unexpected(last_error());
    return std::move(list.items);
}

PulseConnection::SinkFacts PulseConnection::sink_facts_of(pa_sink_info const& info)
{
    return SinkFacts { info.monitor_source_name ? info.monitor_source_name : "",
        info.description ? info.description : "", info.sample_spec };
}

std::expected<std::optional<PulseConnection::SinkFacts>, std::string> PulseConnection::sink(std::string const& name)
{
    InfoList<pa_sink_info, SinkFacts> list(*this, sink_facts_of);
    if (auto awaited = await(pa_context_get_sink_info_by_name(context_, name.c_str(), list.on_item, &list), list.done);
        !awaited)
        return std::unexpected(std::move(awaited).error());
    // An unknown sink passes this test and comes back as nullopt below.
    if (list.failed && pa_context_errno(context_) != PA_ERR_NOENTITY)
        return std::unexpected(last_error());
    if (list.items.empty())
        return std::optional<SinkFacts>();
    return std::optional<SinkFacts>(std::move(list.items.back()));
}

PulseConnection::PulseConnection(PulseTimings const& timings, PulseLoopThread thread)
    : timings_(timings)
{
    if (thread == PulseLoopThread::Own) {
        threaded_ = pa_threaded_mainloop_new();
        if (threaded_)
            api_ = pa_threaded_mainloop_get_api(threaded_);
    } else {
        caller_loop_ = pa_mainloop_new();
        if (caller_loop_)
            api_ = pa_mainloop_get_api(caller_loop_);
    }
}

std::expected<void, std::string> PulseConnection::connect()
{
    context_ = pa_context_new(api_, pulse_client_name);
    if (!context_)
        return std::unexpected(std::string("cannot create a context"));
    // The state callback only wakes the wait; the state itself is read by `settled`.
    auto on_state = [](pa_context*, void* userdata) { static_cast<PulseConnection*>(userdata)->signal(); };
    pa_context_set_state_callback(context_, on_state, this);
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(last_error());
    // The thread starts only after the context is set up, so the steps above need no lock. A state
    // change before the lock is taken is not lost, as wait_until() tests the condition before it
    // sleeps.
    if (threaded_ && pa_threaded_mainloop_start(threaded_) < 0)
        return std::unexpected(std::string("cannot start the main loop thread"));
    Locked lock(*this);
    // A failed or terminated context settles too, so a refused connection is reported at once
    // instead of after the full limit.
    auto settled = [&] {
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!wait_until(settled, timings_.connect_timeout))
        return std::unexpected(fmt::format("timed out after {} ms", timings_.connect_timeout.count()));
    if (pa_context_get_state(context_) != PA_CONTEXT_READY)
        return std::unexpected(last_error());
    return {};
}

}
