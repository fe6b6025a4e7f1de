/*
 * Tests a file lock that is retried until a time limit, with a result that tells a lock held
 * elsewhere from a file that could not be opened. Many tests swap the clock and the sleep for
 * simulated ones, which makes the pauses exact and costs no real time. The lock belongs to the
 * open file and not to the process, so one process can play both holder and waiter; a forked child
 * covers the case of two processes. Since the lock lasts as long as its LockFile, the tests end it
 * by destroying or assigning over that object.
 */
#include "common/files/file_lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace zarn::common::files {
namespace {

using namespace std::chrono_literals;
using zarn::test::read_file;
using zarn::test::write_file;

class FilesFileLock : public ::testing::Test {
protected:
    // A clock that moves only when the lock code sleeps; `on_sleep` runs after each pause.
    FileLockOptions simulated_options()
    {
        FileLockOptions options;
        options.now = [this] { return simulated_now_; };
        // Both callbacks capture the fixture, so the options must not outlive it. Time advances
        // only by the pauses, so code that retried without sleeping would never reach its
        // deadline.
        options.sleep = [this](std::chrono::milliseconds pause) {
            simulated_now_ += pause;
            pauses_.push_back(pause);
            if (on_sleep_)
                on_sleep_();
        };
        return options;
    }

    // Relies on Linux's /proc. Listing the folder opens a descriptor that is counted as well, so
    // the number is only good for comparing with another from this function.
    static std::size_t open_descriptor_count()
    {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
    }

    zarn::test::TempFolder temp_ { "zarn-file-lock" };
    std::filesystem::path folder_ = temp_.path();
    std::filesystem::path path_ = folder_ / "journal.lock";
    std::chrono::steady_clock::time_point simulated_now_ {};
    std::vector<std::chrono::milliseconds> pauses_;
    // Empty unless a test sets it to change something in the middle of a wait.
    std::function<void()> on_sleep_;
};

// Moves the file out of the outcome, so the lock passes to the caller. It throws on failure
// because gtest's ASSERT macros only work in functions that return void; gtest reports the
// exception as a failure of the running test.
LockFile take(FileLockOutcome outcome)
{
    auto* locked = std::get_if<FileLockOutcome::Locked>(&outcome.result);
    if (locked == nullptr)
        throw std::runtime_error("the lock was not acquired");
    return std::move(locked->file);
}

TEST_F(FilesFileLock, CreatesAMissingFileEmptyAndPrivate)
{
    auto file = take(acquire_file_lock(path_, simulated_options()));
    EXPECT_EQ(file.path(), path_);
    struct stat status { };
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(FilesFileLock, KeepsTheContentOfAnExistingFile)
{
    write_file(path_, "ACP1");
    auto file = take(acquire_file_lock(path_, simulated_options()));
    EXPECT_EQ(read_file(path_), "ACP1");
    EXPECT_EQ(file.read_all(), "ACP1");
}

TEST_F(FilesFileLock, ASecondOpenInThisProcessWaitsTheWholeWaitThenGivesUpBusy)
{
    auto holder = take(acquire_file_lock(path_));
    // Counted with the holder's file already open, so a difference afterwards comes from the
    // failed attempt.
    auto const descriptors_before = open_descriptor_count();

    auto outcome = acquire_file_lock(path_, simulated_options());

    auto* not_locked = std::get_if<FileLockOutcome::NotLocked>(&outcome.result);
    ASSERT_NE(not_locked, nullptr);
    EXPECT_FALSE(not_locked->error.has_value());
    EXPECT_EQ(not_locked->display_text(), "lock acquisition failed because the operation would block");
    // Attempts at 0, 20, ..., 500 ms: the one at the deadline gives up without pausing.
    EXPECT_EQ(pauses_.size(), 25u);
    for (auto pause : pauses_)
        EXPECT_EQ(pause, 20ms);
    EXPECT_EQ(open_descriptor_count(), descriptors_before) << "the waiting handle was not closed";
}

TEST_F(FilesFileLock, ALockReleasedDuringTheWaitIsTakenAtTheNextAttempt)
{
    std::optional<LockFile> holder = take(acquire_file_lock(path_));
    auto options = simulated_options();
    on_sleep_ = [&] {
        // The simulated clock starts at the zero time_point, so the difference is the total time
        // slept. The fifth pause brings it to 100 ms and releases the lock just before the next
        // attempt.
        if (simulated_now_ - std::chrono::steady_clock::time_point {} >= 100ms)
            holder.reset();
    };

    auto outcome = acquire_file_lock(path_, options);

    EXPECT_TRUE(std::holds_alternative<FileLockOutcome::Locked>(outcome.result));
    EXPECT_EQ(pauses_.size(), 5u); // failed at 0, 20, 40, 60, 80 ms; acquired at 100 ms
}

TEST_F(FilesFileLock, TheLockFollowsTheOpenFile)
{
    std::optional<LockFile> first = take(acquire_file_lock(path_));
    auto options = simulated_options();
    // With no time to wait, an attempt that finds the lock held gives up without a pause, so each
    // call just asks whether the file is locked now.
    options.wait_limit = 0ms;

    // Moving the file moves the lock with it.
    LockFile moved = std::move(*first);
    // Destroys the moved-from file, which must not close the descriptor that now belongs to moved.
    first.reset();
    EXPECT_TRUE(std::holds_alternative<FileLockOutcome::NotLocked>(acquire_file_lock(path_, options).result));

    // Assigning over the file closes it, which releases the lock.
    auto other = take(acquire_file_lock(folder_ / "other.lock", options));
    moved = std::move(other);
    EXPECT_TRUE(std::holds_alternative<FileLockOutcome::Locked>(acquire_file_lock(path_, options).result));
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(FilesFileLock, ExcludesAnotherProcess)
{
    // The child reports on ready once it has tried to lock, then holds on until the parent closes
    // release.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // The child holds the lock the way another instance of the program would. It sticks to
    // system calls: the test binary may have other threads, so nothing may allocate after fork.
    char const* const lock_path = path_.c_str();
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        int const descriptor = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Zeroed start and length with SEEK_SET cover the whole file, and F_OFD_SETLK requires
        // l_pid to be 0.
        struct flock lock { };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char const signal = descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0 ? 'L' : 'N';
        (void)::write(ready[1], &signal, 1);
        // Nothing is sent on release: the read returns at end of file when the last write end
        // closes. That is why the child closed its own copy of that end first; otherwise it would
        // wait for itself.
        char ignored;
        (void)::read(release[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char signal = 0;
    // If the child dies before reporting, the read returns 0 and doesn't hang, because the parent
    // has closed its own copy of the write end.
    bool const child_holds_lock = ::read(ready[0], &signal, 1) == 1 && signal == 'L';

    auto options = simulated_options();
    options.wait_limit = 40ms;
    auto const while_held = acquire_file_lock(path_, options);

    // Closing the pipe lets the child end, which must release its lock.
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    auto const after_exit = acquire_file_lock(path_, options);

    // The checks wait until the child has been reaped. Returning early with release still open
    // would leave it blocked and holding the lock.
    ASSERT_TRUE(child_holds_lock);
    EXPECT_TRUE(std::holds_alternative<FileLockOutcome::NotLocked>(while_held.result));
    EXPECT_TRUE(std::holds_alternative<FileLockOutcome::Locked>(after_exit.result))
        << "a process that ended must not leave the file locked";
}

TEST_F(FilesFileLock, BusyWithTheRealClockTakesAboutTheWait)
{
    auto holder = take(acquire_file_lock(path_));
    auto const started = std::chrono::steady_clock::now();
    auto outcome = acquire_file_lock(path_);
    auto const elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(std::holds_alternative<FileLockOutcome::NotLocked>(outcome.result));
    // The lower bound is the default wait; the upper one leaves a second to spare for a loaded
    // machine.
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 1500ms);
}

TEST_F(FilesFileLock, OpenFailureIsReportedAtOnce)
{
    auto outcome = acquire_file_lock(folder_ / "missing" / "journal.lock", simulated_options());
    auto* failed = std::get_if<FileLockOutcome::OpenFailed>(&outcome.result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error, SystemError { ENOENT });
    EXPECT_TRUE(pauses_.empty());

    // Opening a folder for writing fails with EISDIR, a different errno from the missing parent
    // above.
    auto on_folder = acquire_file_lock(folder_, simulated_options());
    ASSERT_TRUE(std::holds_alternative<FileLockOutcome::OpenFailed>(on_folder.result));
    EXPECT_EQ(std::get<FileLockOutcome::OpenFailed>(on_folder.result).error, SystemError { EISDIR });
}

// A link in the lock file's place would take the holder's marker writes, or the file's creation,
// to wherever it points.
TEST_F(FilesFileLock, ASymbolicLinkIsRefusedAndItsTargetLeftAlone)
{
    struct Case {
        char const* what;
        bool is_target_present;
    };
    for (auto const& c : { Case { "link to a file", true }, Case { "dangling link", false } }) {
        SCOPED_TRACE(c.what);
        auto const target = folder_ / "elsewhere";
        // Both rows reuse the same two paths. std::filesystem::remove accepts a path that doesn't
        // exist, and on a link it removes the link and not its target.
        std::filesystem::remove(target);
        std::filesystem::remove(path_);
        if (c.is_target_present)
            write_file(target, "precious");
        std::filesystem::create_symlink(target, path_);

        auto outcome = acquire_file_lock(path_, simulated_options());
        auto* failed = std::get_if<FileLockOutcome::OpenFailed>(&outcome.result);
        ASSERT_NE(failed, nullptr);
        // ELOOP is what open gives with O_NOFOLLOW when the last part of the path is a link.
        EXPECT_EQ(failed->error, SystemError { ELOOP });
        if (c.is_target_present)
            EXPECT_EQ(read_file(target), "precious");
        else
            EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST(FilesFileLockOutcome, NotLockedDisplayTexts)
{
    // No error means that the lock was held elsewhere for the whole wait; a stored error such as
    // ENOLCK means that locking itself failed.
    EXPECT_EQ(FileLockOutcome::NotLocked { std::nullopt }.display_text(),
        "lock acquisition failed because the operation would block");
    EXPECT_EQ(FileLockOutcome::NotLocked { SystemError { ENOLCK } }.display_text(),
        "lock acquisition failed due to I/O error");
}

TEST_F(FilesFileLock, MarkerWrittenThroughTheHeldFileSurvivesReopening)
{
    {
        // The enclosing block closes this file and so releases the lock. If it were still held,
        // the acquisition further down would wait out its limit and throw.
        auto file = take(acquire_file_lock(path_));
        ASSERT_TRUE(file.write_at(0, "ACP1"));
        ASSERT_TRUE(file.sync());
        EXPECT_EQ(file.size(), 4u);
    }
    EXPECT_EQ(read_file(path_), "ACP1");

    // Writing at an offset leaves the bytes before and after it alone.
    write_file(path_, "0123456789");
    auto file = take(acquire_file_lock(path_));
    ASSERT_TRUE(file.write_at(2, "ab"));
    EXPECT_EQ(file.read_all(), "01ab456789");
}

}
}
