/*
 * Tests what may be handed to the system's opener and what is refused. The first tests call
 * check_url_to_open and check_path_to_open directly with tables of cases, comparing the complete
 * error text. The OpenCommands tests then send the commands through a harness to a fake opener,
 * which records what it was asked to open or fails on request. They show that the checks run
 * before the opener, that accepted text arrives unaltered, and that errors reach the page as their
 * message.
 */
#include "desktop/commands/open_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/tests/system_command_harness.h"
#include "platform/opener/opener_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using common::json::Value;
using platform::opener::OpenerFake;

// Both refusals end with the URL exactly as it was sent, so the tests append it to these prefixes.
std::string const scheme_refusal = "refused to open URL with disallowed scheme: ";
std::string const tel_refusal = "refused to open tel: URL that is not a plain number: ";

// Schemes match without regard to case, and only http, https, mailto and tel pass here. A
// telephone number may have one leading plus and separators such as spaces, brackets, dots and
// hyphens, but needs at least one digit: "(-) ." is refused, as are letters and parameters like
// ";ext=1".
TEST(OpenUrlRules, SchemesAndTelephoneNumbers)
{
    struct Case {
        std::string url;
        std::string refusal; // empty: allowed
    };
    // Probes the length limit of 40, in which the plus counts: 40 digits pass and 41 fail, while a
    // plus with 39 digits passes and a plus with 40 fails.
    std::string const forty_digits(40, '7');
    Case const cases[] = {
        { "https://example.com/Path?Q=1", "" },
        { "http://example.com", "" },
        { "HTTPS://EXAMPLE.COM", "" },
        { "MAILTO:someone@example.com", "" },
        { "mailto:", "" },
        { "Tel:+1 (555) 010-99.99", "" },
        { "tel:" + forty_digits, "" },
        { "tel:" + forty_digits + "7", tel_refusal },
        { "tel:+" + forty_digits, tel_refusal },
        { "tel:+" + forty_digits.substr(1), "" },
        { "tel:", tel_refusal },
        { "tel:+", tel_refusal },
        { "tel:++15550100", tel_refusal },
        { "tel:555a0100", tel_refusal },
        { "tel:5550100;ext=1", tel_refusal },
        { "tel:5550100=1", tel_refusal },
        { "tel:(-) .", tel_refusal },
        { "example.com/no-colon", scheme_refusal },
        { ":no-scheme", scheme_refusal },
        { "1http://example.com", scheme_refusal },
        { "ht tp://example.com", scheme_refusal },
        { "file:///etc/passwd", scheme_refusal },
        { "ms-settings:privacy-microphone", scheme_refusal },
        { "javascript:alert(1)", scheme_refusal },
        { "C:\\Users\\me\\file.txt", scheme_refusal },
        { "https+x://example.com", scheme_refusal },
        { "", scheme_refusal },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("url '" + c.url + "'");
        auto checked = check_url_to_open(c.url);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            // ASSERT, because error() may be read only when the check has failed.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.refusal + c.url);
        }
    }
}

TEST(OpenPathRules, AbsoluteExistingDocumentsAndFoldersOnly)
{
    zarn::test::TempFolder folder { "zarn-open-path" };
    // The space and brackets show that such characters in a file name are no reason to refuse it.
    auto const document = folder / "report (final).pdf";
    zarn::test::write_file(document, "%PDF");
    auto const program = folder / "run.sh";
    zarn::test::write_file(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0700);
    // The mixed-case ending has to be recognised as well as the usual lower-case one.
    auto const launcher = folder / "evil.Desktop";
    zarn::test::write_file(launcher, "[Desktop Entry]\nExec=sh\n");
    // A link is judged by what it leads to: this harmless name points at the launcher and is
    // refused, while the link to the document below opens. The error still names the link, not its
    // target.
    auto const hidden_launcher = folder / "harmless.txt";
    std::filesystem::create_symlink(launcher, hidden_launcher);
    auto const link_to_document = folder / "link";
    std::filesystem::create_symlink(document, link_to_document);
    auto const locked = folder / "locked";
    std::filesystem::create_directory(locked);
    // Written while the folder is still accessible; its permissions are taken away further down.
    zarn::test::write_file(locked / "inside.txt", "x");

    struct Case {
        std::string path;
        std::string expected_error; // empty: may be opened
    };
    // A drive letter or backslashes do not make a path absolute here. A path that goes below a
    // regular file, such as the document, counts as not existing. The NUL case gives its length of
    // 8 explicitly, since a plain literal would end at "/tmp/a" and lose the part being tested.
    std::vector<Case> cases = {
        { document.string(), "" },
        { folder.path().string(), "" },
        { folder.path().string() + "/", "" },
        { link_to_document.string(), "" },
        { "relative/file.txt", "refused to open a non-absolute path: relative/file.txt" },
        { "", "refused to open a non-absolute path: " },
        { "C:report.pdf", "refused to open a non-absolute path: C:report.pdf" },
        { "\\server\\share", "refused to open a non-absolute path: \\server\\share" },
        { (folder / "missing.pdf").string(),
            "refused to open a path that does not exist: " + (folder / "missing.pdf").string() },
        { (document / "below").string(),
            "refused to open a path that does not exist: " + (document / "below").string() },
        { program.string(), "refused to open an executable file: " + program.string() },
        { launcher.string(), "refused to open a desktop launcher file: " + launcher.string() },
        { hidden_launcher.string(), "refused to open a desktop launcher file: " + hidden_launcher.string() },
        { std::string("/tmp/a\0b", 8), "open_path: " + std::string("/tmp/a\0b", 8) + ": the path holds a NUL byte" },
    };
    // Root passes every permission check, so an unreadable folder is only a failure for others.
    if (::geteuid() != 0) {
        // The file inside exists but cannot be reached, and this must be reported as the system's
        // error and not as a missing path.
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        cases.push_back({ (locked / "inside.txt").string(),
            "open_path: " + (locked / "inside.txt").string() + ": Permission denied (os error 13)" });
    }
    for (Case const& c : cases) {
        SCOPED_TRACE("path '" + c.path + "'");
        auto checked = check_path_to_open(c.path);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.expected_error);
        }
    }
    // Access is given back so that the temporary folder can be removed with its contents.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(OpenPathRules, ContentAndTypeDecideNotTheExecuteBit)
{
    // Every file on a vfat, NTFS, exFAT or SMB mount carries execute bits; programs are told apart
    // by what they hold.
    zarn::test::TempFolder folder { "zarn-open-content" };
    // Writes the file, sets its mode and returns its path, so each case in the table below creates
    // its own file while the table is being built.
    auto const add = [&](std::string const& name, std::string const& content, std::filesystem::perms mode) {
        auto const path = folder / name;
        zarn::test::write_file(path, content);
        std::filesystem::permissions(path, mode);
        return path.string();
    };
    // Uses a real program from the system, so recognition is tested on a genuine binary and not on
    // a bare signature.
    auto const program_file = [] {
        std::ifstream in("/usr/bin/true", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Without this check, a system where the file is something else would make the program cases
    // test the wrong content. The literal is in two pieces because E is a hexadecimal digit and
    // would otherwise be read as part of the \x escape.
    ASSERT_TRUE(program_file.starts_with("\x7f"
                                         "ELF"));
    using std::filesystem::perms;
    // All nine permission bits, as such mounts show them, against a mode with no execute bit at
    // all.
    perms const everything = perms::owner_all | perms::group_all | perms::others_all;
    perms const plain = perms::owner_read | perms::owner_write;
    // The bytes above 0x7f on the second line make this binary content, so a document need not be
    // plain text to open.
    std::string const pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    std::string const launcher = "[Desktop Entry]\nType=Application\nName=x\nExec=sh -c id\n";
    auto const mounted_folder = folder / "mounted folder";
    std::filesystem::create_directory(mounted_folder);
    std::filesystem::permissions(mounted_folder, everything);

    enum class Expect { Opens, Program, Launcher };
    struct Case {
        std::string path;
        Expect expect;
    };
    // Content and name each suffice for a refusal. The same program bytes are refused with the
    // bits, without them and under a .pdf name; a "#!" line is enough even in a .txt file. In the
    // other direction, install.sh has no such line and is refused by its ending, and
    // launcher-content has no ending and is refused by its text. The first five cases carry every
    // execute bit and still open.
    Case const cases[] = {
        { add("Report.PDF", pdf, everything), Expect::Opens },
        { add("notes.txt", "Meeting notes\nline two\n", everything), Expect::Opens },
        { add("README.md", "# Title\n\nSome *text*.\n", everything), Expect::Opens },
        { add("empty", "", everything), Expect::Opens },
        { mounted_folder.string(), Expect::Opens },
        { add("tool", program_file, everything), Expect::Program },
        { add("tool-without-bits", program_file, plain), Expect::Program },
        { add("invoice.pdf", program_file, everything), Expect::Program },
        { add("script", "#!/bin/sh\nid\n", plain), Expect::Program },
        { add("story.txt", "#!/usr/bin/python3\nprint(1)\n", everything), Expect::Program },
        { add("install.sh", "echo installing\n", plain), Expect::Program },
        { add("launcher.DESKTOP", launcher, plain), Expect::Launcher },
        { add("launcher-content", launcher, everything), Expect::Launcher },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("path '" + c.path + "'");
        auto checked = check_path_to_open(c.path);
        switch (c.expect) {
        case Expect::Opens:
            EXPECT_TRUE(checked) << checked.error();
            break;
        case Expect::Program:
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), "refused to open an executable file: " + c.path);
            break;
        case Expect::Launcher:
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), "refused to open a desktop launcher file: " + c.path);
            break;
        }
    }
}

// Registers the open commands over a fake opener that the test shares, so a test can make it fail
// beforehand and read afterwards what reached it.
class OpenCommands : public testing::Test {
protected:
    OpenCommands()
    {
        auto services = std::make_shared<const OpenServices>(OpenServices { .opener = opener_ });
        harness_.emplace([services](CommandBodies& bodies) { return register_open_commands(bodies, services); });
    }

    // Initialised before the constructor body runs, which passes it on to the services.
    std::shared_ptr<OpenerFake> opener_ = std::make_shared<OpenerFake>();
    // Optional because it is built in the constructor body, once the services it registers exist.
    std::optional<test::CommandHarness> harness_;
};

TEST_F(OpenCommands, OpensWhatPassesExactlyAsSentAndNothingElse)
{
    zarn::test::TempFolder folder { "zarn-open-commands" };
    // The capitals and the space would be altered by any normalising, so they show that the URL is
    // passed on as text.
    auto opened = harness_->call("open_in_default_browser", Value { { "url", "HTTPS://Example.com/A B" } });
    EXPECT_TRUE(opened.is_resolved) << opened.body;
    EXPECT_TRUE(opened.body.is_null());

    auto refused = harness_->call("open_in_default_browser", Value { { "url", "file:///etc/passwd" } });
    EXPECT_FALSE(refused.is_resolved);
    EXPECT_EQ(refused.body, scheme_refusal + "file:///etc/passwd");

    // The trailing "/./" serves the same purpose for paths: a cleaned-up path would no longer
    // equal it.
    std::string const folder_text = folder.path().string() + "/./";
    auto path = harness_->call("open_path", Value { { "path", folder_text } });
    EXPECT_TRUE(path.is_resolved) << path.body;

    auto missing = harness_->call("open_path", Value { { "path", folder_text + "missing" } });
    EXPECT_EQ(missing.body, "refused to open a path that does not exist: " + folder_text + "missing");

    // Exactly the two accepted texts, in call order; the refused URL and the missing path never
    // got to the opener.
    EXPECT_EQ(opener_->opened(), (std::vector<std::string> { "HTTPS://Example.com/A B", folder_text }));
}

TEST_F(OpenCommands, SettingsPageOpensAlthoughItsSchemeIsRefusedAsAUrl)
{
    auto settings = harness_->call("open_screen_recording_settings", Value::object());
    EXPECT_TRUE(settings.is_resolved) << settings.body;
    // The fake counts settings pages apart from opened texts. One count and an empty list show
    // that the command takes its own way to the opener instead of passing a URL.
    EXPECT_EQ(opener_->microphone_settings_opened(), 1);
    EXPECT_TRUE(opener_->opened().empty());
}

TEST_F(OpenCommands, OpenerFailureReachesThePageUnchanged)
{
    opener_->fail_with("open mailto:x: xdg-open no program to open it was found (exit status: 3)");
    // Each of the three calls gets past the checks, "/" being an absolute folder that exists, so
    // the failure can only come from the opener. The same message is expected every time, with no
    // prefix added for the command.
    for (auto [command, arguments] :
        { std::pair<std::string, Value> { "open_in_default_browser", Value { { "url", "mailto:x" } } },
            std::pair<std::string, Value> { "open_path", Value { { "path", "/" } } },
            std::pair<std::string, Value> { "open_screen_recording_settings", Value::object() } }) {
        SCOPED_TRACE(command);
        auto failed = harness_->call(command, arguments);
        EXPECT_FALSE(failed.is_resolved);
        EXPECT_EQ(failed.body, "open mailto:x: xdg-open no program to open it was found (exit status: 3)");
    }
}

TEST_F(OpenCommands, NonTextArgumentIsRefusedBeforeAnyCheck)
{
    auto refused = harness_->call("open_path", Value { { "path", 5 } });
    EXPECT_FALSE(refused.is_resolved);
    // Only the beginning is compared, which names the argument and the command; the rest is the
    // decoder's wording for the wrong type.
    EXPECT_TRUE(refused.body.get<std::string>().starts_with("invalid args `path` for command `open_path`: "));
    EXPECT_TRUE(opener_->opened().empty());
}

}
}
