/*
 * Numbers a command's stream messages and passes them to a sink, while the per-call registry keeps
 * one channel per id and ends them together.
 */
#include "platform/page_transport/page_channel.h"

#include <vector>

#include "platform/page_transport/page_message.h"

namespace zarn::platform::shell {

PageChannel::PageChannel(std::uint64_t id, ChannelSink sink)
    : id_(id)
    , sink_(std::move(sink))
{
}

bool PageChannel::send(Value message)
{
    std::lock_guard lock(mutex_);
    if (is_ended_)
        return false;
    // The index advances after the sink has accepted, so a refused message leaves no gap and the
    // end message's count equals the messages accepted.
    if (!sink_(channel_message(id_, next_index_, message)))
        return false;
    ++next_index_;
    return true;
}

void PageChannel::end()
{
    std::lock_guard lock(mutex_);
    if (is_ended_)
        return;
    is_ended_ = true;
    sink_(channel_end_message(id_, next_index_));
}

std::uint64_t PageChannel::sent_count() const
{
    std::lock_guard lock(mutex_);
    return next_index_;
}

CallChannels::CallChannels(ChannelSink sink)
    : sink_(std::move(sink))
{
}

std::shared_ptr<Channel> CallChannels::channel(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto& slot = channels_[id];
    if (!slot)
        slot = std::make_shared<PageChannel>(id, sink_);
    return slot;
}

void CallChannels::end_all()
{
    // The pointers are copied so that the sinks run without the registry's lock held.
    std::vector<std::shared_ptr<PageChannel>> channels;
    {
        std::lock_guard lock(mutex_);
        for (auto const& [id, channel] : channels_)
            channels.push_back(channel);
    }
    for (auto const& channel : channels)
        channel->end();
}

}
