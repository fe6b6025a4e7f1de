// Inside the test shell (shell_loopback.h): the state the UI thread keeps, and the network side
// (shell_loopback_server.cpp) that hands every request to it. Only the shell's own files include
// this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/page_transport/page_transport.h"
#include "platform/page_transport/ui_queue.h"
#include "platform/shell/shell_loopback.h"

namespace zarn::platform::shell {

// The events websocket of one page, as the UI thread sees it. Both methods may be called from any
// thread; the work happens on the network thread.
class EventsSocket {
public:
    virtual ~EventsSocket() = default;
    // Sends the messages as text frames, in order, then calls `after` on the network thread. When
    // the socket is (or becomes) closed, the messages are dropped and `after` is still called.
    virtual void send(std::vector<std::string> messages, std::function<void()> after) = 0;
    // Sends what is queued, then closes the websocket.
    virtual void close() = 0;
};

// The network side: the listening socket, the connections and the thread that runs them.
class LoopbackServer {
public:
    // Listens on 127.0.0.1 with a port the system picks and starts the network thread.
    static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(
        ShellLoopback::Impl& shell, LoopbackLimits limits);
    // Stops (if not done yet); the connections' sockets go with the server.
    ~LoopbackServer();

    std::uint16_t port() const;
    std::string const& origin() const;

    // Stops the network thread and joins it; nothing runs on the network side afterwards. Open
    // connections stay as they are until the server is destroyed. Idempotent.
    void stop();

    struct State;

private:
    explicit LoopbackServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct LoopbackWindow {
    // Unique for the life of the shell, so that a late report about a window that is gone cannot
    // reach a new window with the same label.
    std::uint64_t id = 0;
    WindowOptions options;
    std::string key;
    std::string title;
    LogicalSize size;
    std::optional<LogicalPosition> position;
    bool is_visible = true;
    bool is_minimized = false;
    int drag_count = 0;
    std::shared_ptr<EventsSocket> socket;
};

// What the UI thread answers to a page request.
struct PageAnswer {
    AssetResponse response;
    // The request carried a window's key: the answer sets the asset cookie.
    bool sets_asset_cookie = false;
};

struct ShellLoopback::Impl {
    explicit Impl(ShellLoopbackOptions options);

    ShellLoopbackOptions options;
    std::thread::id ui_thread;
    // The value of the asset cookie; fixed once the shell is made, so the network thread reads it
    // without a lock.
    std::string asset_secret;

    std::mutex wake_mutex;
    std::condition_variable wake_cv;
    // Guarded by wake_mutex.
    bool is_woken = false;

    std::shared_ptr<UiQueue> queue;
    std::unique_ptr<PageTransport> transport;
    std::unique_ptr<LoopbackServer> server;

    // UI thread from here on.
    std::vector<std::unique_ptr<LoopbackWindow>> windows;
    std::uint64_t next_window_id = 1;
    RunEventHandler on_run_event;
    std::atomic<bool> is_exit_requested = false;
    bool is_exiting = false;
    bool has_exited = false;
    // Set by the destructor: windows go without Destroyed events.
    bool is_shutting_down = false;
    int exit_code = 0;
    bool is_restart_requested = false;
    std::unique_ptr<dialogs::DialogsLoopback> dialogs;
    std::unique_ptr<notifications::NotificationsFake> notifications;

    LoopbackWindow* find(std::string_view label) const;
    LoopbackWindow* find_by_key(std::string_view key) const;
    LoopbackWindow* find_by_id(std::uint64_t id) const;

    // Waits until work was posted or `deadline` has passed.
    void wait_for_work(std::optional<std::chrono::steady_clock::time_point> deadline);
    void begin_exit(int code, bool is_restart);
    void destroy(std::string_view label);
    void deliver_batch(std::string const& label, std::vector<std::string> const& messages);

    // The network side's requests, on the UI thread. `key`: the zarnTestKey of the request's
    // query, if any; `asset_path`: the path and query without the key.
    PageAnswer answer_page(std::optional<std::string> const& key, bool has_asset_cookie, std::string const& asset_path);
    // A call from the page holding `key`; `payload` is the error text when the body did not read.
    void start_call(std::string const& key, std::string command, std::expected<InvokeBody, std::string> payload,
        PageTransport::Finish finish);
    // Makes `socket` the events websocket of the window holding `key` (closing the one it had);
    // the window's id, or none when no window holds the key.
    std::optional<std::uint64_t> attach_socket(std::string const& key, std::shared_ptr<EventsSocket> socket);
    // The socket ended: the window (if still there and still using it) has none now.
    void detach_socket(std::uint64_t window_id, EventsSocket const* socket);
};

}
