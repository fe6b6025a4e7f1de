/*
 * Lets one process per user and identifier hold a lock file, and makes later launches send it
 * their arguments over a Unix socket. A claim settles on a private folder and tries the lock
 * there: the winner listens on the socket, the others connect, send one frame and wait for a
 * one-byte answer. Once started, the winner's thread takes connections one at a time and passes
 * each message to the caller's post function. Both ends check the other's user before any message
 * bytes are exchanged. The destructor stops the thread and removes the socket while the lock is
 * still held.
 */
#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/error/system_error_text.h"
#include "common/files/file_lock.h"
#include "common/logging/logging.h"
#include "common/process/owned_fd.h"

namespace zarn::platform::shell {

namespace {

auto& log = common::logging::logger("zarn_platform::shell::single_instance");

using common::process::OwnedFd;
using Clock = std::chrono::steady_clock;

std::string failed(std::string_view step, int error_number)
{
    return "single instance: " + std::string(step) + ": " + common::system_error_text(error_number);
}

std::expected<sockaddr_un, std::string> socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string const text = path.string();
    // The path needs room for its terminating zero, so a length equal to the array size is already
    // too long: with the 108 bytes Linux gives sun_path, 107 characters is the most that fits.
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("single instance: socket path " + text + " is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // The remaining time is worked out anew each round, so a signal that interrupts poll does
        // not extend the deadline. Less than one millisecond left rounds down to zero and counts
        // as expired.
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready { .fd = fd, .events = events, .revents = 0 };
        int const result = poll(&ready, 1, static_cast<int>(left));
        // A hang-up or socket error also counts as ready; the caller's following send or recv then
        // reports what happened.
        if (result > 0)
            return true;
        if (result < 0 && errno != EINTR)
            return false;
    }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, Clock::time_point deadline)
{
    // A send may take only part of the data, so what was written is cut off the front and the rest
    // goes round again under the same deadline.
    while (!bytes.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline))
            return std::unexpected(std::string("single instance: write timed out"));
        // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that
        // would end the process. MSG_DONTWAIT keeps the waiting in wait_ready, where the deadline
        // applies.
        ssize_t const written = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return std::unexpected(failed("write", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<std::string, std::string> read_exact(int fd, std::size_t count, Clock::time_point deadline)
{
    std::string bytes(count, '\0');
    std::size_t done = 0;
    // A count of zero skips the loop and returns an empty string without touching the socket.
    while (done < count) {
        if (!wait_ready(fd, POLLIN, deadline))
            return std::unexpected(std::string("single instance: read timed out"));
        ssize_t const got = recv(fd, bytes.data() + done, count - done, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return std::unexpected(failed("read", errno));
        }
        // At least one byte was asked for, so zero means end of stream: the peer closed before
        // sending everything.
        if (got == 0)
            return std::unexpected(std::string("single instance: the peer closed the connection"));
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::expected<InstanceMessage, std::string> read_message(int fd, Clock::time_point deadline)
{
    // Prefix and body share one deadline, so a peer that sends slowly gets no fresh allowance for
    // the body.
    auto prefix_bytes = read_exact(fd, 4, deadline);
    if (!prefix_bytes)
        return std::unexpected(prefix_bytes.error());
    std::array<std::uint8_t, 4> prefix {};
    for (std::size_t i = 0; i < 4; ++i)
        prefix[i] = static_cast<std::uint8_t>((*prefix_bytes)[i]);
    // The limit is checked before the body buffer is allocated, so a prefix announcing gigabytes
    // costs no memory.
    auto length = decode_instance_frame_length(prefix);
    if (!length)
        return std::unexpected(length.error());
    auto body = read_exact(fd, *length, deadline);
    if (!body)
        return std::unexpected(body.error());
    return decode_instance_message(*body);
}

std::optional<std::string> environment_path(SingleInstanceOptions const& options, std::string_view name)
{
    // An unset lookup function is treated like an unset variable. A relative path is ignored too,
    // because it would name different folders for launches with different working folders.
    auto value = options.environment ? options.environment(name) : std::nullopt;
    if (!value || value->empty() || !value->starts_with('/'))
        return std::nullopt;
    return value;
}

// Connects to the first instance, retrying while it holds the lock but is not listening yet.
std::expected<OwnedFd, std::string> connect_to_first(std::filesystem::path const& path, Clock::time_point deadline)
{
    auto address = socket_address(path);
    if (!address)
        return std::unexpected(address.error());
    int last_error = 0;
    // The first attempt is made even when the deadline has already passed, so last_error holds a
    // real error by the time it is reported. Each attempt uses a new socket.
    do {
        OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.is_valid())
            return std::unexpected(failed("socket", errno));
        if (connect(fd.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address) == 0)
            return fd;
        // Saved at once, because closing the socket or sleeping may overwrite errno.
        last_error = errno;
        // ENOENT means the socket file does not exist yet, and ECONNREFUSED that nobody is
        // listening on it; both can occur between the first instance taking the lock and calling
        // listen. An error outside this list ends the attempts immediately.
        if (last_error != ENOENT && last_error != ECONNREFUSED && last_error != EAGAIN)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return std::unexpected(failed("connect to the running instance at " + path.string(), last_error));
}

}

std::expected<void, std::string> check_private_folder(std::filesystem::path const& folder, uid_t owner)
{
    struct stat status { };
    // lstat looks at the name itself, so a symbolic link fails the folder test below even when it
    // points to a suitable folder.
    if (lstat(folder.c_str(), &status) != 0)
        return std::unexpected(failed("inspect folder " + folder.string(), errno));
    if (!S_ISDIR(status.st_mode))
        return std::unexpected("single instance: " + folder.string() + " is not a folder");
    if (status.st_uid != owner)
        return std::unexpected("single instance: folder " + folder.string() + " belongs to user "
            + std::to_string(status.st_uid) + ", not to user " + std::to_string(owner));
    // Any permission bit for group or others refuses the folder: 0700 & 077 is 0 and passes, while
    // 0750 & 077 is 050 and fails. The mode is reported, not corrected.
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::unexpected(
            "single instance: folder " + folder.string() + " is open to other users (mode " + mode + ")");
    }
    return {};
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. The running instance uses it on launches it accepts, and a launch uses it on the instance
// it connects to.
std::expected<void, std::string> check_peer_user(int socket_fd, uid_t expected)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::unexpected(failed("read the peer's credentials", errno));
    if (peer.uid != expected)
        return std::unexpected("single instance: the peer runs as user " + std::to_string(peer.uid) + ", not as user "
            + std::to_string(expected));
    return {};
}

std::expected<std::filesystem::path, std::string> single_instance_folder(SingleInstanceOptions const& options)
{
    // The identifier becomes part of a single path component, so a slash or a dot name, which
    // would lead to another folder, is rejected.
    if (options.identifier.empty() || options.identifier.find('/') != std::string::npos || options.identifier == "."
        || options.identifier == "..")
        return std::unexpected("single instance: identifier '" + options.identifier + "' is not a folder name");
    uid_t const user = geteuid();
    std::filesystem::path folder;
    // The folder decides which launches find each other, as lock and socket both live in it. For
    // identifier zarn and user 1000, a runtime folder of /run/user/1000 gives /run/user/1000/zarn;
    // without one it is /tmp/zarn-1000, where the user number keeps users apart in the shared
    // folder.
    if (auto runtime = environment_path(options, "XDG_RUNTIME_DIR"))
        folder = std::filesystem::path(*runtime) / options.identifier;
    else
        folder = std::filesystem::path("/tmp") / (options.identifier + "-" + std::to_string(user));
    // mkdir refuses an existing name, a planted symbolic link included; the check below then
    // decides whether what is there may be used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(failed("create folder " + folder.string(), errno));
    auto is_private = check_private_folder(folder, user);
    if (!is_private)
        return std::unexpected(is_private.error());
    return folder;
}

// What the serving thread and the owner share. It sits on the heap behind a unique_ptr, so the
// thread can keep a plain pointer to it until the destructor has joined.
struct SingleInstance::State {
    std::filesystem::path socket_path;
    // Moved here from the claim so that the lock object lives as long as the instance, beyond the
    // removal of the socket.
    std::optional<common::files::LockFile> lock;
    OwnedFd listener;
    // An eventfd that the destructor writes to in order to wake the thread from its endless poll.
    OwnedFd stop;
    // Limits one whole exchange, from the first prefix byte to the acknowledgement; the claim
    // replaces this default with the caller's option.
    std::chrono::milliseconds exchange_timeout { 10'000 };
    std::thread thread;
    // Cleared when the owner goes, so that hand-overs already posted stay silent.
    std::shared_ptr<std::atomic<bool>> is_alive = std::make_shared<std::atomic<bool>>(true);

    void serve(Post post, Handler handler);
};

// Runs on the instance's own thread until stopped or until poll fails. Connections are handled in
// turn, so a silent peer holds up the next launch for at most exchange_timeout.
void SingleInstance::State::serve(Post post, Handler handler)
{
    uid_t const user = geteuid();
    for (;;) {
        pollfd ready[2] = {
            { .fd = listener.get(), .events = POLLIN, .revents = 0 },
            { .fd = stop.get(), .events = POLLIN, .revents = 0 },
        };
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            ZARN_LOG_ERROR(log, "{}", failed("wait for a launch", errno));
            return;
        }
        // Checked before the listener, so shutdown wins over waiting launches. It is not looked at
        // during an exchange, so the destructor's join may have to wait for the current one to
        // finish.
        if (ready[1].revents != 0)
            return;
        OwnedFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.is_valid())
            continue;
        // A refused launch gets no acknowledgement byte, so its own claim ends in an error. The
        // same holds for a message that arrives late or cannot be decoded; the loop carries on
        // with the next launch.
        if (auto same_user = check_peer_user(connection.get(), user); !same_user) {
            ZARN_LOG_WARN(log, "refused a hand-over: {}", same_user.error());
            continue;
        }
        auto const deadline = Clock::now() + exchange_timeout;
        auto message = read_message(connection.get(), deadline);
        if (!message) {
            ZARN_LOG_WARN(log, "refused a hand-over: {}", message.error());
            continue;
        }
        // Queued before the acknowledgement, so that a launch that got its answer has been heard.
        post([handler, is_alive = is_alive, message = std::move(*message)]() mutable {
            // The closure has its own copies of the handler and of the shared flag, so running it
            // after the instance is destroyed touches nothing in State.
            if (is_alive->load())
                handler(std::move(message));
        });
        (void)write_all(connection.get(), std::string_view(&instance_message_ack, 1), deadline);
    }
}

SingleInstance::SingleInstance(std::unique_ptr<State> state)
    : state_(std::move(state))
{
}

SingleInstance::~SingleInstance()
{
    // Cleared before the thread is stopped, so a message it still posts during shutdown is dropped
    // as well.
    state_->is_alive->store(false);
    if (state_->thread.joinable()) {
        // An eventfd takes an eight-byte integer. The thread never reads it back, so the
        // descriptor stays readable and the wake-up is not lost if the thread is busy at this
        // moment.
        std::uint64_t const one = 1;
        (void)write(state_->stop.get(), &one, sizeof one);
        // The thread uses the descriptors and State through a plain pointer, so it must have ended
        // before either goes away.
        state_->thread.join();
    }
    state_->listener.reset();
    // State, and the lock in it, is destroyed only after this body. Removing the name now means no
    // successor can have bound its own socket there yet; after the lock's release this could
    // delete the successor's.
    unlink(state_->socket_path.c_str());
}

// Call at most once: assigning to a thread that is still joinable ends the program. Launches that
// connect between the claim and this call wait in the listen queue, with their own exchange
// timeout running.
void SingleInstance::start(Post post, Handler on_second_instance)
{
    State* state = state_.get();
    state_->thread = std::thread([state, post = std::move(post), handler = std::move(on_second_instance)]() mutable {
        state->serve(std::move(post), std::move(handler));
    });
}

std::filesystem::path const& SingleInstance::socket_path() const
{
    return state_->socket_path;
}

// Returns either the instance, when this process got the lock, or HandedOver, once the running
// instance has acknowledged the message. An error means neither happened for certain: a timeout
// while waiting for the answer can follow a message that was already queued.
std::expected<ClaimOutcome, std::string> claim_single_instance(
    SingleInstanceOptions const& options, InstanceMessage const& this_launch)
{
    auto folder = single_instance_folder(options);
    if (!folder)
        return std::unexpected(folder.error());
    std::filesystem::path const socket_path = *folder / "instance.sock";
    auto address = socket_address(socket_path);
    if (!address)
        return std::unexpected(address.error());

    common::files::FileLockOptions lock_options;
    // No waiting: a lock that is taken means an instance is running, and this launch should turn
    // to it at once.
    lock_options.wait_limit = std::chrono::milliseconds(0);
    auto locked = common::files::acquire_file_lock(*folder / "instance.lock", lock_options);
    if (auto* held = std::get_if<common::files::FileLockOutcome::Locked>(&locked.result)) {
        auto state = std::make_unique<SingleInstance::State>();
        state->socket_path = socket_path;
        state->exchange_timeout = options.exchange_timeout;
        state->lock.emplace(std::move(held->file));
        // Whatever socket is there was left by an instance that is gone: we hold the lock.
        if (unlink(socket_path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(failed("remove the stale socket " + socket_path.string(), errno));
        state->listener = OwnedFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!state->listener.is_valid())
            return std::unexpected(failed("socket", errno));
        // Binding creates the socket file and fails if the name exists, which is why the old one
        // had to be removed first.
        if (bind(state->listener.get(), reinterpret_cast<sockaddr const*>(&*address), sizeof *address) != 0)
            return std::unexpected(failed("bind " + socket_path.string(), errno));
        // From here on connections succeed, which ends the retries of launches that found the lock
        // taken.
        if (listen(state->listener.get(), 16) != 0)
            return std::unexpected(failed("listen on " + socket_path.string(), errno));
        state->stop = OwnedFd(eventfd(0, EFD_CLOEXEC));
        if (!state->stop.is_valid())
            return std::unexpected(failed("eventfd", errno));
        return ClaimOutcome(std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state))));
    }
    if (auto* open_failed = std::get_if<common::files::FileLockOutcome::OpenFailed>(&locked.result))
        return std::unexpected(failed("open the lock file in " + folder->string(), open_failed->error.error_number));
    auto const& not_locked = std::get<common::files::FileLockOutcome::NotLocked>(locked.result);
    // An error here means the locking itself failed; without one, the lock is simply held by
    // someone else.
    if (not_locked.error)
        return std::unexpected(failed("lock " + folder->string(), not_locked.error->error_number));

    // Another instance holds the lock: hand this launch over to it.
    auto connection = connect_to_first(socket_path, Clock::now() + options.connect_wait);
    if (!connection)
        return std::unexpected(connection.error());
    // Done before sending, so the arguments and working folder do not go to a process of another
    // user.
    auto same_user = check_peer_user(connection->get(), geteuid());
    if (!same_user)
        return std::unexpected(same_user.error());
    // The exchange has its own allowance, separate from the time spent connecting; sending and
    // waiting for the answer share it.
    auto const deadline = Clock::now() + options.exchange_timeout;
    auto sent = write_all(connection->get(), encode_instance_message(this_launch), deadline);
    if (!sent)
        return std::unexpected(sent.error());
    auto answer = read_exact(connection->get(), 1, deadline);
    if (!answer)
        return std::unexpected(answer.error());
    if ((*answer)[0] != instance_message_ack)
        return std::unexpected(std::string("single instance: the running instance refused the hand-over"));
    return ClaimOutcome(HandedOver {});
}

}
