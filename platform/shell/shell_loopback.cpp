/*
 * Implements the shell without a screen: a window is a record in memory, and its page talks to the
 * shell through a loopback server. Each window gets a random key, which page_url() puts into the
 * page's address; page loads, calls and event sockets are matched to their window by that key.
 * Calls go on to the page transport, and its event batches come back through deliver_batch() to
 * the window's socket. Work from other threads is queued and wakes the loop in run() or
 * run_until(), which drains the queue on the UI thread. Exit is queued work too, so run() returns
 * only after the windows are gone.
 */
#include "platform/shell/shell_loopback.h"

#include <cassert>

#include "common/crypto/random.h"
#include "common/json/json_writer.h"
#include "common/logging/logging.h"
#include "platform/shell/shell_loopback_impl.h"

namespace zarn::platform::shell {

namespace {

auto& log = common::logging::logger("zarn_platform::shell");

// Size of the random value behind both the window keys and the asset secret.
constexpr std::size_t key_bytes = 32;
// page_url() writes the key under this name; whatever takes the key out of a request has to look
// for the same one.
constexpr std::string_view key_query_name = "zarnTestKey";

std::string not_found(std::string_view label)
{
    return "window " + std::string(label) + " not found";
}

std::string json_string(std::string_view text)
{
    std::string out;
    common::json::append_string(out, text);
    return out;
}

// Compares in time that depends only on the length, so that the answers to guessed keys tell
// nothing about how close a guess came.
bool keys_equal(std::string_view a, std::string_view b)
{
    // Leaving early on the length gives nothing away about a key's content, since create_window()
    // makes the keys with one fixed size.
    if (a.size() != b.size())
        return false;
    // Collects differing bits over the full length: equal bytes add 0, while 0x61 against 0x63
    // adds 0x02, which later equal bytes cannot clear.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Both refusals of answer_page() use this same answer; only the log tells which check failed.
AssetResponse forbidden()
{
    return AssetResponse { .status = 403, .headers = { { "Content-Type", "text/plain" } }, .body = "forbidden" };
}

}

// ---- Impl ----

ShellLoopback::Impl::Impl(ShellLoopbackOptions options_in)
    : options(std::move(options_in))
    , ui_thread(std::this_thread::get_id())
{
    // Called by the queue to wake the loop. The flag is needed besides the notification, because a
    // notification sent while nobody waits is lost; the flag makes the next wait return at once.
    queue = std::make_shared<UiQueue>([this] {
        {
            std::lock_guard lock(wake_mutex);
            is_woken = true;
        }
        wake_cv.notify_one();
    });
    transport = std::make_unique<PageTransport>(
        queue, options.hooks.invoke, options.hooks.access_check,
        [this](std::string const& label, std::vector<std::string> const& messages) { deliver_batch(label, messages); },
        options.delivery_limits);
    // Dialogs and notifications get this to put their work on the UI queue. It captures the Impl,
    // so neither may use it after the Impl has gone.
    auto post = [this](std::function<void()> work) { queue->post(std::move(work)); };
    dialogs = std::make_unique<dialogs::DialogsLoopback>(options.test_hooks.user, post);
    notifications = std::make_unique<notifications::NotificationsFake>(post);
}

// Labels are unique because create_window() refuses a second one. The pointer stays good while
// other windows come and go, since the list holds the windows by unique_ptr; it ends with
// destroy() of this window.
LoopbackWindow* ShellLoopback::Impl::find(std::string_view label) const
{
    for (auto const& window : windows)
        if (window->options.label == label)
            return window.get();
    return nullptr;
}

LoopbackWindow* ShellLoopback::Impl::find_by_key(std::string_view key) const
{
    LoopbackWindow* found = nullptr;
    // Every key is compared, so that the time taken does not tell which window matched.
    for (auto const& window : windows)
        if (keys_equal(window->key, key))
            found = window.get();
    return found;
}

// Ids come from a counter that only goes up, so an id, unlike a label, does not pass on to a later
// window.
LoopbackWindow* ShellLoopback::Impl::find_by_id(std::uint64_t id) const
{
    for (auto const& window : windows)
        if (window->id == id)
            return window.get();
    return nullptr;
}

// Blocks until the queue has woken the loop or the deadline has passed; the caller is not told
// which. The predicate takes care of spurious wakeups and of a wake that came before the wait.
void ShellLoopback::Impl::wait_for_work(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::unique_lock lock(wake_mutex);
    if (deadline)
        wake_cv.wait_until(lock, *deadline, [this] { return is_woken; });
    else
        wake_cv.wait(lock, [this] { return is_woken; });
    // Cleared under the lock and before the caller drains the queue. Work posted during the drain
    // sets the flag again, so the next wait does not sleep over it.
    is_woken = false;
}

// Runs on the UI thread as queued work. The exit event goes out while the windows still exist,
// then dialogs are closed, and has_exited comes last because run() stops on it.
void ShellLoopback::Impl::begin_exit(int code, bool is_restart)
{
    // The handler and the window hooks run inside this method; a nested call must not start the
    // sequence again or change the exit code.
    if (is_exiting)
        return;
    is_exiting = true;
    exit_code = code;
    is_restart_requested = is_restart;
    if (on_run_event)
        on_run_event(RunEvent { .kind = RunEventKind::Exit, .exit_code = code });
    dialogs->close_all();
    // The last window goes first. The list is read afresh each round, because a window hook called
    // by destroy() may itself change it.
    while (!windows.empty())
        destroy(windows.back()->options.label);
    has_exited = true;
}

void ShellLoopback::Impl::destroy(std::string_view label)
{
    // The label may be a view into the window's own options, as in begin_exit(), and would dangle
    // once the entry is erased.
    std::string const owned_label(label);
    LoopbackWindow* window = find(owned_label);
    if (window == nullptr)
        return;
    if (window->socket)
        window->socket->close();
    transport->remove_page(owned_label);
    std::erase_if(windows, [&](auto const& entry) { return entry->options.label == owned_label; });
    // The hook comes last, when the label is already free: a lookup from inside it no longer finds
    // the window, and it may create a new one under the same label.
    if (options.hooks.window_events && !is_shutting_down) {
        auto event = WindowEvent::destroyed();
        options.hooks.window_events(owned_label, event);
    }
}

// Sends one batch to the window's page. Each path ends in a queued report, since the transport
// holds back the page's next batch until the current one is reported finished.
void ShellLoopback::Impl::deliver_batch(std::string const& label, std::vector<std::string> const& messages)
{
    LoopbackWindow* window = find(label);
    if (window == nullptr) {
        // Queued rather than called directly, because the transport is still inside its own call
        // to this method.
        queue->post([this, label] { transport->delivery_finished(label); });
        return;
    }
    // The id tells two windows of one label apart. If "main" with id 3 closes and comes back as id
    // 4, a late report for 3 finds no window and does not end a batch of 4.
    auto finished = [this, label, id = window->id] {
        // The transport counts one batch in flight per page; a report about a window that has gone
        // since (and perhaps come back under its label) is not about the current page's batch.
        if (find_by_id(id) != nullptr)
            transport->delivery_finished(label);
    };
    if (!window->socket) {
        // Nobody listens on this page's socket: the messages are lost, as for a page that is gone.
        queue->post(std::move(finished));
        return;
    }
    // The socket's callback only posts, so the transport is touched on the UI thread whatever
    // thread the socket reports from. It holds its own share of the queue.
    window->socket->send(
        messages, [queue = queue, finished = std::move(finished)]() mutable { queue->post(std::move(finished)); });
}

// Decides what a page request gets. The document itself is asked for with the window's key; the
// files it then loads carry no key and rely on the asset cookie, which the caller has already
// examined.
PageAnswer ShellLoopback::Impl::answer_page(
    std::optional<std::string> const& key, bool has_asset_cookie, std::string const& asset_path)
{
    PageAnswer answer;
    // A key that is present decides alone: a wrong one is refused even if the request also has the
    // cookie.
    if (key) {
        LoopbackWindow* window = find_by_key(*key);
        if (window == nullptr) {
            ZARN_LOG_WARN(log, "refused a page request: the key is not a window's");
            answer.response = forbidden();
            return answer;
        }
        // A new document in the window: what the old one registered is gone with it.
        transport->reset_page(window->options.label);
        // Asks the caller to set the cookie, without which the page's own scripts and styles would
        // be refused.
        answer.sets_asset_cookie = true;
    } else if (!has_asset_cookie) {
        ZARN_LOG_WARN(log, "refused a page request: neither a window key nor the asset cookie");
        answer.response = forbidden();
        return answer;
    }
    // Without an asset hook an admitted request gets 404 and an empty body.
    answer.response = options.hooks.assets ? options.hooks.assets(asset_path)
                                           : AssetResponse { .status = 404, .headers = {}, .body = {} };
    return answer;
}

// The key is checked before the payload, so an unknown caller gets 403 even if its body was
// unreadable too. The two refusals call finish at once; otherwise it is handed to the transport,
// which answers when the command settles.
void ShellLoopback::Impl::start_call(std::string const& key, std::string command,
    std::expected<InvokeBody, std::string> payload, PageTransport::Finish finish)
{
    LoopbackWindow* window = find_by_key(key);
    if (window == nullptr) {
        ZARN_LOG_WARN(log, "refused a call: the key is not a window's");
        finish(InvokeReply { .status = 403, .body_json = json_string("the request does not carry a window's key") });
        return;
    }
    if (!payload) {
        finish(InvokeReply { .status = 400, .body_json = json_string(payload.error()) });
        return;
    }
    transport->invoke(window->options.label, std::move(command), std::move(*payload), std::move(finish));
}

// The newest socket of a window wins, as after a page reload. The returned id is what
// detach_socket() expects later; an unknown key gives nullopt and the socket is not kept.
std::optional<std::uint64_t> ShellLoopback::Impl::attach_socket(
    std::string const& key, std::shared_ptr<EventsSocket> socket)
{
    LoopbackWindow* window = find_by_key(key);
    if (window == nullptr)
        return std::nullopt;
    if (window->socket)
        window->socket->close();
    window->socket = std::move(socket);
    return window->id;
}

// The socket is compared as well as the window. If B has replaced A, the late end of A finds B
// attached and leaves it there. The pointer is only compared, not followed.
void ShellLoopback::Impl::detach_socket(std::uint64_t window_id, EventsSocket const* socket)
{
    LoopbackWindow* window = find_by_id(window_id);
    if (window != nullptr && window->socket.get() == socket)
        window->socket.reset();
}

// ---- ShellLoopback ----

std::expected<std::unique_ptr<ShellLoopback>, std::string> ShellLoopback::create(ShellLoopbackOptions options)
{
    // Copied out first, because the next line moves the options into the Impl.
    auto limits = options.limits;
    auto impl = std::make_unique<Impl>(std::move(options));
    auto secret = common::crypto::random_hex_id(key_bytes);
    if (!secret)
        return std::unexpected("test shell: asset secret: " + secret.error());
    // Set before the server starts, as requests may arrive from then on.
    impl->asset_secret = std::move(*secret);
    // The server gets a reference to the Impl. The Impl lives on the heap, so its address stays
    // the same when ownership passes to the shell below.
    auto server = LoopbackServer::start(*impl, limits);
    if (!server)
        return std::unexpected("test shell: " + server.error());
    impl->server = std::move(*server);
    ZARN_LOG_INFO(log, "test shell listening on {}", impl->server->origin());
    return std::unique_ptr<ShellLoopback>(new ShellLoopback(std::move(impl)));
}

ShellLoopback::ShellLoopback(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

ShellLoopback::~ShellLoopback()
{
    // The network thread first, so that nothing reaches the UI side while it is taken apart; then
    // the transport, which closes the queue (requests still waiting there are dropped with it);
    // the windows, and last the server, whose I/O objects the connections' sockets belong to.
    impl_->server->stop();
    // Set before the parts are taken down, so that a destroy() reached during teardown calls no
    // window hook.
    impl_->is_shutting_down = true;
    impl_->transport.reset();
    impl_->windows.clear();
    impl_->server.reset();
}

// The work runs when the loop next drains the queue, not inside this call.
void ShellLoopback::post(std::function<void()> work)
{
    impl_->queue->post(std::move(work));
}

std::expected<void, std::string> ShellLoopback::emit(std::string_view event, common::json::Value const& payload)
{
    return impl_->transport->emit(event, payload);
}

std::expected<void, std::string> ShellLoopback::emit_to(
    std::string_view label, std::string_view event, common::json::Value const& payload)
{
    return impl_->transport->emit_to(label, event, payload);
}

// The first of exit() and request_restart() wins: after exit(3), a later request_restart() is
// ignored and run() returns 3 without a restart. The atomic exchange settles this between threads,
// and the teardown itself is left to the UI thread.
void ShellLoopback::exit(int code)
{
    if (impl_->is_exit_requested.exchange(true))
        return;
    Impl* impl = impl_.get();
    impl_->queue->post([impl, code] { impl->begin_exit(code, false); });
}

// Shares the flag with exit(). A restart is reported with exit code 0 and told apart by
// is_restart_requested alone.
void ShellLoopback::request_restart()
{
    if (impl_->is_exit_requested.exchange(true))
        return;
    Impl* impl = impl_.get();
    impl_->queue->post([impl] { impl->begin_exit(0, true); });
}

RunOutcome ShellLoopback::run(RunEventHandler on_run_event)
{
    assert(std::this_thread::get_id() == impl_->ui_thread && "run() belongs to the thread that created the shell");
    impl_->on_run_event = std::move(on_run_event);
    // Ready goes ahead of anything queued before the loop started, an early exit() included.
    if (impl_->on_run_event && !impl_->is_exiting)
        impl_->on_run_event(RunEvent { .kind = RunEventKind::Ready });
    // begin_exit() sets has_exited from within run_pending(). If the exit already happened during
    // an earlier run_until(), the loop is skipped, Ready is not sent and the stored outcome is
    // returned.
    while (!impl_->has_exited) {
        impl_->wait_for_work(std::nullopt);
        impl_->queue->run_pending();
    }
    return RunOutcome { .exit_code = impl_->exit_code, .is_restart_requested = impl_->is_restart_requested };
}

bool ShellLoopback::run_until(std::function<bool()> const& is_done, std::chrono::milliseconds timeout)
{
    assert(std::this_thread::get_id() == impl_->ui_thread && "run_until() belongs to the UI thread");
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // Drained and checked once before any waiting, so a condition that already holds is seen even
    // with a timeout of zero.
    impl_->queue->run_pending();
    bool held = is_done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        // A short wait even without work, for conditions that other threads change directly.
        impl_->wait_for_work(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
        impl_->queue->run_pending();
        held = is_done();
    }
    return held;
}

// Adds the record and registers its page; no page is loaded here. That happens when a client opens
// the address from page_url().
std::expected<void, std::string> ShellLoopback::create_window(WindowOptions const& options)
{
    assert(std::this_thread::get_id() == impl_->ui_thread && "windows belong to the UI thread");
    if (options.label.empty())
        return std::unexpected(std::string("a window needs a label"));
    if (impl_->find(options.label) != nullptr)
        return std::unexpected("a window labelled " + options.label + " already exists");
    // Made before the window exists, so a failure leaves neither a window nor a page behind.
    auto key = common::crypto::random_hex_id(key_bytes);
    if (!key)
        return std::unexpected("test shell: window key: " + key.error());
    auto window = std::make_unique<LoopbackWindow>();
    window->id = impl_->next_window_id++;
    window->options = options;
    window->key = std::move(*key);
    // Title, size, position and visibility are kept apart from the options: the setters change
    // these copies, while the options keep what the window was created with.
    window->title = options.title;
    window->size = options.size;
    window->position = options.position;
    window->is_visible = options.is_visible;
    // The window is listed before the transport learns of its page, so deliver_batch() can find
    // it. destroy() goes the opposite way.
    impl_->windows.push_back(std::move(window));
    impl_->transport->add_page(options.label);
    return {};
}

bool ShellLoopback::has_window(std::string_view label) const
{
    return impl_->find(label) != nullptr;
}

// Labels come in order of creation; closing a window does not reorder the rest.
std::vector<std::string> ShellLoopback::window_labels() const
{
    std::vector<std::string> labels;
    for (auto const& window : impl_->windows)
        labels.push_back(window->options.label);
    return labels;
}

// Like the other setters here, this changes only the record that the queries read, and its one
// failure is an unknown label.
std::expected<void, std::string> ShellLoopback::show_window(std::string_view label)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->is_visible = true;
    return {};
}

std::expected<void, std::string> ShellLoopback::hide_window(std::string_view label)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->is_visible = false;
    return {};
}

// Asks the window hook first. If the hook prevents the close, the window stays and the call still
// succeeds, so success does not mean that the window has gone. Without a hook it is closed.
std::expected<void, std::string> ShellLoopback::close_window(std::string_view label)
{
    if (impl_->find(label) == nullptr)
        return std::unexpected(not_found(label));
    // The hook may destroy the window and, with it, the text that the caller's view points to. A
    // window already gone by then is no problem for destroy(), which ignores unknown labels.
    std::string const owned_label(label);
    auto event = WindowEvent::close_requested();
    if (impl_->options.hooks.window_events)
        impl_->options.hooks.window_events(owned_label, event);
    if (!event.is_close_prevented())
        impl_->destroy(owned_label);
    return {};
}

// Skips the close request, so the hook cannot prevent it; it only hears that the window was
// destroyed.
std::expected<void, std::string> ShellLoopback::destroy_window(std::string_view label)
{
    if (impl_->find(label) == nullptr)
        return std::unexpected(not_found(label));
    impl_->destroy(label);
    return {};
}

// Independent of visibility: a minimized window still reports itself as visible unless it was
// hidden.
std::expected<void, std::string> ShellLoopback::minimize_window(std::string_view label)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->is_minimized = true;
    return {};
}

std::expected<void, std::string> ShellLoopback::unminimize_window(std::string_view label)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->is_minimized = false;
    return {};
}

// Checks only that the window exists; no focus is recorded, and is_visible and is_minimized stay
// as they are.
std::expected<void, std::string> ShellLoopback::focus_window(std::string_view label)
{
    if (impl_->find(label) == nullptr)
        return std::unexpected(not_found(label));
    return {};
}

std::expected<void, std::string> ShellLoopback::set_window_title(std::string_view label, std::string_view title)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->title = std::string(title);
    return {};
}

std::expected<void, std::string> ShellLoopback::set_window_size(std::string_view label, LogicalSize size)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->size = size;
    return {};
}

std::expected<void, std::string> ShellLoopback::set_window_position(std::string_view label, LogicalPosition position)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->position = position;
    return {};
}

std::expected<bool, std::string> ShellLoopback::is_window_visible(std::string_view label) const
{
    LoopbackWindow const* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    return window->is_visible;
}

std::expected<bool, std::string> ShellLoopback::is_window_minimized(std::string_view label) const
{
    LoopbackWindow const* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    return window->is_minimized;
}

// There is no pointer to drag with, so the calls are counted: after two of them window_state()
// reports a drag_count of 2.
std::expected<void, std::string> ShellLoopback::start_window_drag(std::string_view label)
{
    LoopbackWindow* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    ++window->drag_count;
    return {};
}

// Returns a copy taken now; later changes to the window do not show in it.
std::expected<LoopbackWindowState, std::string> ShellLoopback::window_state(std::string_view label) const
{
    LoopbackWindow const* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    return LoopbackWindowState { .size = window->size,
        .is_visible = window->is_visible,
        .is_minimized = window->is_minimized,
        .drag_count = window->drag_count };
}

// The monitor is whatever the options supplied; without one this is an error, not a default size.
std::expected<Monitor, std::string> ShellLoopback::primary_monitor() const
{
    if (!impl_->options.primary_monitor)
        return std::unexpected(std::string("no monitor is known"));
    return *impl_->options.primary_monitor;
}

dialogs::Dialogs& ShellLoopback::dialogs()
{
    return *impl_->dialogs;
}

notifications::NotificationsFake& ShellLoopback::notifications()
{
    return *impl_->notifications;
}

std::string const& ShellLoopback::origin() const
{
    return impl_->server->origin();
}

std::uint16_t ShellLoopback::port() const
{
    return impl_->server->port();
}

// Builds the address that opens the window's page. With key K, "index.html?tab=2#top" becomes
// "/index.html?tab=2&zarnTestKey=K#top" after the origin, and an empty page becomes
// "/?zarnTestKey=K".
std::expected<std::string, std::string> ShellLoopback::page_url(std::string_view label) const
{
    LoopbackWindow const* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    std::string page = window->options.page;
    std::string fragment;
    // The fragment is cut off first and put back last. A key appended after '#' would belong to
    // the fragment, which is not sent to the server.
    if (auto at = page.find('#'); at != std::string::npos) {
        fragment = page.substr(at);
        page.erase(at);
    }
    if (!page.starts_with('/'))
        page.insert(0, "/");
    char const separator = page.find('?') == std::string::npos ? '?' : '&';
    return origin() + page + separator + std::string(key_query_name) + "=" + window->key + fragment;
}

// The key that start_call() and attach_socket() expect, for callers that talk to the server
// without loading the page.
std::expected<std::string, std::string> ShellLoopback::window_key(std::string_view label) const
{
    LoopbackWindow const* window = impl_->find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    return window->key;
}

// An unknown label or a window that does not accept drops is ignored without an error. The hook
// runs inside this call, not through the queue.
void ShellLoopback::drop_files(std::string_view label, std::vector<std::filesystem::path> paths)
{
    LoopbackWindow const* window = impl_->find(label);
    if (window == nullptr || !window->options.accepts_file_drops)
        return;
    auto event = WindowEvent::files_dropped(std::move(paths));
    if (impl_->options.hooks.window_events)
        impl_->options.hooks.window_events(label, event);
}

void ShellLoopback::hand_over_second_instance(InstanceMessage message)
{
    Impl* impl = impl_.get();
    // The hook is looked up when the work runs, on the UI thread. The lambda is mutable so that
    // the message can be moved on to it.
    impl_->queue->post([impl, message = std::move(message)]() mutable {
        if (impl->options.test_hooks.second_instance)
            impl->options.test_hooks.second_instance(std::move(message));
    });
}

// Worth waiting for before emitting: deliver_batch() drops the messages of a window that has no
// socket.
bool ShellLoopback::has_events_socket(std::string_view label) const
{
    LoopbackWindow const* window = impl_->find(label);
    return window != nullptr && window->socket != nullptr;
}

}
