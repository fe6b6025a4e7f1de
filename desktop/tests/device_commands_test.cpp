/*
 * Checks the commands that tell a page which device it runs on, show a notification and hide the
 * main window. The identifier tests call device_id on a temporary folder tree and look at the file
 * it leaves behind, so one call's choice is the next call's stored value. UUID formatting,
 * trimming and the device record are checked as plain functions, and the last group sends the
 * commands through the shell fixture.
 */
#include "desktop/commands/device_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "common/json/json_writer.h"
#include "common/text/utf8.h"
#include "desktop/tests/tray_ui_fixture.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::test {
namespace {

// Gives each test a fresh folder tree, so the first id() call in a test finds no stored
// identifier.
class DeviceId : public ::testing::Test {
protected:
    DeviceId()
    {
        auto folders = common::files::DataFolders::create(
            "dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_STATE_HOME")
                    return (temp_ / "state").string();
                if (name == "XDG_DATA_HOME")
                    return (temp_ / "data").string();
                return std::nullopt;
            });
        EXPECT_TRUE(folders) << folders.error();
        folders_.emplace(std::move(*folders));
    }

    std::filesystem::path file() const { return folders_->local_path() / "device-id"; }
    // The path an atomic write fills before renaming it over file(); tests plant a leftover there
    // or check that none remains.
    std::filesystem::path temporary() const { return common::files::atomic_write_temporary_path(file()); }

    void store(std::string_view bytes)
    {
        std::filesystem::create_directories(folders_->local_path());
        zarn::test::write_file(file(), std::string(bytes));
    }

    std::string stored() const { return zarn::test::read_file(file()); }

    std::string id(std::optional<std::string> fallback = std::nullopt)
    {
        auto chosen = device_id(*folders_, fallback);
        EXPECT_TRUE(chosen) << chosen.error();
        return chosen.value_or("");
    }

    zarn::test::TempFolder temp_ { "zarn-device-id" };
    std::optional<common::files::DataFolders> folders_;
};

bool is_uuid_v4(std::string const& text)
{
    // Lower case only. The third group starts with the version digit 4, the fourth with 8, 9, a or
    // b, the four digits whose top two bits are 10.
    static std::regex const form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(text, form);
}

TEST_F(DeviceId, AFirstRunChoosesAUuidThatLaterRunsReadBack)
{
    std::string const first = id();
    EXPECT_TRUE(is_uuid_v4(first)) << first;
    EXPECT_EQ(stored(), first);
    // Whatever fallback a later call brings.
    EXPECT_EQ(id("from-the-page"), first);
    EXPECT_EQ(device_id(*folders_, std::nullopt).value(), first);
    EXPECT_FALSE(std::filesystem::exists(temporary()));
}

TEST_F(DeviceId, TheFallbackIsTakenTrimmedWhenItHoldsText)
{
    EXPECT_EQ(id("  page-id-1 \n"), "page-id-1");
    EXPECT_EQ(stored(), "page-id-1");
    // A stored identifier would win over the next fallback, so it has to go first. White space
    // alone then counts as no fallback and a UUID is generated.
    std::filesystem::remove(file());
    EXPECT_TRUE(is_uuid_v4(id(" \t\n")));
}

TEST_F(DeviceId, AStoredIdentifierIsReadTrimmedAndTheFileLeftAlone)
{
    // The third entry starts with the UTF-8 bytes of U+00A0. Its literal is split because a hex
    // escape takes in every hex digit that follows, and the letters a, b and c would be read as
    // part of it.
    for (std::string_view content : { "abc-123\n", "  abc-123  ",
             "\xC2\xA0"
             "abc-123\r\n",
             "abc-123" }) {
        store(content);
        EXPECT_EQ(id("other"), "abc-123") << content;
        EXPECT_EQ(stored(), content);
    }
}

TEST_F(DeviceId, ABlankOrUnreadableFileIsReplacedByANewChoice)
{
    // The bytes FF and FE cannot occur in UTF-8, so the third content is not text. Each pass
    // overwrites what the one before it chose.
    for (std::string_view content : { "", " \n\t ", "\xFF\xFE not utf-8" }) {
        store(content);
        EXPECT_EQ(id("chosen"), "chosen") << content;
        EXPECT_EQ(stored(), "chosen");
    }
}

TEST_F(DeviceId, ATornTemporaryFileNeverChangesTheIdentity)
{
    std::string const first = id();
    // A crash during an earlier write left this beside the file.
    zarn::test::write_file(temporary(), "torn-half-writ");
    EXPECT_EQ(id(), first);
    EXPECT_EQ(stored(), first);

    // Without the file the leftover is not taken either: a fresh choice replaces it.
    std::filesystem::remove(file());
    EXPECT_EQ(id("fresh"), "fresh");
    EXPECT_FALSE(std::filesystem::exists(temporary()));
}

TEST_F(DeviceId, AFailedWriteIsReportedAndKeepsWhatWasThere)
{
    // Lets the other steps succeed and fails the rename with EIO, the step that would have put the
    // new content under the final name.
    common::files::AtomicWriteFaults faults {
        .fail_with
        = [](common::files::AtomicWriteStep step) { return step == common::files::AtomicWriteStep::Rename ? EIO : 0; },
    };
    auto failed = device_id(*folders_, std::string("never-kept"), &faults);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("persist device id: write ")) << failed.error();
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The next call chooses and writes again.
    EXPECT_EQ(id("kept"), "kept");
}

TEST_F(DeviceId, AnUncreatableDataFolderIsReported)
{
    // A plain file at the state home makes creating a folder below it fail, whatever rights the
    // test runs with.
    zarn::test::write_file(temp_ / "state", "a file where the folder should be");
    auto failed = device_id(*folders_, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("create data dir: ")) << failed.error();
}

TEST(DeviceIdForm, UuidBytesGetTheVersionAndVariantBits)
{
    std::array<std::byte, 16> ones {};
    ones.fill(std::byte { 0xFF });
    // Byte 6 keeps its low four bits below the version, FF becoming 4F, and byte 8 keeps its low
    // six bits below the variant, FF becoming BF.
    EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    std::array<std::byte, 16> counting {};
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = std::byte(i * 17);
    // Byte 6 is 6 * 17 = 0x66 and becomes 46. Byte 8 is 0x88, whose top two bits are already 10,
    // so it stays 88.
    EXPECT_EQ(format_uuid_v4(counting), "00112233-4455-4677-8899-aabbccddeeff");
    std::array<std::byte, 16> zeros {};
    EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(DeviceIdForm, TrimmingRemovesUnicodeWhiteSpaceOnly)
{
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    // U+3000, U+2003 and U+00A0 are Unicode white space and go, while the zero width space U+200B
    // is not and stays. The accented letters show that multi-byte characters at the ends are not
    // cut.
    for (auto const& c : { Case { "  a b  ", "a b" }, Case { "\u3000id\u2003", "id" }, Case { "\u00A0\u00A0", "" },
             Case { "\u00e9t\u00e9", "\u00e9t\u00e9" }, Case { "x\u200B", "x\u200B" }, Case { "", "" } })
        EXPECT_EQ(common::text::trim_unicode_white_space(c.text), c.trimmed) << c.text;
}

TEST(DeviceInfo, TheHostNameAndTheLinuxSystem)
{
    struct Case {
        std::optional<std::string> host;
        std::string_view name;
    };
    for (auto const& c : { Case { "Work-Laptop", "Work-Laptop" }, Case { std::nullopt, "Unknown device" },
             Case { "", "Unknown device" }, Case { "bad\xFF", "Unknown device" } }) {
        auto info = device_info([&] { return c.host; });
        // The second raw string needs the delimiter x: its text contains a closing parenthesis
        // followed by a quote, which would end a plain raw string early.
        EXPECT_EQ(
            common::json::write(info), R"({"device_name":")" + std::string(c.name) + R"x(","os":"Linux (x86_64)"})x");
    }
    auto real = device_info();
    EXPECT_FALSE(real["device_name"].get<std::string>().empty());
}

class DeviceCommands : public ShellUiFixture { };

TEST_F(DeviceCommands, AnswerThroughTheDispatcher)
{
    auto const first = reply("device_id", Value { { "fallback", nullptr } });
    ASSERT_TRUE(first.is_string());
    EXPECT_TRUE(is_uuid_v4(first.get<std::string>()));
    // The first call stored its UUID, so this fallback is ignored.
    EXPECT_EQ(reply("device_id", Value { { "fallback", "x" } }), first);

    EXPECT_EQ(reply("device_info"), (Value { { "device_name", "test-box" }, { "os", "Linux (x86_64)" } }));
    EXPECT_EQ(reply("update_in_place_supported"), Value(false));
}

TEST_F(DeviceCommands, NotifyShowsANotificationEvenWhenEmpty)
{
    EXPECT_EQ(reply("notify", Value { { "title", "" }, { "body", "" } }), Value());
    EXPECT_EQ(reply("notify", Value { { "title", "Upload done" }, { "body", "3 recordings" } }), Value());
    ASSERT_EQ(shell_->notifications().sent().size(), 2u);
    EXPECT_EQ(shell_->notifications().sent()[1].title, "Upload done");
    EXPECT_EQ(shell_->notifications().sent()[1].body, "3 recordings");
    EXPECT_EQ(shell_->notifications().sent()[1].application_name, "Quillomert");

    auto missing = call("notify", Value { { "title", "t" } });
    EXPECT_EQ(
        missing->body(), Value("invalid args `body` for command `notify`: command notify missing required key body"));
    EXPECT_EQ(shell_->notifications().sent().size(), 2u);

    // A notification that cannot be shown is not reported to the page: the reply is still null.
    shell_->notifications().fail_with("notifications are not available: no bus");
    EXPECT_EQ(reply("notify", Value { { "title", "t" }, { "body", "b" } }), Value());
}

TEST_F(DeviceCommands, HideWindowToTrayHidesTheMainWindowOnly)
{
    EXPECT_EQ(reply("hide_window_to_tray"), Value());
    EXPECT_FALSE(shell_->window("main")->is_visible);
    // Called from another window once "main" is gone: nothing to hide, still null.
    ASSERT_TRUE(shell_->create_window({ .label = "other", .page = "index.html" }));
    ASSERT_TRUE(shell_->destroy_window("main"));
    auto sent = shell_->invoke("other", "hide_window_to_tray", Value::object());
    shell_->run_posted();
    ASSERT_TRUE(sent->is_settled());
    EXPECT_EQ(sent->reply().status, 200);
    EXPECT_TRUE(shell_->window("other")->is_visible);
}

}
}
