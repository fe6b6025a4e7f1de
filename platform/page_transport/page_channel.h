// The channels of one call: the numbered message stream from a command to the page, ended when
// the call is settled (docs/page-transport.md, "Channels").
//
// A channel hands each message, already numbered and written as the page receives it, to a sink
// that queues it for the page. Numbering and queueing happen under the channel's lock, so the page
// gets the messages in index order whichever threads send them, and the end message after all of
// them. After the end, or once the page is gone (the sink refuses), send() returns false.
//
// Thread rules: channel(), send() and id() from any thread; end_all() from the thread that
// settles the call (the UI thread in both shells).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/page_transport/invoke.h"

namespace zarn::platform::shell {

// Queues one message text for the page; false when the page is gone. Called under a channel's
// lock: it must not call back into the channel.
using ChannelSink = std::function<bool(std::string message_json)>;

class PageChannel final : public Channel {
public:
    PageChannel(std::uint64_t id, ChannelSink sink);

    std::uint64_t id() const override { return id_; }
    bool send(Value message) override;

    // Sends {"kind":"channel-end","id":…,"count":…} once; later sends fail.
    void end();

    std::uint64_t sent_count() const;

private:
    std::uint64_t const id_;
    ChannelSink const sink_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::uint64_t next_index_ = 0;
    bool is_ended_ = false;
};

class CallChannels final : public ChannelSource {
public:
    explicit CallChannels(ChannelSink sink);

    // The call's channel with this id, made on first use.
    std::shared_ptr<Channel> channel(std::uint64_t id) override;

    // Ends every channel the call used, in the order of their ids.
    void end_all();

private:
    ChannelSink const sink_;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::map<std::uint64_t, std::shared_ptr<PageChannel>> channels_;
};

}
