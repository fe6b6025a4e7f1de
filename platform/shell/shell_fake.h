// An in-memory shell for tests of code that uses the Shell: no display, no web engine. It keeps a
// record of the windows, the events emitted and every message a page would have received, lets a
// test call a command as if a window's page had sent it, and runs posted work only when the test
// drains the queue (run_posted()), so a test decides when "later" happens.
//
// The page transport behind it is the one the GTK shell uses (page_transport.h): access checks,
// the event module's commands, listener filtering, channel numbering and delivery batching behave
// the same. What the fake leaves out is the wire: there is no origin to check, since a call
// always names its window.
//
// Thread rules: as for Shell; the test's thread is the UI thread. post(), emit(), emit_to() and
// exit() may be called from other threads, and the work they queue runs when the test calls
// run_posted(). The inspection methods below are UI-thread only, except emitted().
//
// The program never constructs it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "common/json/json_value.h"
#include "platform/dialogs/dialogs_fake.h"
#include "platform/notifications/notifications_fake.h"
#include "platform/page_transport/page_transport.h"
#include "platform/shell/shell.h"

namespace zarn::platform::shell {

class ShellFake final : public Shell {
public:
    explicit ShellFake(ShellHooks hooks);
    ~ShellFake() override;

    // ---- Shell ----
    void post(std::function<void()> work) override;
    std::expected<void, std::string> emit(std::string_view event, common::json::Value const& payload) override;
    std::expected<void, std::string> emit_to(
        std::string_view label, std::string_view event, common::json::Value const& payload) override;
    void exit(int code) override;
    void request_restart() override;
    // Delivers Ready, then runs posted work until exit() was called (then Exit, the windows go and
    // the requested outcome is returned) or until no work is left, which a real loop would wait
    // out forever: then it returns exit code -1 without an Exit event.
    RunOutcome run(RunEventHandler on_run_event) override;

    std::expected<void, std::string> create_window(WindowOptions const& options) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> hide_window(std::string_view label) override;
    std::expected<void, std::string> close_window(std::string_view label) override;
    std::expected<void, std::string> destroy_window(std::string_view label) override;
    std::expected<void, std::string> minimize_window(std::string_view label) override;
    std::expected<void, std::string> unminimize_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> set_window_title(std::string_view label, std::string_view title) override;
    std::expected<void, std::string> set_window_size(std::string_view label, LogicalSize size) override;
    std::expected<void, std::string> set_window_position(std::string_view label, LogicalPosition position) override;
    std::expected<bool, std::string> is_window_visible(std::string_view label) const override;
    std::expected<bool, std::string> is_window_minimized(std::string_view label) const override;
    std::expected<Monitor, std::string> primary_monitor() const override;

    // Dialogs stay open until the test answers them (dialogs_fake.h); notifications are recorded
    // and answered through the queue (notifications_fake.h).
    dialogs::DialogsFake& dialogs() override { return dialogs_; }
    notifications::NotificationsFake& notifications() override { return notifications_; }

    // ---- Test side ----

    // Runs the queued work (including work it queues) until none is left; returns how much ran.
    std::size_t run_posted();

    struct WindowRecord {
        WindowOptions options;
        std::string title;
        LogicalSize size;
        std::optional<LogicalPosition> position;
        bool is_visible = false;
        bool is_minimized = false;
        bool is_focused = false;
    };
    // nullptr when there is no such window.
    WindowRecord const* window(std::string_view label) const;

    // One call as a page sends it; settled once the responder's settlement has run on the queue.
    class Call {
    public:
        bool is_settled() const { return reply_.has_value(); }
        // The status and JSON body the page would receive; only once settled.
        InvokeReply const& reply() const { return *reply_; }
        // The body read back as a value.
        common::json::Value body() const;

    private:
        friend class ShellFake;
        std::optional<InvokeReply> reply_;
    };

    // Sends the call as the page of window `label`; a window that does not exist is refused with
    // 403, as the GTK shell refuses a page that is not one of its own.
    std::shared_ptr<Call const> invoke(std::string_view label, std::string command, InvokePayload payload);

    // Every message the window's pages received so far (events, channel messages, channel ends),
    // in order; it survives reload_page() and is forgotten with the window.
    std::vector<common::json::Value> delivered(std::string_view label) const;
    // How many delivery batches (script evaluations, in the GTK shell) carried them.
    std::size_t delivery_batches(std::string_view label) const;

    struct EmittedEvent {
        // Absent for emit(), the window label for emit_to().
        std::optional<std::string> target;
        std::string event;
        common::json::Value payload;
    };
    // Events emitted through the Shell interface (not those the pages emit), in order. Any thread.
    std::vector<EmittedEvent> emitted() const;

    // What the user does: close a window (the handler decides), drop files on it, or load a new
    // document in it (its listeners and channels are gone).
    std::expected<void, std::string> request_close(std::string_view label);
    void drop_files(std::string_view label, std::vector<std::filesystem::path> paths);
    void reload_page(std::string_view label);

    // The monitor primary_monitor() reports; none: "no monitor is known".
    void set_primary_monitor(std::optional<Monitor> monitor) { monitor_ = monitor; }

    bool is_exit_requested() const;

private:
    struct FakeWindow;

    FakeWindow* find(std::string_view label);
    FakeWindow const* find(std::string_view label) const;
    void destroy(std::string_view label);
    void deliver_batch(std::string const& label, std::vector<std::string> const& messages);

    ShellHooks hooks_;
    std::shared_ptr<UiQueue> queue_;
    std::unique_ptr<PageTransport> transport_;
    std::vector<std::unique_ptr<FakeWindow>> windows_;
    std::optional<Monitor> monitor_ = Monitor { .origin = {}, .size = { 1920, 1080 }, .scale_factor = 1.0 };

    dialogs::DialogsFake dialogs_;
    notifications::NotificationsFake notifications_;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<EmittedEvent> emitted_;
    std::optional<RunOutcome> requested_outcome_;
};

}
