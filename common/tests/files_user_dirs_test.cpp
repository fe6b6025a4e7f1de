#include "common/files/user_dirs.h"

#include <gtest/gtest.h>
#include <map>

#include "testing/temp_folder.h"

namespace zarn::common::files {
namespace {

TEST(FilesUserDirs, DocumentsFolderFollowsUserDirsFile)
{
    struct Case {
        const char* name;
        // Contents of user-dirs.dirs; nullptr: no file.
        const char* file;
        // Expected path relative to the home folder, or an absolute one; nullptr: unknown.
        const char* expected;
    };
    const Case cases[] = {
        { "no file", nullptr, "Documents" },
        { "file without the entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "Documents" },
        { "relative to home", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Dokumente" },
        { "absolute", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs" },
        { "last assignment wins", "XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "b" },
        { "indented with CRLF", "  XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\r\n", "Docs" },
        { "turned off (home itself)", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", nullptr },
        { "turned off (bare $HOME)", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", nullptr },
        { "relative path is refused", "XDG_DOCUMENTS_DIR=\"Documents\"\n", nullptr },
        { "unquoted line is ignored", "XDG_DOCUMENTS_DIR=$HOME/x\n", "Documents" },
    };
    for (const auto& c : cases) {
        test::TempFolder home;
        if (c.file != nullptr) {
            std::filesystem::create_directories(home.path() / "cfg");
            test::write_file(home.path() / "cfg" / "user-dirs.dirs", c.file);
        }
        std::map<std::string, std::string, std::less<>> variables { { "HOME", home.path().string() },
            { "XDG_CONFIG_HOME", (home.path() / "cfg").string() } };
        auto lookup = [&variables](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(name);
            return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        auto documents = user_documents_dir(lookup);
        if (c.expected == nullptr) {
            ASSERT_FALSE(documents) << c.name;
            EXPECT_TRUE(documents.error().starts_with("documents folder unknown: ")) << c.name;
            continue;
        }
        ASSERT_TRUE(documents) << c.name << ": " << documents.error();
        std::filesystem::path expected(c.expected);
        EXPECT_EQ(*documents, expected.is_absolute() ? expected : home.path() / expected) << c.name;
    }
}

// The Downloads folder reads its own key of the same file, next to the Documents one.
TEST(FilesUserDirs, DownloadsFolderReadsItsOwnKey)
{
    struct Case {
        const char* name;
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        { "no file", nullptr, "Downloads" },
        { "documents entry only", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Downloads" },
        { "relative to home", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "Téléchargements" },
        { "absolute", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl" },
        { "turned off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder home;
        if (c.file != nullptr) {
            std::filesystem::create_directories(home.path() / "cfg");
            test::write_file(home.path() / "cfg" / "user-dirs.dirs", c.file);
        }
        auto lookup = [&home](std::string_view name) -> std::optional<std::string> {
            if (name == "HOME")
                return home.path().string();
            if (name == "XDG_CONFIG_HOME")
                return (home.path() / "cfg").string();
            return std::nullopt;
        };
        auto downloads = user_downloads_dir(lookup);
        if (c.expected == nullptr) {
            ASSERT_FALSE(downloads);
            EXPECT_EQ(downloads.error(), "downloads folder unknown: turned off in user-dirs.dirs");
            continue;
        }
        ASSERT_TRUE(downloads) << downloads.error();
        std::filesystem::path expected(c.expected);
        EXPECT_EQ(*downloads, expected.is_absolute() ? expected : home.path() / expected);
    }
}


// The desktop folder, the third folder the page may write to, reads XDG_DESKTOP_DIR the same way.
TEST(FilesUserDirs, DesktopFolderReadsItsOwnKey)
{
    struct Case {
        const char* name;
        const char* file;
        const char* expected;
    };
    const Case cases[] = {
        { "no file", nullptr, "Desktop" },
        { "other entries only", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "Desktop" },
        { "relative to home", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "Bureau" },
        { "turned off", "XDG_DESKTOP_DIR=\"$HOME\"\n", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder home;
        if (c.file != nullptr) {
            std::filesystem::create_directories(home.path() / "cfg");
            test::write_file(home.path() / "cfg" / "user-dirs.dirs", c.file);
        }
        auto lookup = [&home](std::string_view name) -> std::optional<std::string> {
            if (name == "HOME")
                return home.path().string();
            if (name == "XDG_CONFIG_HOME")
                return (home.path() / "cfg").string();
            return std::nullopt;
        };
        auto desktop = user_desktop_dir(lookup);
        if (c.expected == nullptr) {
            ASSERT_FALSE(desktop);
            EXPECT_EQ(desktop.error(), "desktop folder unknown: turned off in user-dirs.dirs");
            continue;
        }
        ASSERT_TRUE(desktop) << desktop.error();
        EXPECT_EQ(*desktop, home.path() / c.expected);
    }
}

}
}
