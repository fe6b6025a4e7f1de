/*
 * An in-memory Shell: each window is a record that the calls change and a test can inspect. Page
 * traffic goes through a PageTransport, which hands its batches to deliver_batch(), where they are
 * parsed and stored with the window. Queued work waits in one UiQueue, shared with the transport
 * and the notifications, until run() or run_posted() drains it. The mutex guards the emitted
 * events and the requested outcome, which other threads may reach; the window list has no lock and
 * belongs to the UI thread.
 */
#include "platform/shell/shell_fake.h"

#include <algorithm>

#include "common/json/json_reader.h"

namespace zarn::platform::shell {

namespace {

std::string not_found(std::string_view label)
{
    return "window " + std::string(label) + " not found";
}

}

// The messages of all batches end up in one list, while the counter keeps how many batches brought
// them: a batch of three and a batch of one leave four messages and a count of 2.
struct ShellFake::FakeWindow {
    WindowRecord record;
    std::vector<common::json::Value> delivered;
    std::size_t batches = 0;
};

ShellFake::ShellFake(ShellHooks hooks)
    : hooks_(std::move(hooks))
    , queue_(std::make_shared<UiQueue>())
    , notifications_([this](std::function<void()> work) { queue_->post(std::move(work)); })
{
    // Takes the hooks from the member, because the parameter has already been moved from.
    transport_ = std::make_unique<PageTransport>(queue_, hooks_.invoke, hooks_.access_check,
        [this](std::string const& label, std::vector<std::string> const& messages) { deliver_batch(label, messages); });
}

ShellFake::~ShellFake()
{
    // The transport closes the queue first, so nothing queued can reach the windows below.
    transport_.reset();
}

void ShellFake::post(std::function<void()> work)
{
    queue_->post(std::move(work));
}

// The event is recorded only once the transport has accepted it, and the lock is taken after that
// call, so it is not held while the transport works.
std::expected<void, std::string> ShellFake::emit(std::string_view event, common::json::Value const& payload)
{
    auto sent = transport_->emit(event, payload);
    if (sent) {
        std::lock_guard lock(mutex_);
        emitted_.push_back(EmittedEvent { .target = std::nullopt, .event = std::string(event), .payload = payload });
    }
    return sent;
}

std::expected<void, std::string> ShellFake::emit_to(
    std::string_view label, std::string_view event, common::json::Value const& payload)
{
    auto sent = transport_->emit_to(label, event, payload);
    if (sent) {
        std::lock_guard lock(mutex_);
        // The target tells an addressed event from a broadcast, which emit() records without one.
        emitted_.push_back(
            EmittedEvent { .target = std::string(label), .event = std::string(event), .payload = payload });
    }
    return sent;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on
// emitting.
std::vector<ShellFake::EmittedEvent> ShellFake::emitted() const
{
    std::lock_guard lock(mutex_);
    return emitted_;
}

void ShellFake::exit(int code)
{
    std::lock_guard lock(mutex_);
    // The first request wins: exit(3) followed by request_restart() ends with code 3 and no
    // restart. Nothing is interrupted here; run() looks at the outcome after its current pass over
    // the queue.
    if (!requested_outcome_)
        requested_outcome_ = RunOutcome { .exit_code = code, .is_restart_requested = false };
}

void ShellFake::request_restart()
{
    std::lock_guard lock(mutex_);
    if (!requested_outcome_)
        requested_outcome_ = RunOutcome { .exit_code = 0, .is_restart_requested = true };
}

bool ShellFake::is_exit_requested() const
{
    std::lock_guard lock(mutex_);
    return requested_outcome_.has_value();
}

// Calls the hook with Ready, then drains the queue pass by pass until an exit is requested. It
// does not wait for work from other threads: a pass that ran nothing ends the run.
RunOutcome ShellFake::run(RunEventHandler on_run_event)
{
    if (on_run_event)
        on_run_event(RunEvent { .kind = RunEventKind::Ready });
    for (;;) {
        // The queue is drained before the check, so an exit() made during Ready still leaves a
        // pass for the work queued by then.
        std::size_t const ran = run_posted();
        if (is_exit_requested())
            break;
        // Idle with no exit requested: returns -1 without the Exit event and leaves the windows
        // open, so a test gets a result instead of hanging.
        if (ran == 0)
            return RunOutcome { .exit_code = -1 };
    }
    RunOutcome outcome;
    {
        std::lock_guard lock(mutex_);
        outcome = *requested_outcome_;
    }
    if (on_run_event)
        on_run_event(RunEvent { .kind = RunEventKind::Exit, .exit_code = outcome.exit_code });
    // Comes after the Exit hook, which therefore still finds the dialogs and windows in place.
    dialogs_.close_all();
    // The front is read anew each round, since the hook called by destroy() may itself change the
    // list.
    while (!windows_.empty())
        destroy(windows_.front()->record.options.label);
    return outcome;
}

std::size_t ShellFake::run_posted()
{
    return queue_->run_pending();
}

// The windows are held by unique_ptr, so the result stays valid while others are added or removed,
// until this window is destroyed.
ShellFake::FakeWindow* ShellFake::find(std::string_view label)
{
    for (auto& window : windows_)
        if (window->record.options.label == label)
            return window.get();
    return nullptr;
}

ShellFake::FakeWindow const* ShellFake::find(std::string_view label) const
{
    // Casting const away is sound because the other overload changes nothing.
    return const_cast<ShellFake*>(this)->find(label);
}

std::expected<void, std::string> ShellFake::create_window(WindowOptions const& options)
{
    if (options.label.empty())
        return std::unexpected(std::string("a window needs a label"));
    if (find(options.label) != nullptr)
        return std::unexpected("a window labelled " + options.label + " already exists");
    auto window = std::make_unique<FakeWindow>();
    // Focus needs both options: a window created hidden starts unfocused even when takes_focus is
    // set.
    window->record = WindowRecord {
        .options = options,
        .title = options.title,
        .size = options.size,
        .position = options.position,
        .is_visible = options.is_visible,
        .is_minimized = false,
        .is_focused = options.is_visible && options.takes_focus,
    };
    // Listed before the transport learns of the page, so that deliver_batch() can find the window
    // from the page's first batch on.
    windows_.push_back(std::move(window));
    transport_->add_page(options.label);
    return {};
}

bool ShellFake::has_window(std::string_view label) const
{
    return find(label) != nullptr;
}

std::vector<std::string> ShellFake::window_labels() const
{
    std::vector<std::string> labels;
    for (auto const& window : windows_)
        labels.push_back(window->record.options.label);
    return labels;
}

std::expected<void, std::string> ShellFake::show_window(std::string_view label)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->record.is_visible = true;
    return {};
}

std::expected<void, std::string> ShellFake::hide_window(std::string_view label)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->record.is_visible = false;
    // A hidden window loses the focus, and show_window() does not give it back; that takes
    // focus_window().
    window->record.is_focused = false;
    return {};
}

std::expected<void, std::string> ShellFake::close_window(std::string_view label)
{
    return request_close(label);
}

// Puts the question to the window event hook and destroys the window unless the hook prevents it.
// A prevented close is still a success for the caller.
std::expected<void, std::string> ShellFake::request_close(std::string_view label)
{
    if (find(label) == nullptr)
        return std::unexpected(not_found(label));
    auto event = WindowEvent::close_requested();
    if (hooks_.window_events)
        hooks_.window_events(label, event);
    // Looked up again because the hook may have destroyed the window itself; a second destroy()
    // would report Destroyed twice.
    if (!event.is_close_prevented() && find(label) != nullptr)
        destroy(label);
    return {};
}

std::expected<void, std::string> ShellFake::destroy_window(std::string_view label)
{
    if (find(label) == nullptr)
        return std::unexpected(not_found(label));
    destroy(label);
    return {};
}

void ShellFake::destroy(std::string_view label)
{
    // The label may be a view of the record erased below, as it is when run() passes the front
    // window's own label, so a copy is needed for the hook.
    std::string const owned_label(label);
    transport_->remove_page(owned_label);
    std::erase_if(windows_, [&](auto const& window) { return window->record.options.label == owned_label; });
    // Reported after the window has left the list, so the hook can already create a new one with
    // the same label.
    auto event = WindowEvent::destroyed();
    if (hooks_.window_events)
        hooks_.window_events(owned_label, event);
}

std::expected<void, std::string> ShellFake::minimize_window(std::string_view label)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->record.is_minimized = true;
    window->record.is_focused = false;
    return {};
}

std::expected<void, std::string> ShellFake::unminimize_window(std::string_view label)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->record.is_minimized = false;
    return {};
}

std::expected<void, std::string> ShellFake::focus_window(std::string_view label)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    // Cleared on every window first, so that afterwards this one alone has the focus.
    for (auto& other : windows_)
        other->record.is_focused = false;
    window->record.is_focused = true;
    return {};
}

std::expected<void, std::string> ShellFake::set_window_title(std::string_view label, std::string_view title)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->record.title = std::string(title);
    return {};
}

std::expected<void, std::string> ShellFake::set_window_size(std::string_view label, LogicalSize size)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->record.size = size;
    return {};
}

std::expected<void, std::string> ShellFake::set_window_position(std::string_view label, LogicalPosition position)
{
    FakeWindow* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    window->record.position = position;
    return {};
}

std::expected<bool, std::string> ShellFake::is_window_visible(std::string_view label) const
{
    FakeWindow const* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    return window->record.is_visible;
}

std::expected<bool, std::string> ShellFake::is_window_minimized(std::string_view label) const
{
    FakeWindow const* window = find(label);
    if (window == nullptr)
        return std::unexpected(not_found(label));
    return window->record.is_minimized;
}

std::expected<Monitor, std::string> ShellFake::primary_monitor() const
{
    if (!monitor_)
        return std::unexpected(std::string("no monitor is known"));
    return *monitor_;
}

// Reads the stored reply, so one must have arrived. A body that does not parse gives a default
// Value.
common::json::Value ShellFake::Call::body() const
{
    auto value = common::json::parse(reply_->body_json);
    return value ? std::move(*value) : common::json::Value();
}

// The reply callback shares ownership of the call, so a reply that comes after the test has
// dropped its pointer still has a place to go. For an unknown window the call returns already
// answered with 403, and the transport is not asked.
std::shared_ptr<ShellFake::Call const> ShellFake::invoke(
    std::string_view label, std::string command, InvokePayload payload)
{
    auto call = std::make_shared<Call>();
    if (find(label) == nullptr) {
        call->reply_ = InvokeReply { .status = 403, .body_json = "\"the calling page is not known\"" };
        return call;
    }
    transport_->invoke(std::string(label), std::move(command), std::move(payload),
        [call](InvokeReply reply) { call->reply_ = std::move(reply); });
    return call;
}

void ShellFake::deliver_batch(std::string const& label, std::vector<std::string> const& messages)
{
    // A batch for a window that is gone is dropped, but its end is still reported below.
    FakeWindow* window = find(label);
    if (window != nullptr) {
        ++window->batches;
        for (auto const& message : messages) {
            auto value = common::json::parse(message);
            // A message that is not valid JSON is kept as its raw text instead of being lost.
            window->delivered.push_back(value ? std::move(*value) : common::json::Value(message));
        }
    }
    // The page runs the batch later, as a script evaluation would.
    queue_->post([this, label] { transport_->delivery_finished(label); });
}

// An unknown or destroyed window gives an empty list, just like one that has received nothing.
std::vector<common::json::Value> ShellFake::delivered(std::string_view label) const
{
    FakeWindow const* window = find(label);
    return window != nullptr ? window->delivered : std::vector<common::json::Value> {};
}

std::size_t ShellFake::delivery_batches(std::string_view label) const
{
    FakeWindow const* window = find(label);
    return window != nullptr ? window->batches : 0;
}

void ShellFake::drop_files(std::string_view label, std::vector<std::filesystem::path> paths)
{
    FakeWindow* window = find(label);
    // The drop is ignored without an event when the window is missing or was created with
    // accepts_file_drops off.
    if (window == nullptr || !window->record.options.accepts_file_drops)
        return;
    auto event = WindowEvent::files_dropped(std::move(paths));
    if (hooks_.window_events)
        hooks_.window_events(label, event);
}

void ShellFake::reload_page(std::string_view label)
{
    transport_->reset_page(label);
}

// Points into the live record: later calls show through it, and it dangles once the window is
// destroyed.
ShellFake::WindowRecord const* ShellFake::window(std::string_view label) const
{
    FakeWindow const* window = find(label);
    return window != nullptr ? &window->record : nullptr;
}

}
