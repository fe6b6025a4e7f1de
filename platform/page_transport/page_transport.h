// The program's side of the page transport (docs/page-transport.md), apart from the wire: both
// shells feed it calls that arrived from a window and give it a way to run a delivery script in a
// window; it does the rest, the same way for both:
//   - the access check of "plugin:" commands ("Command {} not allowed by ACL", 403);
//   - the event module's commands (plugin:event|listen, unlisten, emit, emit_to), answered here;
//   - every other call to the invoke handler, with a responder and the call's channels; a name the
//     handler does not know is answered 404 "Command {} not found";
//   - events to the pages that listen for them, channel messages numbered and ended when the call
//     is settled, all through one ordered delivery queue per page.
//
// Arguments of the event commands (JSON object members):
//   listen    {"event": name}                          -> the listener's id (a number)
//   unlisten  {"event": name, "eventId": id}           -> null
//   emit      {"event": name, "payload": value?}       -> null; to every listening page
//   emit_to   {"target": label or {"label": label}, "event": name, "payload": value?} -> null
//
// Thread rules: emit() and emit_to() from any thread (they go through the UI queue); everything
// else on the UI thread. The transport owns the UI queue's far end: the destructor closes the
// queue, so work that responders or channels post afterwards is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "platform/page_transport/asset.h"
#include "platform/page_transport/delivery_queue.h"
#include "platform/page_transport/invoke.h"
#include "platform/page_transport/page_channel.h"
#include "platform/page_transport/ui_queue.h"

namespace zarn::platform::shell {

// The answer to one call, as the page receives it: the status and the JSON body.
struct InvokeReply {
    int status = 200;
    std::string body_json;

    bool operator==(InvokeReply const&) const = default;
};

// The JSON string body of a refused call: "\"Command {name} not found\"" and the like.
InvokeReply command_not_found_reply(std::string_view command);
InvokeReply command_not_allowed_reply(std::string_view command);

class PageTransport {
public:
    // Hands the messages of one batch to the page of `label`. The transport must call
    // delivery_finished(label) on the UI thread once the page has run them (or failed to).
    using DeliverBatch = std::function<void(std::string const& label, std::vector<std::string> const& messages)>;
    // Completes one call towards the page; called once, on the UI thread.
    using Finish = std::function<void(InvokeReply reply)>;

    PageTransport(std::shared_ptr<UiQueue> queue, InvokeHandler invoke, CommandAccessCheck access_check,
        DeliverBatch deliver, DeliveryLimits limits = {});
    ~PageTransport();

    PageTransport(PageTransport const&) = delete;
    PageTransport& operator=(PageTransport const&) = delete;

    UiQueue& queue() const { return *queue_; }

    // A window with this label now shows a page. Its calls and deliveries are refused until then.
    void add_page(std::string const& label);
    // The window is gone: its listeners and queued messages are dropped, its channels refuse
    // further messages, and the calls it still has open are finished at once with the error
    // "the page is gone" (nobody reads it; the settlements that come later are ignored).
    void remove_page(std::string_view label);
    // The window shows a new document: the old one's listeners, queued messages and channels are
    // gone, as after remove_page(), but the window keeps its label.
    void reset_page(std::string_view label);
    bool has_page(std::string_view label) const;

    // Any thread. Fail only for a bad event name (page_message.h).
    std::expected<void, std::string> emit(std::string_view event, common::json::Value const& payload);
    std::expected<void, std::string> emit_to(
        std::string_view label, std::string_view event, common::json::Value const& payload);

    // One call from the page of `label`, already checked by the transport to come from that page.
    void invoke(std::string const& label, std::string command, InvokeBody body, Finish finish);

    void delivery_finished(std::string_view label);

    // How many calls wait for their settlement.
    std::size_t open_calls() const { return open_calls_.size(); }

private:
    struct Page;
    struct OpenCall {
        std::string label;
        Finish finish;
        std::shared_ptr<CallChannels> channels;
    };

    Page* find_page(std::string_view label) const;
    void end_page(Page& page);
    void pump(Page& page);
    void deliver(std::string_view label, std::uint64_t generation, std::string message);
    void broadcast(std::string_view event, std::string const& message);
    void send_to(std::string_view label, std::string_view event, std::string const& message);
    void settle(std::uint64_t call_id, InvokeReply reply);
    InvokeReply event_command(Page& page, std::string_view name, InvokePayload const& payload);
    ChannelSink channel_sink(Page const& page);

    friend class QueuedResponder;

    std::shared_ptr<UiQueue> queue_;
    InvokeHandler invoke_;
    CommandAccessCheck access_check_;
    DeliverBatch deliver_;
    DeliveryLimits limits_;
    // In the order the pages were added.
    std::vector<std::unique_ptr<Page>> pages_;
    std::map<std::uint64_t, OpenCall> open_calls_;
    std::uint64_t next_call_id_ = 1;
    std::uint64_t next_generation_ = 1;
};

}
