#include "desktop/config/path_scope.h"

#include <gtest/gtest.h>

namespace zarn::desktop::config {
namespace {

// The other four folders all lie under home, so a path in one of them can also be matched by a
// "$HOME" pattern.
const ScopeFolders folders {
    .app_local_data = "/home/ann/.local/state/dev.zarn.desktop",
    .document = "/home/ann/Documents",
    .download = "/home/ann/Downloads",
    .desktop = "/home/ann/Desktop",
    .home = "/home/ann",
};

TEST(ConfigPathScope, PatternMatching)
{
    struct Case {
        std::string_view pattern;
        std::string_view path;
        bool matches;
    };
    const Case cases[] = {
        { "$DOCUMENT/**/*.wav", "/home/ann/Documents/a.wav", true },
        { "$DOCUMENT/**/*.wav", "/home/ann/Documents/x/y/z.wav", true },
        { "$DOCUMENT/**/*.wav", "/home/ann/Documents/x/a.wav.txt", false },
        { "$DOCUMENT/**/*.wav", "/home/ann/Documents/x/a.WAV", false },
        { "$DOCUMENT/**/*.wav", "/home/ann/Downloads/a.wav", false },
        { "$DOCUMENT/**/*.wav", "/home/ann/Documents.wav", false },
        { "$DOCUMENT/**/*.wav", "/home/ann/DocumentsX/a.wav", false },
        { "$APPLOCALDATA/recordings/*", "/home/ann/.local/state/dev.zarn.desktop/recordings/notes.txt", true },
        { "$APPLOCALDATA/recordings/*", "/home/ann/.local/state/dev.zarn.desktop/recordings/sub/notes.txt", false },
        { "$APPLOCALDATA/recordings/*", "/home/ann/.local/state/dev.zarn.desktop/recordings", false },
        { "$DOCUMENT/Zarn/*", "/home/ann/Documents/Zarn/report.pdf", true },
        { "$DOCUMENT/**", "/home/ann/Documents", true },
        { "$DOCUMENT/**", "/home/ann/Documents/a/b/c.pdf", true },
        { "$HOME/**/*.png", "/home/ann/Pictures/x.png", true },
        { "$HOME/**/*.png", "/home/ann/.cache/x.png", true },
        { "$HOME/**/*.png", "/home/bob/x.png", false },
        { "$DOCUMENT/a*b*c.txt", "/home/ann/Documents/aXXbYYc.txt", true },
        { "$DOCUMENT/a*b*c.txt", "/home/ann/Documents/abc.txt", true },
        { "$DOCUMENT/a*b*c.txt", "/home/ann/Documents/a/b/c.txt", false },
        { "$DOCUMENT/a*b*c.txt", "/home/ann/Documents/acb.txt", false },
        // "." and ".." are resolved before matching: a path cannot leave the folder by naming its parent.
        { "$DOCUMENT/**", "/home/ann/Documents/../.ssh/id_ed25519", false },
        { "$DOCUMENT/**", "/home/ann/Documents/x/../../.bashrc", false },
        { "$DOCUMENT/**", "/home/ann/Documents/./x/../y.pdf", true },
        { "$DOCUMENT/**", "/home/ann/Documents//y.pdf", true },
        { "$DOCUMENT/**", "/../../home/ann/Documents/y.pdf", true },
        // Relative paths and unknown variables match nothing.
        { "$DOCUMENT/**", "home/ann/Documents/y.pdf", false },
        { "$DOCUMENT/**", "Documents/y.pdf", false },
        { "$PICTURES/**", "/home/ann/Pictures/y.png", false },
        { "/home/ann/**", "/home/ann/y.png", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(path_matches_pattern(c.pattern, folders, c.path), c.matches) << c.pattern << " vs " << c.path;
}

TEST(ConfigPathScope, FolderNamesAreLiteralAndUnknownFoldersMatchNothing)
{
    ScopeFolders odd = folders;
    // The star belongs to the folder's name here. Read as a wildcard, it would let "MyOtherDocs"
    // through.
    odd.document = "/home/ann/My*Docs";
    EXPECT_TRUE(path_matches_pattern("$DOCUMENT/**", odd, "/home/ann/My*Docs/a.pdf"));
    EXPECT_FALSE(path_matches_pattern("$DOCUMENT/**", odd, "/home/ann/MyOtherDocs/a.pdf"));

    // Without a Documents folder, "$DOCUMENT/**" must not become "everything".
    ScopeFolders missing = folders;
    missing.document.clear();
    EXPECT_FALSE(path_matches_pattern("$DOCUMENT/**", missing, "/etc/passwd"));
    // A relative base is refused outright, not anchored at the root, even though the path tested
    // below would then fit.
    missing.document = "relative/Documents";
    EXPECT_FALSE(path_matches_pattern("$DOCUMENT/**", missing, "/relative/Documents/a"));
}

TEST(ConfigPathScope, TheBuildsScopes)
{
    auto const& permissions = command_permissions();
    auto const& read = *permissions.scope_for("plugin:fs|read_file", "main");
    auto const& write = *permissions.scope_for("plugin:fs|write_file", "main");
    struct Case {
        std::string_view path;
        bool readable;
        bool writable;
    };
    const Case cases[] = {
        { "/home/ann/Documents/report.pdf", false, true },
        { "/home/ann/Documents/calls/2024/meeting.wav", true, true },
        { "/home/ann/Music/meeting.wav", true, false },
        { "/home/ann/.local/state/dev.zarn.desktop/recordings/notes.txt", true, false },
        { "/home/ann/.local/state/dev.zarn.desktop/recordings/old/notes.txt", false, false },
        { "/home/ann/Documents/Zarn/export.md", true, true },
        { "/home/ann/Downloads/file.zip", false, true },
        { "/home/ann/Desktop/shot.png", true, true },
        { "/home/ann/.bashrc", false, false },
        { "/etc/passwd", false, false },
        { "/tmp/a.wav", false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(scope_allows(read, folders, c.path), c.readable) << "read " << c.path;
        EXPECT_EQ(scope_allows(write, folders, c.path), c.writable) << "write " << c.path;
    }

    // Deny wins over allow: "private/a.pdf" matches both lists and is refused, while "a.pdf"
    // matches only the allow list.
    ScopeRecord with_deny { .allow = { "$DOCUMENT/**" }, .deny = { "$DOCUMENT/private/**" } };
    EXPECT_TRUE(scope_allows(with_deny, folders, "/home/ann/Documents/a.pdf"));
    EXPECT_FALSE(scope_allows(with_deny, folders, "/home/ann/Documents/private/a.pdf"));
}

}
}
