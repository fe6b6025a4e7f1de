/*
 * Checks the numbered messages that a channel sends to the page through a sink. A channel gives
 * each accepted message the next index and closes with a count, from which a receiver can tell
 * whether it has everything. The tests cover channels looked up by id, a page that refuses
 * messages, and several threads sending at once.
 */
#include "platform/page_transport/page_channel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"

namespace zarn::platform::shell {
namespace {

using common::json::Value;

// Collects what the page would get. The lambda from sink() keeps a pointer to this object, so the
// object must outlive the channels that use it.
struct RecordingSink {
    std::mutex mutex;
    std::vector<std::string> messages;
    bool is_page_alive = true;

    ChannelSink sink()
    {
        return [this](std::string message) {
            std::lock_guard lock(mutex);
            if (!is_page_alive)
                return false;
            messages.push_back(std::move(message));
            return true;
        };
    }
};

TEST(ShellPageChannel, MessagesAreNumberedFromZeroAndTheEndCountsThem)
{
    RecordingSink page;
    CallChannels channels(page.sink());
    auto progress = channels.channel(7);
    EXPECT_EQ(progress->id(), 7U);
    EXPECT_EQ(channels.channel(7), progress);
    EXPECT_TRUE(progress->send(Value("a")));
    EXPECT_TRUE(progress->send(Value { { "b", 1 } }));
    auto tokens = channels.channel(2);

    channels.end_all();
    // The second call must add nothing: the list below has one end per channel.
    channels.end_all();
    EXPECT_FALSE(progress->send(Value("late")));
    // The ends come in order of id, 2 before 7, although 7 was opened first. Channel 2 sent
    // nothing and still gets its end, with count 0.
    EXPECT_EQ(page.messages,
        (std::vector<std::string> {
            R"({"kind":"channel","id":7,"index":0,"message":"a"})",
            R"({"kind":"channel","id":7,"index":1,"message":{"b":1}})",
            R"({"kind":"channel-end","id":2,"count":0})",
            R"({"kind":"channel-end","id":7,"count":2})",
        }));
}

TEST(ShellPageChannel, AGonePageRefusesMessagesWithoutUsingUpIndexes)
{
    RecordingSink page;
    PageChannel channel(3, page.sink());
    page.is_page_alive = false;
    EXPECT_FALSE(channel.send(Value(1)));
    page.is_page_alive = true;
    EXPECT_TRUE(channel.send(Value(2)));
    // The refused message used no index, so the next one gets 0 and the page sees no gap.
    EXPECT_EQ(page.messages, (std::vector<std::string> { R"({"kind":"channel","id":3,"index":0,"message":2})" }));
}

TEST(ShellPageChannel, SendersOnManyThreadsStillProduceIndexesInQueueOrder)
{
    RecordingSink page;
    PageChannel channel(1, page.sink());
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&channel] {
            for (int n = 0; n < 250; ++n)
                channel.send(Value(n));
        });
    for (auto& sender : senders)
        sender.join();
    channel.end();
    ASSERT_EQ(page.messages.size(), 1001U);
    // Position and index agree only if numbering and handing over happen as one step. The total is
    // 4 threads times 250 messages, plus the end.
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(common::json::parse(page.messages[i])->at("index"), i);
    EXPECT_EQ(page.messages.back(), R"({"kind":"channel-end","id":1,"count":1000})");
}

}
}
