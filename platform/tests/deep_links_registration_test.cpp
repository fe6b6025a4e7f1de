/*
 * Checks deep link registration from the inside out: quoting one Exec argument, building the whole
 * desktop entry, then writing that entry and calling xdg-mime for each scheme. The first two are
 * plain string comparisons. The registration tests use a temporary folder as HOME and a shell
 * script as xdg-mime, then read back the files both leave there.
 */
#include "platform/deep_links/deep_link_registration.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/temp_folder.h"

namespace zarn::platform::shell {
namespace {

TEST(ShellDeepLinkRegistration, ExecArgumentsAreQuotedWhereTheFormatReservesCharacters)
{
    struct Row {
        std::string_view argument;
        std::string_view quoted;
    };
    // A space or an apostrophe just needs quotes around the argument, while a double quote,
    // dollar, backtick or backslash also gets a backslash. A percent sign is doubled, because a
    // single one starts a field code such as %u. The empty argument becomes a pair of quotes so
    // that it still counts as an argument.
    for (auto const& row : std::vector<Row> {
             { "/usr/bin/zarn", "/usr/bin/zarn" },
             { "/opt/Zarn Edge/zarn", R"("/opt/Zarn Edge/zarn")" },
             { "/opt/a\"b$c`d\\e", R"("/opt/a\"b\$c\`d\\e")" },
             { "/opt/100%/zarn", "/opt/100%%/zarn" },
             { "/opt/it's", R"("/opt/it's")" },
             { "", R"("")" },
         }) {
        SCOPED_TRACE(row.argument);
        EXPECT_EQ(desktop_exec_argument(row.argument), row.quoted);
    }
}

TEST(ShellDeepLinkRegistration, TheEntryRunsTheProgramWithTheUrlForEachScheme)
{
    DeepLinkRegistration const registration {
        .identifier = "com.example.zarn",
        .application_name = "Quillomert",
        .window_class = "Quillomert",
        .executable = "/opt/Quillo mert/bin\\zarn",
        .schemes = { "qzx-desktop", "qzx+dev" },
    };
    // The backslash in the path is escaped twice: argument quoting makes one into two, and the
    // entry's string escaping makes two into four, written as eight in this literal. The %u stays
    // outside the quotes so that the desktop replaces it with the URL.
    EXPECT_EQ(deep_link_desktop_entry(registration),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillomert\n"
        "Exec=\"/opt/Quillo mert/bin\\\\\\\\zarn\" %u\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=x-scheme-handler/qzx-desktop;x-scheme-handler/qzx+dev;\n"
        "StartupWMClass=Quillomert\n");

    // Without a window class the entry has no such key.
    DeepLinkRegistration unnamed = registration;
    unnamed.window_class.clear();
    EXPECT_EQ(deep_link_desktop_entry(unnamed).find("StartupWMClass"), std::string::npos);
}

class ShellDeepLinkRegistrationTest : public testing::Test {
protected:
    // Reports every variable but HOME as unset, so the tester's own XDG settings can't move the
    // entry elsewhere. The lambda captures the fixture, so the options must not outlive it.
    DeepLinkOptions options(std::string xdg_mime)
    {
        return DeepLinkOptions {
            .environment = [this](std::string_view name) -> std::optional<std::string> {
                if (name == "HOME")
                    return home.path().string();
                return std::nullopt;
            },
            .xdg_mime_program = std::move(xdg_mime),
        };
    }

    // A stand-in for xdg-mime that records its arguments and fails when asked to.
    std::string fake_xdg_mime(int exit_code)
    {
        auto const script = home / "xdg-mime";
        // Appending gives one line per run, so the calls file shows the runs in order. A nonzero
        // code also prints a line on stderr, which the caller is expected to pass on.
        zarn::test::write_file(script,
            "#!/bin/sh\necho \"$@\" >> '" + (home / "calls").string() + "'\n"
                + (exit_code != 0 ? "echo 'xdg-mime: no such desktop file' >&2\n" : "") + "exit "
                + std::to_string(exit_code) + "\n");
        // Without the execute bit the script couldn't be started as a program.
        chmod(script.c_str(), 0755);
        return script.string();
    }

    // Two schemes, to show that each gets its own xdg-mime call, in list order.
    DeepLinkRegistration const registration {
        .identifier = "com.example.zarn",
        .application_name = "Quillomert",
        .executable = "/usr/bin/zarn",
        .schemes = { "qzx-desktop", "qzx-dev" },
    };
    zarn::test::TempFolder home { "zarn-deep-link" };
};

TEST_F(ShellDeepLinkRegistrationTest, TheEntryIsWrittenForTheUserAndMadeTheDefaultOfEachScheme)
{
    auto entry = register_deep_link_schemes(registration, options(fake_xdg_mime(0)));
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, home / ".local/share/applications/com.example.zarn-handler.desktop");
    // The file must match the builder's text exactly, so the format itself is pinned in one test
    // above.
    EXPECT_EQ(zarn::test::read_file(*entry), deep_link_desktop_entry(registration));
    EXPECT_EQ(zarn::test::read_file(home / "calls"),
        "default com.example.zarn-handler.desktop x-scheme-handler/qzx-desktop\n"
        "default com.example.zarn-handler.desktop x-scheme-handler/qzx-dev\n");
}

TEST_F(ShellDeepLinkRegistrationTest, FailuresSayWhichStepFailed)
{
    auto missing = register_deep_link_schemes(registration, options((home / "no-xdg-mime").string()));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("deep links: xdg-mime is not available: ")) << missing.error();
    // The entry is there all the same: desktops that read entries directly still find it.
    EXPECT_TRUE(std::filesystem::exists(home / ".local/share/applications/com.example.zarn-handler.desktop"));

    // The script refuses the first scheme, so the error names qzx-desktop and ends with the
    // script's stderr line, without its newline.
    auto refused = register_deep_link_schemes(registration, options(fake_xdg_mime(1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "deep links: xdg-mime default x-scheme-handler/qzx-desktop failed: xdg-mime: no such desktop file");

    DeepLinkRegistration injected = registration;
    // A line break in a scheme would add a second Exec line to the entry. The script would succeed
    // here, so the refusal comes from the check of the scheme.
    injected.schemes = { "qzx\nExec=/bin/evil" };
    auto bad = register_deep_link_schemes(injected, options(fake_xdg_mime(0)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "deep links: scheme 'qzx\nExec=/bin/evil' is not a URL scheme");
}

}
}
