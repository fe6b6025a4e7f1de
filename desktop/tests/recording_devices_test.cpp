/*
 * Checks how the inputs of a capture facility become the JSON array the web interface receives.
 * The list tests call the listing function directly on a fake facility prepared with devices or
 * errors. The command tests send the request from a window of a fake shell through the invoke hook
 * to the dispatcher. Its reply settles while the test itself runs the shell's posted work, which
 * is why the fixture has a polling helper.
 */
#include "desktop/recording/input_devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "desktop/dispatcher/dispatcher.h"
#include "platform/audio/capture_facility_fake.h"
#include "platform/shell/shell_fake.h"

namespace zarn::desktop::recording {
namespace {

using common::json::Value;
using platform::audio::CaptureDevice;
using platform::audio::fake_capture_device;
using platform::audio::FakeCaptureFacility;

CaptureDevice device(std::string id, std::optional<std::string> description, std::optional<std::string> friendly)
{
    CaptureDevice d;
    d.id = std::move(id);
    d.description = std::move(description);
    d.friendly_name = std::move(friendly);
    return d;
}

// The name is the description if there is one and otherwise the friendly name, so "usb" gives "USB
// Mic" and not "Yeti". A device with neither name, or with an unreadable identifier, is left out
// without failing the list: five are added and three come back.
TEST(RecordingDevicesList, NamesIdentifiersAndTheDefaultInEnumerationOrder)
{
    FakeCaptureFacility fake;
    fake.set_host_name("pulse");
    fake.add_input_device({ .device = device("usb", "USB Mic", "Yeti") });
    fake.add_input_device({ .device = device("friendly-only", std::nullopt, "Headset") });
    fake.add_input_device({ .device = device("nameless", std::nullopt, std::nullopt) });
    CaptureDevice unreadable = device("x", "Broken", std::nullopt);
    unreadable.id = std::unexpected(std::string("gone"));
    fake.add_input_device({ .device = unreadable });
    fake.add_input_device({ .device = device("usb-2", "USB Mic", std::nullopt) });
    // The fake takes the bare identifier here; the host name prefix appears only in the listed
    // one.
    fake.set_default_input("friendly-only");

    auto listed = list_input_devices_task(fake);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(common::json::write(input_devices_json(*listed)),
        R"([{"id":"pulse:usb","name":"USB Mic","is_default":false},)"
        R"({"id":"pulse:friendly-only","name":"Headset","is_default":true},)"
        R"({"id":"pulse:usb-2","name":"USB Mic","is_default":false}])");
}

TEST(RecordingDevicesList, WithoutDefaultNothingIsMarkedAndAnEmptyListIsAnEmptyArray)
{
    FakeCaptureFacility fake;
    EXPECT_EQ(common::json::write(input_devices_json(list_input_devices_task(fake).value())), "[]");
    fake.add_input_device({ .device = fake_capture_device("a", "A") });
    // A failed lookup of the default costs the mark alone; the device is still listed.
    fake.set_default_error("connection refused");
    auto listed = list_input_devices_task(fake);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_FALSE((*listed)[0].is_default);
}

TEST(RecordingDevicesList, EnumerationFailureIsTheCommandError)
{
    FakeCaptureFacility fake;
    fake.set_enumerate_error("connect to sound server: Connection refused");
    auto listed = list_input_devices_task(fake);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "enumerate input devices: connect to sound server: Connection refused");
}

// The command as the web interface calls it, through the dispatcher.
class RecordingDevicesCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_->add_input_device({ .device = fake_capture_device("mic", "Mic") });
        fake_->set_default_input("mic");
        CommandBodies bodies;
        ASSERT_TRUE(register_input_device_commands(bodies, fake_));
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));
        platform::shell::ShellHooks hooks;
        // The hook looks the dispatcher up at call time through the fixture, so the dispatcher has
        // to be in place before the first invoke.
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<platform::shell::ShellFake>(std::move(hooks));
        ASSERT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
    }

    // Alternates between running posted work and sleeping 5 ms, which gives the runtime time to
    // answer. With 500 rounds it gives up after at least 2.5 s, and the caller still gets the
    // unsettled call back, because a function that returns a value can't use ASSERT.
    std::shared_ptr<const platform::shell::ShellFake::Call> call(std::string command)
    {
        auto sent = shell_->invoke("main", std::move(command), Value::object());
        for (int round = 0; round < 500 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(sent->is_settled());
        return sent;
    }

    // Members are destroyed in reverse order: the shell goes before the dispatcher its hook uses,
    // and the dispatcher before the runtime it was given.
    std::shared_ptr<FakeCaptureFacility> fake_ = std::make_shared<FakeCaptureFacility>();
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<platform::shell::ShellFake> shell_;
};

TEST_F(RecordingDevicesCommand, RepliesWithTheArrayOrTheEnumerationError)
{
    auto reply = call("recording_list_input_devices");
    ASSERT_EQ(reply->reply().status, 200) << reply->reply().body_json;
    EXPECT_EQ(common::json::write(reply->body()), R"([{"id":"fake:mic","name":"Mic","is_default":true}])");
    EXPECT_EQ(fake_->input_devices_calls(), 1);

    // The registered command shares this fake, so a change made after registration shows in the
    // next call.
    fake_->set_enumerate_error("timed out after 5000 ms");
    auto failed = call("recording_list_input_devices");
    EXPECT_NE(failed->reply().status, 200);
    EXPECT_EQ(common::json::write(failed->body()), R"("enumerate input devices: timed out after 5000 ms")");
}

}
}
