/*
 * Drives an atomic file replacement through success, real file system failures and injected ones.
 * Content goes to a temporary beside the target and is then renamed over it, so the tests look at
 * both paths: before the rename the target must keep its old content, and a leftover temporary
 * file must not stop a later write. A faults object caps the bytes per write call and fails a
 * chosen step with a chosen errno. The last fixture writes through an open folder descriptor,
 * which ties the write to that folder even after its path names another one.
 */
#include "common/files/atomic_write.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace zarn::common::files {
namespace {

using zarn::test::read_file;
using zarn::test::write_file;

class FilesAtomicWrite : public ::testing::Test {
protected:
    // Must stay first: members are initialised in order of declaration, and folder_ is taken from
    // it, then target_ and temporary_ from folder_.
    zarn::test::TempFolder temp_ { "zarn-atomic-write" };
    std::filesystem::path folder_ = temp_.path();
    std::filesystem::path target_ = folder_ / "state.json";
    std::filesystem::path temporary_ = folder_ / "state.tmp";
};

TEST(FilesAtomicWriteTemporaryPath, ReplacesTheExtensionWithTmp)
{
    struct Case {
        char const* target;
        char const* temporary;
    };
    // Only the last extension is replaced, so archive.tar.gz becomes archive.tar.tmp. A single
    // leading dot starts no extension, so .cfg gains .tmp, whereas ..cfg splits into "." and
    // ".cfg" and becomes ..tmp. A dot in a folder name, as in /data.d/receipt, doesn't count.
    const Case cases[] = {
        { "/data/acp-turns/p/state.json", "/data/acp-turns/p/state.tmp" },
        { "secret-catalog.json", "secret-catalog.tmp" },
        { "/data/kit", "/data/kit.tmp" },
        { "/data/.cfg", "/data/.cfg.tmp" },
        { "/data/archive.tar.gz", "/data/archive.tar.tmp" },
        { "/data/name.", "/data/name.tmp" },
        { "/data/..cfg", "/data/..tmp" },
        { "/data.d/receipt", "/data.d/receipt.tmp" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.target);
        EXPECT_EQ(atomic_write_temporary_path(entry.target), std::filesystem::path(entry.temporary));
    }
}

TEST_F(FilesAtomicWrite, WritesANewPrivateFileAndLeavesNoTemporary)
{
    ASSERT_TRUE(write_file_atomically(target_, "{\"version\":1}"));

    EXPECT_EQ(read_file(target_), "{\"version\":1}");
    struct stat status { };
    ASSERT_EQ(::stat(target_.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries. 0600 leaves group and others
    // without any access.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(temporary_));
}

TEST_F(FilesAtomicWrite, ReplacesExistingContentIncludingWithNothing)
{
    // Longer than the new text, so that bytes left over from an overwrite in place would show.
    write_file(target_, "old content that is longer than the new");
    ASSERT_TRUE(write_file_atomically(target_, "new"));
    EXPECT_EQ(read_file(target_), "new");

    ASSERT_TRUE(write_file_atomically(target_, ""));
    EXPECT_TRUE(std::filesystem::exists(target_));
    EXPECT_EQ(std::filesystem::file_size(target_), 0u);
}

TEST_F(FilesAtomicWrite, RemovesAStaleTemporaryFirst)
{
    write_file(temporary_, "left by a crash");
    ASSERT_TRUE(write_file_atomically(target_, "fresh"));
    EXPECT_EQ(read_file(target_), "fresh");
    EXPECT_FALSE(std::filesystem::exists(temporary_));
}

TEST_F(FilesAtomicWrite, ATemporaryThatCannotBeRemovedStopsBeforeTheTarget)
{
    write_file(target_, "old");
    // On Linux, unlinking a folder fails with EISDIR (21), so the write must stop at its first
    // step.
    std::filesystem::create_directory(temporary_);

    auto const result = write_file_atomically(target_, "new");

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "remove " + temporary_.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(target_), "old");
}

TEST_F(FilesAtomicWrite, AFailedRenameKeepsBothFilesUntilTheNextWrite)
{
    // A folder in the target's place makes the rename fail after the temporary is complete.
    std::filesystem::create_directories(target_ / "occupied");

    auto const failed = write_file_atomically(target_, "complete content");

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "write " + target_.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(temporary_), "complete content");

    // The temporary from the failed write is still there, so the next write also has to clear it.
    std::filesystem::remove_all(target_);
    write_file(target_, "old");
    ASSERT_TRUE(write_file_atomically(target_, "next"));
    EXPECT_EQ(read_file(target_), "next");
    EXPECT_FALSE(std::filesystem::exists(temporary_));
}

// Every system step fails in turn; until the rename, the target keeps its old content, and a later
// attempt always recovers whatever temporary the failure left.
TEST_F(FilesAtomicWrite, AFailureAtAnyStepKeepsTheTargetIntact)
{
    write_file(target_, "old");
    std::string const content = "0123456789";

    // Each round fails one step later than the round before. The loop ends with the first round
    // whose failing_step lies past the last step: nothing is injected and the write succeeds. The
    // nine steps are numbered 0 to 8, so that is round 9.
    for (int failing_step = 0;; ++failing_step) {
        SCOPED_TRACE(failing_step);
        int step_count = 0;
        // Still empty after the write when failing_step was not reached, which is how the last
        // round is recognised.
        std::optional<AtomicWriteStep> failed_at;
        AtomicWriteFaults faults;
        faults.max_bytes_per_write = 3; // four writes for ten bytes
        faults.fail_with = [&](AtomicWriteStep step) {
            // The counter goes up on each call, so it holds the index of the current step, and
            // returning 0 lets that step run. With failing_step 2, the first two calls return 0
            // and the third, the first Write, returns EIO.
            if (step_count++ != failing_step)
                return 0;
            failed_at = step;
            return EIO;
        };

        auto const result = write_file_atomically(target_, content, &faults);

        if (!failed_at) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_file(target_), content);
            EXPECT_FALSE(std::filesystem::exists(temporary_));
            // RemoveStale, Create, 4 x Write, Sync, Rename, SyncFolder.
            EXPECT_EQ(failing_step, 9);
            break;
        }
        ASSERT_FALSE(result);
        // Only the removal names the temporary in its error; later steps name the target, even
        // when they work on the temporary.
        if (*failed_at == AtomicWriteStep::RemoveStale) {
            EXPECT_EQ(result.error(), "remove " + temporary_.string() + ": Input/output error (os error 5)");
        } else {
            EXPECT_EQ(result.error(), "write " + target_.string() + ": Input/output error (os error 5)");
        }
        if (*failed_at == AtomicWriteStep::SyncFolder) {
            // The rename has happened; only its durability is in doubt. Restore for the next round.
            EXPECT_EQ(read_file(target_), content);
            write_file(target_, "old");
        } else {
            EXPECT_EQ(read_file(target_), "old");
        }
    }
}

TEST_F(FilesAtomicWrite, AWriteThatAcceptsNothingIsAnError)
{
    write_file(target_, "old");
    AtomicWriteFaults faults;
    // Without a check for progress, a write loop that gets zero bytes accepted would spin forever.
    // No errno is involved, so the expected text has no "os error" part.
    faults.max_bytes_per_write = 0;

    auto const result = write_file_atomically(target_, "new", &faults);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "write " + target_.string() + ": failed to write whole buffer");
    EXPECT_EQ(read_file(target_), "old");

    // Zero bytes to write need no write call at all.
    EXPECT_TRUE(write_file_atomically(target_, "", &faults));
    EXPECT_EQ(read_file(target_), "");
}

TEST_F(FilesAtomicWrite, ErrorsNameTheTargetShownAsText)
{
    // 0xFF can't occur in UTF-8, so the message must show U+FFFD, the bytes EF BF BD, in its
    // place. The literals are split because a hex escape takes in every hex digit after it, and
    // the "a" of "ate" is one.
    auto const target = folder_ / "missing"
        / "st\xFF"
          "ate.json";
    auto const result = write_file_atomically(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        "write " + folder_.string()
            + "/missing/st\xEF\xBF\xBD"
              "ate.json: No such file or directory (os error 2)");
}

TEST_F(FilesAtomicWrite, APathWithoutAFileNameIsRefused)
{
    // Appending an empty path adds just a separator, which leaves a path whose file name is empty.
    auto const result = write_file_atomically(folder_ / "", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "write " + folder_.string() + "/: Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

}
}

namespace zarn::common::files {
namespace {

class FilesAtomicWriteInFolder : public FilesAtomicWrite {
protected:
    // The caller owns the descriptor and has to close it. O_DIRECTORY makes the open fail on
    // anything but a folder.
    int open_folder(std::filesystem::path const& path)
    {
        return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
};

TEST_F(FilesAtomicWriteInFolder, WritesThroughTheHeldFolderWithTheSameTexts)
{
    int const folder = open_folder(folder_);
    ASSERT_GE(folder, 0);
    ASSERT_TRUE(write_file_atomically_in(folder, target_, "one"));
    EXPECT_EQ(read_file(target_), "one");
    EXPECT_FALSE(std::filesystem::exists(temporary_));

    // Failing just the rename leaves the complete new content in the temporary and the old content
    // in the target.
    AtomicWriteFaults faults { .fail_with
        = [](AtomicWriteStep step) { return step == AtomicWriteStep::Rename ? EIO : 0; } };
    auto failed = write_file_atomically_in(folder, target_, "two", &faults);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "write " + target_.string() + ": Input/output error (os error 5)");
    EXPECT_EQ(read_file(target_), "one");
    EXPECT_EQ(read_file(temporary_), "two");
    ::close(folder);
}

TEST_F(FilesAtomicWriteInFolder, AWriterOfAVanishedFolderNeverTouchesItsSuccessor)
{
    auto const bound = folder_ / "profile";
    std::filesystem::create_directory(bound);
    int const folder = open_folder(bound);
    ASSERT_GE(folder, 0);
    // The descriptor keeps referring to the removed folder, while the one created next at the same
    // path is a different folder. Creating a file in a removed folder fails with ENOENT; a lookup
    // by path would instead have replaced the new owner's file.
    std::filesystem::remove_all(bound);
    std::filesystem::create_directory(bound);
    write_file(bound / "state.json", "new owner");

    auto stale = write_file_atomically_in(folder, bound / "state.json", "stale");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "write " + (bound / "state.json").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(read_file(bound / "state.json"), "new owner");
    EXPECT_FALSE(std::filesystem::exists(bound / "state.tmp"));
    ::close(folder);
}

}
}
