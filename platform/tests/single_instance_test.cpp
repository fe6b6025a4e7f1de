/*
 * Drives claim_single_instance against real Unix sockets, locks and folders under a temporary
 * runtime folder. The first claim yields a SingleInstance that owns the socket; a later claim with
 * the same options sends its message there and yields HandedOver. The listener hands its work to
 * PostedWork, which the test runs on its own thread, so a test has to call run() before it looks
 * at what was received. Other tests prepare the folder by hand to reach the refusals, or call the
 * folder and peer checks directly.
 */
#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "common/files/file_lock.h"
#include "testing/temp_folder.h"

namespace zarn::platform::shell {
namespace {

using namespace std::chrono_literals;

// The UI thread of these tests: work the listener posts waits here until the test runs it.
class PostedWork {
public:
    // The returned function keeps a pointer to this object, so the PostedWork must outlive the
    // SingleInstance that was started with it.
    SingleInstance::Post post()
    {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        };
    }

    void run()
    {
        // The queue is swapped out under the lock and run after it is released. An item may
        // therefore post again without deadlock; what it posts waits for the next run().
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(work_);
        }
        for (auto& item : work)
            item();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> work_;
};

class ShellSingleInstanceTest : public testing::Test {
protected:
    SingleInstanceOptions options()
    {
        // The lookup answers for XDG_RUNTIME_DIR alone, which keeps the socket and lock inside
        // this test's temporary folder. It captures the fixture, so the options must not be used
        // after the fixture is gone.
        return SingleInstanceOptions {
            .identifier = "com.example.zarn",
            .environment = [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_RUNTIME_DIR")
                    return runtime.path().string();
                return std::nullopt;
            },
            .connect_wait = 200ms,
            .exchange_timeout = 2000ms,
        };
    }

    // Gives nullptr both when the claim fails and when it was handed over to another instance, so
    // callers assert on the pointer before using it. The caller owns the claim, and destroying it
    // lets the next launch be first.
    std::unique_ptr<SingleInstance> claim_first()
    {
        auto claimed = claim_single_instance(options(), InstanceMessage {});
        EXPECT_TRUE(claimed) << claimed.error();
        if (!claimed || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*claimed))
            return nullptr;
        return std::move(std::get<std::unique_ptr<SingleInstance>>(*claimed));
    }

    zarn::test::TempFolder runtime { "zarn-single-instance" };
};

TEST_F(ShellSingleInstanceTest, ALaterLaunchHandsItsArgumentsAndFolderToTheFirst)
{
    auto first = claim_first();
    ASSERT_TRUE(first);
    PostedWork ui;
    std::vector<InstanceMessage> received;
    first->start(ui.post(), [&](InstanceMessage message) { received.push_back(std::move(message)); });

    InstanceMessage const launch { .arguments = { "/usr/bin/zarn", "qzx-desktop://auth?code=1" },
        .working_folder = "/home/ana" };
    auto second = claim_single_instance(options(), launch);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    auto third
        = claim_single_instance(options(), InstanceMessage { .arguments = { "/usr/bin/zarn" }, .working_folder = "/" });
    // No wait stands between this claim and run() below, so the test relies on the listener
    // posting a message before the sender's claim returns.
    ASSERT_TRUE(third) << third.error();

    // Nothing reaches the handler until the UI thread runs what was posted, and then in order.
    EXPECT_TRUE(received.empty());
    ui.run();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0], launch);
    EXPECT_EQ(received[1].arguments, (std::vector<std::string> { "/usr/bin/zarn" }));

    struct stat folder { };
    ASSERT_EQ(stat((runtime / "com.example.zarn").c_str(), &folder), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
    // also carries.
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_EQ(first->socket_path(), runtime / "com.example.zarn" / "instance.sock");
}

TEST_F(ShellSingleInstanceTest, WhenTheFirstInstanceEndsTheNextLaunchIsFirstAndNothingLateIsDelivered)
{
    // Both are declared outside the inner scope because the posted work and the handler refer to
    // them after the first instance has been destroyed.
    PostedWork ui;
    std::vector<InstanceMessage> received;
    {
        auto first = claim_first();
        ASSERT_TRUE(first);
        first->start(ui.post(), [&](InstanceMessage message) { received.push_back(std::move(message)); });
        ASSERT_TRUE(
            claim_single_instance(options(), InstanceMessage { .arguments = { "late" }, .working_folder = "/" }));
    }
    // The work for "late" may still be queued here although its instance is gone. Running it must
    // neither reach the handler nor touch the destroyed instance.
    ui.run();
    EXPECT_TRUE(received.empty());
    EXPECT_FALSE(std::filesystem::exists(runtime / "com.example.zarn" / "instance.sock"));
    EXPECT_TRUE(claim_first());
}

TEST_F(ShellSingleInstanceTest, AStaleSocketIsReplaced)
{
    // A socket file whose instance died: nobody listens on it and nobody holds the lock.
    ASSERT_EQ(mkdir((runtime / "com.example.zarn").c_str(), 0700), 0);
    // bind creates the socket file and close does not remove it, so the path stays behind with no
    // listener. A new bind to the same path would fail with EADDRINUSE unless the old file is
    // removed first.
    int const stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string const path = (runtime / "com.example.zarn" / "instance.sock").string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);

    auto first = claim_first();
    ASSERT_TRUE(first);
    PostedWork ui;
    int handed_over = 0;
    first->start(ui.post(), [&](InstanceMessage) { ++handed_over; });
    // Handing over to the new instance shows that the path now leads to a live listener, not just
    // that the claim succeeded.
    ASSERT_TRUE(claim_single_instance(options(), InstanceMessage {}));
    ui.run();
    EXPECT_EQ(handed_over, 1);
}

TEST_F(ShellSingleInstanceTest, AFirstInstanceThatNeverListensIsAnErrorNotAHang)
{
    ASSERT_EQ(mkdir((runtime / "com.example.zarn").c_str(), 0700), 0);
    // The lock is held by this local until the test ends, so the claim below cannot become first.
    // No socket file was made either, so connecting fails with ENOENT, the os error 2 in the
    // expected text.
    auto lock = common::files::acquire_file_lock(runtime / "com.example.zarn" / "instance.lock");
    ASSERT_TRUE(std::holds_alternative<common::files::FileLockOutcome::Locked>(lock.result));
    auto claimed = claim_single_instance(options(), InstanceMessage {});
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(),
        "single instance: connect to the running instance at "
            + (runtime / "com.example.zarn" / "instance.sock").string() + ": No such file or directory (os error 2)");
}

TEST_F(ShellSingleInstanceTest, AGarbledHandOverIsDroppedAndTheListenerGoesOn)
{
    auto first = claim_first();
    ASSERT_TRUE(first);
    PostedWork ui;
    std::vector<InstanceMessage> received;
    first->start(ui.post(), [&](InstanceMessage message) { received.push_back(std::move(message)); });

    int const client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, first->socket_path().c_str());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // As a big-endian length this is 2147483647, far over the limit of 1048576. No body follows,
    // so the listener has to refuse on the prefix alone.
    std::string const oversized("\x7F\xFF\xFF\xFF", 4);
    ASSERT_EQ(write(client, oversized.data(), oversized.size()), 4);
    char answer = 0;
    EXPECT_EQ(read(client, &answer, 1), 0); // closed without the acknowledgement
    close(client);

    // A proper launch over the same listener must still get through. The single message received
    // afterwards also shows that the garbled one never reached the handler.
    ASSERT_TRUE(claim_single_instance(options(), InstanceMessage { .arguments = { "ok" }, .working_folder = "/" }));
    ui.run();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].arguments, (std::vector<std::string> { "ok" }));
}

TEST_F(ShellSingleInstanceTest, AFolderOthersCouldReachIsRefused)
{
    auto const folder = runtime / "com.example.zarn";
    struct Row {
        std::string name;
        // ASSERT_* returns from the function it stands in and so needs one that returns void; here
        // it ends the preparation only.
        std::function<void()> prepare;
        std::string error;
    };
    std::vector<Row> rows {
        { "open to others", [&] { ASSERT_EQ(mkdir(folder.c_str(), 0755), 0); },
            "single instance: folder " + folder.string() + " is open to other users (mode 0755)" },
        { "symbolic link",
            [&] {
                // The link's target is a private folder of this user, so the link itself is the
                // only ground for refusal. Following it would let this row pass.
                ASSERT_EQ(mkdir((runtime / "elsewhere").c_str(), 0700), 0);
                std::filesystem::create_directory_symlink(runtime / "elsewhere", folder);
            },
            "single instance: " + folder.string() + " is not a folder" },
    };
    // Giving a folder to another user takes root, so this row is added only then, which is also
    // why the text can name user 0. Mode 0700 leaves the owner as the only thing to object to.
    if (geteuid() == 0)
        rows.push_back({ "another user's",
            [&] {
                ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
                ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
            },
            "single instance: folder " + folder.string() + " belongs to user 65534, not to user 0" });
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts without either path, or its mkdir would fail with EEXIST. Removing the
        // link does not remove its target, so the target is removed separately.
        std::filesystem::remove_all(runtime / "elsewhere");
        std::filesystem::remove_all(folder);
        row.prepare();
        auto claimed = claim_single_instance(options(), InstanceMessage {});
        ASSERT_FALSE(claimed);
        EXPECT_EQ(claimed.error(), row.error);
    }
}

TEST_F(ShellSingleInstanceTest, WithoutARuntimeFolderAPrivateFolderInTmpIsUsed)
{
    // /tmp is shared, so the process id keeps parallel runs apart. With process 4321 and user 1000
    // the folder is /tmp/zarn-single-instance-test-4321-1000. It lies outside the fixture's
    // folder, so the test removes it itself.
    std::string const identifier = "zarn-single-instance-test-" + std::to_string(getpid());
    SingleInstanceOptions fallback = options();
    fallback.identifier = identifier;
    fallback.environment = [](std::string_view) { return std::nullopt; };
    auto folder = single_instance_folder(fallback);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(geteuid())));
    EXPECT_TRUE(check_private_folder(*folder, geteuid()));
    std::filesystem::remove_all(*folder);
}

TEST_F(ShellSingleInstanceTest, ThePeerCheckComparesTheUserAtTheOtherEnd)
{
    // Both ends belong to this process, so the peer is the current user. Asking for the next user
    // id gives a mismatch without needing a second account.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(check_peer_user(pair[0], geteuid()));
    auto refused = check_peer_user(pair[0], geteuid() + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "single instance: the peer runs as user " + std::to_string(geteuid()) + ", not as user "
            + std::to_string(geteuid() + 1));
    close(pair[0]);
    close(pair[1]);
}

}
}
