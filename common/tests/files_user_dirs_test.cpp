#include "common/files/user_dirs.h"

#include <gtest/gtest.h>
#include <map>

#include "testing/temp_folder.h"

namespace zarn::common::files {
namespace {

TEST(FilesUserDirs, DocumentsFolderFollowsUserDirsFile)
{
    struct Case {
        char const* name;
        // Contents of user-dirs.dirs; nullptr: no file.
        char const* file;
        // Expected path relative to the home folder, or an absolute one; nullptr: unknown.
        char const* expected;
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
    for (auto const& c : cases) {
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

// The Downloads and desktop folders read their own keys of the same file, next to the Documents one.
TEST(FilesUserDirs, DownloadsAndDesktopFoldersReadTheirOwnKeys)
{
    using Reader = std::expected<std::filesystem::path, std::string> (*)(EnvironmentLookup const&);
    struct Case {
        char const* name;
        Reader read;
        char const* file;
        // Null: the folder is turned off, and this is the error.
        char const* expected;
        char const* error;
    };
    const Case cases[] = {
        { "downloads, no file", user_downloads_dir, nullptr, "Downloads", nullptr },
        { "downloads, documents entry only", user_downloads_dir, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "Downloads",
            nullptr },
        { "downloads, relative to home", user_downloads_dir,
            "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "Téléchargements",
            nullptr },
        { "downloads, absolute", user_downloads_dir, "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl", nullptr },
        { "downloads, turned off", user_downloads_dir, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", nullptr,
            "downloads folder unknown: turned off in user-dirs.dirs" },
        { "desktop, no file", user_desktop_dir, nullptr, "Desktop", nullptr },
        { "desktop, other entries only", user_desktop_dir, "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "Desktop", nullptr },
        { "desktop, relative to home", user_desktop_dir, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "Bureau", nullptr },
        { "desktop, turned off", user_desktop_dir, "XDG_DESKTOP_DIR=\"$HOME\"\n", nullptr,
            "desktop folder unknown: turned off in user-dirs.dirs" },
    };
    for (auto const& c : cases) {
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
        auto folder = c.read(lookup);
        if (c.expected == nullptr) {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error(), c.error);
            continue;
        }
        ASSERT_TRUE(folder) << folder.error();
        std::filesystem::path expected(c.expected);
        EXPECT_EQ(*folder, expected.is_absolute() ? expected : home.path() / expected);
    }
}

}
}
