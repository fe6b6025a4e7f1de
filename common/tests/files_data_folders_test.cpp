/*
 * Checks how an application's data, state and config folders are derived from environment
 * variables, and when they appear on disk. The variables come from a lookup function built over a
 * map, so a test chooses them without changing the process environment. Creating a DataFolders
 * value only works out paths; calling roaming(), local() or config() makes the missing folders,
 * private to the user. The tests on disk use a temporary folder as the home and compare permission
 * bits.
 */
#include "common/files/data_folders.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files/private_folder.h"
#include "testing/temp_folder.h"

namespace zarn::common::files {
namespace {

// The lookup owns the map through its capture, so it can outlive the caller's argument. An unset
// name gives nullopt and a variable set to nothing gives an empty string, so both cases can be
// tested.
EnvironmentLookup environment_of(std::map<std::string, std::string, std::less<>> variables)
{
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        // The map's std::less<> lets find take the string_view without building a std::string
        // first.
        auto found = variables.find(name);
        if (found == variables.end())
            return std::nullopt;
        return found->second;
    };
}

// Keeps the setuid, setgid and sticky bits along with the permissions, so a stray special bit
// fails a comparison. A failed stat gives 0, which equals none of the modes expected in these
// tests.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

TEST(FilesDataFolders, PathsFollowTheXdgVariables)
{
    struct Case {
        char const* name;
        std::map<std::string, std::string, std::less<>> variables;
        char const* roaming;
        char const* local;
        char const* config;
    };
    // A relative or empty value falls back to the default under HOME: "./state" gives
    // /home/ada/.local/state/app.id. The last row leaves HOME out, since with three absolute
    // variables nothing has to be placed under a home.
    const Case cases[] = {
        { "defaults under home", { { "HOME", "/home/ada" } }, "/home/ada/.local/share/app.id",
            "/home/ada/.local/state/app.id", "/home/ada/.config/app.id" },
        { "every variable",
            { { "HOME", "/home/ada" }, { "XDG_DATA_HOME", "/data" }, { "XDG_STATE_HOME", "/state" },
                { "XDG_CONFIG_HOME", "/config" } },
            "/data/app.id", "/state/app.id", "/config/app.id" },
        { "relative values are ignored",
            { { "HOME", "/home/ada" }, { "XDG_DATA_HOME", "data" }, { "XDG_STATE_HOME", "./state" },
                { "XDG_CONFIG_HOME", "config" } },
            "/home/ada/.local/share/app.id", "/home/ada/.local/state/app.id", "/home/ada/.config/app.id" },
        { "empty values are ignored",
            { { "HOME", "/home/ada" }, { "XDG_DATA_HOME", "" }, { "XDG_STATE_HOME", "" }, { "XDG_CONFIG_HOME", "" } },
            "/home/ada/.local/share/app.id", "/home/ada/.local/state/app.id", "/home/ada/.config/app.id" },
        { "absolute variables need no home",
            { { "XDG_DATA_HOME", "/d" }, { "XDG_STATE_HOME", "/s" }, { "XDG_CONFIG_HOME", "/c" } }, "/d/app.id",
            "/s/app.id", "/c/app.id" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto folders = DataFolders::create("app.id", environment_of(entry.variables));
        ASSERT_TRUE(folders) << folders.error();
        EXPECT_EQ(folders->roaming_path(), std::filesystem::path(entry.roaming));
        EXPECT_EQ(folders->local_path(), std::filesystem::path(entry.local));
        EXPECT_EQ(folders->config_path(), std::filesystem::path(entry.config));
    }
}

TEST(FilesDataFolders, WithoutHomeTheUsersPasswdEntryGivesIt)
{
    struct passwd* entry = ::getpwuid(::getuid());
    // Without a home folder in the passwd entry there is nothing to fall back to, so the test is
    // skipped.
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
        GTEST_SKIP() << "this user has no passwd entry";
    // HOME is empty here and not left out, so an empty home must count as a missing one.
    auto folders = DataFolders::create("app.id", environment_of({ { "HOME", "" } }));
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(folders->roaming_path(), std::filesystem::path(entry->pw_dir) / ".local/share/app.id");
}

class FilesDataFoldersOnDisk : public ::testing::Test {
protected:
    // Declared before home_, which is initialised from it.
    zarn::test::TempFolder temp_ { "zarn-data-folders" };
    std::filesystem::path home_ = temp_.path();
};

TEST_F(FilesDataFoldersOnDisk, CreatesMissingFoldersPrivateOnDemand)
{
    auto folders = DataFolders::create("app.id", environment_of({ { "HOME", home_.string() } }));
    ASSERT_TRUE(folders);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".local")) << "creating the value must not touch the disk";

    auto roaming = folders->roaming();
    auto local = folders->local();
    auto config = folders->config();

    ASSERT_TRUE(roaming) << roaming.error();
    ASSERT_TRUE(local) << local.error();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*roaming, home_ / ".local/share/app.id");
    EXPECT_EQ(*local, home_ / ".local/state/app.id");
    EXPECT_EQ(*config, home_ / ".config/app.id");
    // The parents are listed too: a folder made on the way to the leaf must be as private as the
    // leaf itself.
    for (auto const& created : { home_ / ".local", home_ / ".local/share", home_ / ".local/share/app.id",
             home_ / ".local/state", home_ / ".local/state/app.id", home_ / ".config", home_ / ".config/app.id" }) {
        SCOPED_TRACE(created.string());
        EXPECT_EQ(mode_of(created), 0700u);
    }
    EXPECT_EQ(mode_of(home_), 0700u) << "mkdtemp's folder keeps its mode";
}

TEST_F(FilesDataFoldersOnDisk, AnExistingFolderKeepsItsMode)
{
    // The modes are set by chmod afterwards, because the umask would filter them at creation. Both
    // differ from 0700, so a folder reset to private would show.
    std::filesystem::create_directories(home_ / "data/app.id");
    ::chmod((home_ / "data").c_str(), 0755);
    ::chmod((home_ / "data/app.id").c_str(), 0750);
    // Neither HOME nor XDG_CONFIG_HOME is set, so the config path comes from the user's passwd
    // entry and lies in the real home. Calling config() here would create a folder there; keep to
    // roaming() or local().
    auto folders = DataFolders::create("app.id",
        environment_of(
            { { "XDG_DATA_HOME", (home_ / "data").string() }, { "XDG_STATE_HOME", (home_ / "state").string() } }));
    ASSERT_TRUE(folders);

    ASSERT_TRUE(folders->roaming());
    EXPECT_EQ(mode_of(home_ / "data"), 0755u);
    EXPECT_EQ(mode_of(home_ / "data/app.id"), 0750u);
}

TEST_F(FilesDataFoldersOnDisk, AFileInTheWayIsAnError)
{
    std::ofstream(home_ / "blocker") << "x";
    auto const result = ensure_private_folder(home_ / "blocker" / "app.id");
    ASSERT_FALSE(result);
    // The error names the blocker, where the walk down the path fails, and not the app.id folder
    // that was asked for.
    EXPECT_EQ(result.error(), "create folder " + (home_ / "blocker").string() + ": Not a directory (os error 20)");

    // mkdir reports EEXIST for an existing path of any kind, so ENOTDIR here requires a look at
    // what the path holds.
    auto const as_leaf = ensure_private_folder(home_ / "blocker");
    ASSERT_FALSE(as_leaf);
    EXPECT_EQ(as_leaf.error(), "create folder " + (home_ / "blocker").string() + ": Not a directory (os error 20)");
}

TEST(FilesProcessEnvironment, ReadsTheRealEnvironment)
{
    ::setenv("ZARN_FILES_TEST_VARIABLE", "value", 1);
    EXPECT_EQ(process_environment("ZARN_FILES_TEST_VARIABLE"), "value");
    ::unsetenv("ZARN_FILES_TEST_VARIABLE");
    // Unset must read as nullopt and not as empty text. Removing the variable also keeps it from
    // later tests in this process.
    EXPECT_EQ(process_environment("ZARN_FILES_TEST_VARIABLE"), std::nullopt);
}

}
}
