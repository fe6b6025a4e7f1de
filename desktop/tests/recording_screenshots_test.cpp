/*
 * Takes screenshots during a recording through a fake screen and checks their file names, the list
 * kept in the recording store and the behaviour under overlap. A capture needs a running session,
 * whose id and a running number make the file name; a finished capture goes on the list.
 * take_recording_screenshots hands the list out and empties it, while the files stay on disk.
 */
#include "desktop/recording/recording_screenshots.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "desktop/recording/recording_start.h"
#include "desktop/recording/recording_stop.h"
#include "desktop/tests/recording_fakes_support.h"

namespace zarn::desktop::recording {
namespace {

class RecordingScreenshots : public testing::Test {
protected:
    std::string start()
    {
        auto started = start_recording(*h.context, RecordingStartRequest { .output_dir = h.recordings().string() });
        EXPECT_TRUE(started) << started.error();
        return started ? started->session_id : std::string {};
    }

    std::filesystem::path shot(std::string const& id, int n) const
    {
        return h.recordings() / (id + ".shot-" + std::to_string(n) + ".png");
    }

    test::RecordingHarness h;
};

TEST_F(RecordingScreenshots, WithoutARecordingNothingIsCaptured)
{
    auto captured = capture_recording_screenshot_task(*h.context);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), "no recording in progress");
    // The session check comes first, so the screen is not even asked.
    EXPECT_EQ(h.screen->started(), 0u);
}

TEST_F(RecordingScreenshots, CapturesAreNumberedBesideTheRecordingAndTakenInOrder)
{
    std::string const id = start();
    for (int n = 1; n <= 3; ++n) {
        auto captured = capture_recording_screenshot_task(*h.context);
        ASSERT_TRUE(captured) << captured.error();
        EXPECT_EQ(*captured, shot(id, n).string());
        EXPECT_TRUE(std::filesystem::exists(shot(id, n)));
    }
    std::string const expected
        = common::json::write(common::json::Value { shot(id, 1).string(), shot(id, 2).string(), shot(id, 3).string() });
    // Taking gives the paths in capture order, and the second take shows that the first one
    // emptied the list.
    EXPECT_EQ(common::json::write(take_recording_screenshots(*h.context->store)), expected);
    EXPECT_EQ(common::json::write(take_recording_screenshots(*h.context->store)), "[]");
    ASSERT_TRUE(stop_recording(*h.context));
}

// Taking the list during the recording empties it, but the files stay: the next capture must not
// reuse the name of an earlier screenshot.
TEST_F(RecordingScreenshots, TakingTheListMidRecordingNeverOverwritesAnEarlierScreenshot)
{
    std::string const id = start();
    ASSERT_TRUE(capture_recording_screenshot_task(*h.context));
    ASSERT_TRUE(capture_recording_screenshot_task(*h.context));
    (void)take_recording_screenshots(*h.context->store);
    auto const first_bytes = zarn::test::read_file(shot(id, 1));

    auto captured = capture_recording_screenshot_task(*h.context);
    ASSERT_TRUE(captured) << captured.error();
    // Two files exist but the list is empty at this point. A number taken from the list's length
    // would be 1 again and overwrite the first file; the expected 3 shows that numbering goes on
    // across a take.
    EXPECT_EQ(*captured, shot(id, 3).string());
    EXPECT_EQ(zarn::test::read_file(shot(id, 1)), first_bytes);
    EXPECT_EQ(h.screen->written().size(), 3u);
    ASSERT_TRUE(stop_recording(*h.context));
}

TEST_F(RecordingScreenshots, FailedCaptureAddsNothingAndANewStartEmptiesTheList)
{
    std::string const id = start();
    h.screen->fail_with("BitBlt: Bad match");
    auto failed = capture_recording_screenshot_task(*h.context);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "BitBlt: Bad match");
    h.screen->fail_with(std::nullopt);
    ASSERT_TRUE(capture_recording_screenshot_task(*h.context));
    ASSERT_TRUE(stop_recording(*h.context));
    // One entry for two attempts: the failed one left nothing. The stop does not clear the list,
    // so screenshots can still be taken after it.
    EXPECT_EQ(h.context->store->screenshots.lock()->size(), 1u);

    start();
    EXPECT_EQ(common::json::write(take_recording_screenshots(*h.context->store)), "[]");
    // The successful capture got number 1, so the failed attempt did not use up a number. The new
    // start emptied the list without deleting the file.
    EXPECT_TRUE(std::filesystem::exists(shot(id, 1)));
    ASSERT_TRUE(stop_recording(*h.context));
}

TEST_F(RecordingScreenshots, ConcurrentCapturesGetDistinctNumbersAndDoNotHoldTheStateLock)
{
    std::string const id = start();
    h.screen->hold();
    auto first = std::async(std::launch::async, [&] { return capture_recording_screenshot_task(*h.context); });
    // Waits until the first capture is inside the held screen, so that the check below really
    // happens during a capture.
    while (h.screen->started() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto second = std::async(std::launch::async, [&] { return capture_recording_screenshot_task(*h.context); });
    // While a capture runs the recording state lock is free.
    EXPECT_TRUE(is_recording_active(*h.context->store));
    // Has to come before the two get() calls, which would otherwise wait for captures that cannot
    // finish.
    h.screen->release();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(std::filesystem::exists(shot(id, 1)));
    EXPECT_TRUE(std::filesystem::exists(shot(id, 2)));
    ASSERT_TRUE(stop_recording(*h.context));
}

}
}
