/*
 * Checks the desktop's implementation of the edge host interface against a fake shell and a
 * temporary folder. Notifications must come out as shell events with their payloads unchanged,
 * agent management must be refused with fixed texts, and realtime messages must reach the injected
 * handler together with sessions owned by that host. Screenshots go through an injected capture
 * function that writes a file, which the host reads back and removes. Hosts built in one test
 * share the fixture's shell and data folder, so the emitted events are those of all of them
 * together.
 */
#include "desktop/cloud/desktop_host.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "platform/shell/shell_fake.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarn::desktop {
namespace {

using common::json::Value;
using platform::shell::ShellFake;

// Bad JSON is recorded as a failure and gives a null value, so the test goes on without
// dereferencing an empty result.
Value parsed(std::string_view text)
{
    auto value = common::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

class CloudHostTest : public ::testing::Test {
protected:
    // Builds a new host at each call. Services left at their defaults have no handlers, which
    // suits tests that do not reach them.
    std::shared_ptr<DesktopHost> host(DesktopHostServices services = {})
    {
        return desktop_host_new(shell_, temp_ / "data", std::move(services));
    }

    // (event, payload) of every event emitted so far.
    std::vector<std::pair<std::string, Value>> events() const
    {
        std::vector<std::pair<std::string, Value>> events;
        for (auto const& emitted : shell_.emitted()) {
            EXPECT_FALSE(emitted.target) << "host events go to every window";
            events.emplace_back(emitted.event, emitted.payload);
        }
        return events;
    }

    test::TempFolder temp_ { "zarn-cloud-host" };
    ShellFake shell_ { platform::shell::ShellHooks {} };
};

TEST_F(CloudHostTest, NotificationsBecomeEventsWithTheirPayloads)
{
    auto const desktop = host();
    edge::EdgeHost const& edge_host = *desktop;
    // The nested array with an integer, a fraction and a null shows that the payload is passed on
    // whole, even for a message type nobody handles specially.
    Value const unrouted = parsed(R"({"type":"automation_update","id":7,"nested":{"a":[1,2.5,null]}})");
    edge_host.ws_status("closed");
    edge_host.ws_event(unrouted);
    edge_host.ws_event(Value("bare text"));
    edge_host.tool_call(parsed(R"({"tool":"screenshot"})"));
    edge_host.inference_log(parsed(R"({"model":"m"})"));
    edge_host.transcribe_start();
    // An empty status is still a status and must give an event of its own.
    edge_host.transcribe_status("");
    edge_host.transcribe_status("warming");
    edge_host.transcribe_log(parsed(R"({"ms":12})"));
    // These have no event.
    edge_host.turn_started();
    edge_host.inference_started();
    edge_host.acp_log(parsed(R"({"turn":1})"));

    std::vector<std::pair<std::string, Value>> const expected {
        { "zarn://ws-status", Value("closed") },
        { "zarn://ws-event", unrouted },
        { "zarn://ws-event", Value("bare text") },
        { "zarn://tool-call", parsed(R"({"tool":"screenshot"})") },
        { "zarn://inference-log", parsed(R"({"model":"m"})") },
        { "zarn://transcribe-start", Value() },
        { "zarn://transcribe-status", Value("") },
        { "zarn://transcribe-status", Value("warming") },
        { "zarn://transcribe-log", parsed(R"({"ms":12})") },
    };
    // Comparing the whole list checks the order and also proves that the last three calls emitted
    // nothing, since one extra event would make the lists differ.
    EXPECT_EQ(events(), expected);
}

TEST_F(CloudHostTest, AgentManagementIsRefusedAndListsAreEmpty)
{
    auto const desktop = host();
    edge::EdgeHost const& edge_host = *desktop;
    EXPECT_EQ(edge_host.list_acp_agents(), std::vector<Value> {});
    EXPECT_EQ(edge_host.acp_catalog(), std::vector<std::string> {});
    EXPECT_EQ(
        edge_host.acp_profile(parsed(R"({"op":"list"})")), std::unexpected("this host cannot manage ACP profiles"));
    EXPECT_EQ(edge_host.install_agent(parsed(R"({"id":"a"})")), std::unexpected("this host cannot install ACP agents"));
    EXPECT_EQ(edge_host.uninstall_agent("a"), std::unexpected("this host cannot manage ACP agents"));
    EXPECT_EQ(edge_host.enable_agent("a", true), std::unexpected("this host cannot manage ACP agents"));
    // Disabling is refused with the same text as enabling.
    EXPECT_EQ(edge_host.enable_agent("a", false), std::unexpected("this host cannot manage ACP agents"));
    EXPECT_EQ(edge_host.edit_agent("a", Value::object()), std::unexpected("this host cannot manage ACP agents"));
    EXPECT_EQ(edge_host.update_agent("a"), std::unexpected("this host cannot update ACP agents"));
    // The refusals go back to the caller as return values and are not announced to the windows.
    EXPECT_TRUE(shell_.emitted().empty());
}

TEST_F(CloudHostTest, RealtimeMessagesReachTheHandlerWithThisHostsSessions)
{
    std::vector<std::string> seen;
    DesktopHostServices services;
    services.realtime_transcription
        = [&seen](std::filesystem::path const& dir, RealtimeSessions& sessions, Value message) {
              // The handler gets the sessions by reference and takes their mutex itself before it
              // touches the map.
              std::lock_guard lock(sessions.mutex);
              auto const id = message["request_id"].get<std::string>();
              // The lookup creates the session on the first message for an id. One byte is added
              // per message, so the audio size counts the messages this host has seen for that id.
              auto& session = sessions.sessions[id];
              session.audio += 'x';
              seen.push_back(dir.filename().string() + ":" + message["type"].get<std::string>() + ":"
                  + std::to_string(session.audio.size()));
          };
    // Both hosts get copies of the same services and therefore the same handler. For "r1" the
    // first host counts 1 and then 2, while the second begins again at 1, which shows that the
    // sessions are not shared.
    auto const first = host(services);
    auto const second = host(services);
    EXPECT_EQ(first->transcribe_dir(), temp_ / "data" / "transcribe");
    first->realtime_transcription(parsed(R"({"type":"transcription_session.update","request_id":"r1"})"));
    first->realtime_transcription(parsed(R"({"type":"input_audio_buffer.append","request_id":"r1"})"));
    // Another host has sessions of its own.
    second->realtime_transcription(parsed(R"({"type":"input_audio_buffer.commit","request_id":"r1"})"));
    EXPECT_EQ(seen,
        (std::vector<std::string> { "transcribe:transcription_session.update:1",
            "transcribe:input_audio_buffer.append:2", "transcribe:input_audio_buffer.commit:1" }));
    EXPECT_TRUE(shell_.emitted().empty());
}

TEST_F(CloudHostTest, ScreenshotAnswersTheCapturedBytesAndDeletesTheFile)
{
    std::filesystem::path captured_path;
    DesktopHostServices services;
    services.temp_dir = temp_.path();
    services.capture_screen_png
        = [&captured_path](std::filesystem::path const& path) -> std::expected<void, std::string> {
        captured_path = path;
        // The 14 bytes are the 8 of the PNG signature and the 6 of "-image". The line endings and
        // the non-ASCII byte among them would reveal any text conversion on the way back.
        test::write_file(path, std::string("\x89PNG\r\n\x1a\n-image", 14));
        return {};
    };
    auto const bytes = host(services)->capture_screenshot();
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string("\x89PNG\r\n\x1a\n-image", 14));
    // The name holds the process id, so separate processes sharing a temp folder do not collide,
    // but captures within one process all use the same path.
    EXPECT_EQ(captured_path, temp_ / ("zarn-screenshot-" + std::to_string(::getpid()) + ".png"));
    EXPECT_FALSE(std::filesystem::exists(captured_path));
}

TEST_F(CloudHostTest, ScreenshotFailuresGiveTheirTexts)
{
    struct Case {
        char const* name;
        // A null function stands for a platform without screen capture and must give an error, not
        // a call through an empty function.
        CaptureScreenPng capture;
        std::string error;
    };
    std::vector<Case> const cases {
        { "the capture's own error",
            [](std::filesystem::path const&) -> std::expected<void, std::string> {
                return std::unexpected("GetDC(screen) failed");
            },
            "GetDC(screen) failed" },
        { "no file written", [](std::filesystem::path const&) -> std::expected<void, std::string> { return {}; },
            "screenshot capture failed" },
        { "a folder in place of the file",
            [](std::filesystem::path const& path) -> std::expected<void, std::string> {
                // The path exists, so this is not the missing file case. Reading a directory fails
                // with error 21 on Linux, and that text is passed on behind "read screenshot: ".
                std::filesystem::create_directory(path);
                return {};
            },
            "read screenshot: Is a directory (os error 21)" },
        { "no capture in this build", nullptr, "capture_screenshot: not available in this build yet" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopHostServices services;
        services.temp_dir = temp_.path();
        services.capture_screen_png = c.capture;
        auto const bytes = host(services)->capture_screenshot();
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error(), c.error);
        std::error_code ignored;
        // The cases share one path because the process id does not change, so anything a case
        // leaves there must go before the next one. The error code overload keeps a failed removal
        // from throwing.
        std::filesystem::remove_all(temp_ / ("zarn-screenshot-" + std::to_string(::getpid()) + ".png"), ignored);
    }
}

TEST_F(CloudHostTest, ConcurrentScreenshotsEachGetTheirOwnImage)
{
    DesktopHostServices services;
    services.temp_dir = temp_.path();
    // Writes the id of the thread it runs on, so the image tells whose capture it was. This relies
    // on the host calling the capture on the thread that asked for the screenshot.
    services.capture_screen_png = [](std::filesystem::path const& path) -> std::expected<void, std::string> {
        std::ostringstream id;
        id << std::this_thread::get_id();
        test::write_file(path, id.str());
        // The pause between writing and returning gives other threads time to overwrite the shared
        // path. Without captures taking turns, a thread would then read another's id or find the
        // file already deleted.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    };
    auto const shared = host(services);
    std::vector<std::thread> threads;
    // Four threads with five rounds each make 20 captures of one path.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&shared] {
            std::ostringstream id;
            id << std::this_thread::get_id();
            for (int round = 0; round < 5; ++round) {
                auto const bytes = shared->capture_screenshot();
                // A fatal assertion inside the lambda leaves this thread's function only; the
                // other threads carry on.
                ASSERT_TRUE(bytes) << bytes.error();
                EXPECT_EQ(std::string(bytes->begin(), bytes->end()), id.str());
            }
        });
    }
    // The threads use the host through a reference to a local, and destroying a joinable
    // std::thread terminates the program, so all are joined before the test returns.
    for (auto& thread : threads)
        thread.join();
}

}
}
