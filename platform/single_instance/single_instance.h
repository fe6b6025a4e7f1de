// One running instance per user: the first launch listens on a Unix stream socket, every later
// launch hands its argument list and working folder to it (instance_message.h) and ends with
// exit code 0.
//
// Where: the socket "instance.sock" and the lock file "instance.lock" live in a private folder,
// $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid> when the session has no runtime
// folder. The folder is made with mode 0700 and must be a real folder (no symbolic link) owned by
// us and closed to group and others; otherwise claiming fails, so that no other user can plant a
// socket that a launch would talk to, or read what it sends.
//
// Who is first: the holder of an open-file-description lock on "instance.lock". The holder
// replaces any socket file left by an instance that died (a stale socket, nobody listening). The
// others connect, and both ends check with SO_PEERCRED that the peer runs as the same user.
//
// Thread rules: claim_single_instance() blocks (a connect, a small write, an answer within the
// time-outs); call it at start-up before the shell exists. SingleInstance::start() on the thread
// that owns the object; the listener then runs on a thread of its own and hands each message to
// `post`, which must carry it to the UI thread (Shell::post). Destroying the object stops the
// listener, removes the socket and releases the lock; no callback runs after that.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/files/data_folders.h"
#include "platform/single_instance/instance_message.h"

namespace zarn::platform::shell {

struct SingleInstanceOptions {
    // The application identifier; one path component.
    std::string identifier {};
    // XDG_RUNTIME_DIR comes from here.
    common::files::EnvironmentLookup environment = common::files::process_environment;
    // How long a later launch keeps trying to reach a first instance that holds the lock but does
    // not listen yet (it is starting up).
    std::chrono::milliseconds connect_wait { 3000 };
    // A whole hand-over, on either side. A later launch connects as soon as the first instance
    // listens (inside claim_single_instance) and then waits this long for its answer, which comes
    // once the first instance has called start(): start it soon after claiming.
    std::chrono::milliseconds exchange_timeout { 10'000 };
};

// The private folder for the socket, created 0700 when missing and checked as described above.
std::expected<std::filesystem::path, std::string> single_instance_folder(SingleInstanceOptions const& options);

// Fails unless the folder is a folder (not a symbolic link) owned by `owner` with no permission
// bits for group and others.
std::expected<void, std::string> check_private_folder(std::filesystem::path const& folder, uid_t owner);

// Fails unless the process at the other end of the connected Unix socket runs as `expected`.
std::expected<void, std::string> check_peer_user(int socket_fd, uid_t expected);

class SingleInstance;

// A later launch: its message was delivered and acknowledged; the caller ends with exit code 0.
struct HandedOver { };

using ClaimOutcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

// Becomes the first instance, or hands `this_launch` to the running one. Errors name the step:
// "single instance: …".
std::expected<ClaimOutcome, std::string> claim_single_instance(
    SingleInstanceOptions const& options, InstanceMessage const& this_launch);

// The first instance's listener.
class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    using Post = std::function<void(std::function<void()>)>;
    using Handler = std::function<void(InstanceMessage message)>;

    // Starts accepting hand-overs. Each accepted message reaches `on_second_instance` through
    // `post`, in the order they arrived. Call once.
    void start(Post post, Handler on_second_instance);

    std::filesystem::path const& socket_path() const;

    struct State;

private:
    friend std::expected<ClaimOutcome, std::string> claim_single_instance(
        SingleInstanceOptions const&, InstanceMessage const&);
    explicit SingleInstance(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}
