/*
 * Connects pages with the command handler: it routes their calls, answers the built-in event
 * commands and sends events and channel messages back. invoke() files a call under an id, the
 * handler settles it through a responder, and settle() ends its channels and gives the reply.
 * Outgoing messages enter the page's delivery queue, and pump() hands out a batch when none is in
 * flight. Pages and open calls have no lock here: responders, channel sinks and the emit methods
 * reach them through items posted to the UI queue, and the other methods belong on that queue's
 * thread.
 */
#include "platform/page_transport/page_transport.h"

#include <atomic>
#include <utility>

#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "common/logging/logging.h"
#include "platform/page_transport/page_message.h"

namespace zarn::platform::shell {

namespace {

auto& log = common::logging::logger("zarn_platform::shell");

constexpr std::string_view plugin_prefix = "plugin:";

std::string json_string(std::string_view text)
{
    std::string out;
    common::json::append_string(out, text);
    return out;
}

InvokeReply error_reply(std::string_view text)
{
    return InvokeReply { .status = 400, .body_json = json_string(text) };
}

InvokeReply null_reply()
{
    return InvokeReply { .status = 200, .body_json = "null" };
}

std::string invalid_args(std::string_view command, std::string_view reason)
{
    return "invalid args for command `" + std::string(command) + "`: " + std::string(reason);
}

}

InvokeReply command_not_found_reply(std::string_view command)
{
    return InvokeReply { .status = 404, .body_json = json_string("Command " + std::string(command) + " not found") };
}

InvokeReply command_not_allowed_reply(std::string_view command)
{
    return InvokeReply { .status = 403,
        .body_json = json_string("Command " + std::string(command) + " not allowed by ACL") };
}

// State of one window's current document. A reload keeps the struct and renews its generation and
// alive flag; pages_ holds it by pointer, so a Page* survives growth of the vector.
struct PageTransport::Page {
    std::string label;
    // Changes with every new document; deliveries and channels of an older one are dropped.
    std::uint64_t generation = 0;
    // Cleared when the document goes, so that channels on other threads stop at once.
    std::shared_ptr<std::atomic<bool>> is_alive;
    DeliveryQueue deliveries;
    // Event name -> ids of the page's listeners for it.
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> listeners;
    // Not reset when the document changes, so a listener id from the old document is not given out
    // again while the page stays registered.
    std::uint64_t next_listener_id = 1;
};

// Settles a call from any thread by posting the settlement to the UI thread. A responder that is
// dropped unsettled fails the call, so that the page is never left waiting; that settlement is
// posted too, which lets the transport's own answer win when the invoke handler dropped the call
// of a command it does not know.
class QueuedResponder final : public Responder {
public:
    QueuedResponder(std::shared_ptr<UiQueue> queue, PageTransport* transport, std::uint64_t call_id)
        : queue_(std::move(queue))
        , transport_(transport)
        , call_id_(call_id)
    {
    }

    ~QueuedResponder() override
    {
        // exchange() returns the previous value, so of several threads that settle at once exactly
        // one sees false and posts.
        if (!is_settled_.exchange(true))
            post(error_reply("the command ended without a reply"));
    }

    void resolve(Value reply) override
    {
        if (!is_settled_.exchange(true))
            post(InvokeReply { .status = 200, .body_json = common::json::write(reply) });
    }

    void reject(Value error) override
    {
        if (!is_settled_.exchange(true))
            post(InvokeReply { .status = 400, .body_json = common::json::write(error) });
    }

private:
    // Takes a reply already written as JSON: the writing happens on the settling thread, and the
    // UI thread receives finished text.
    void post(InvokeReply reply)
    {
        // The transport outlives every item its queue runs: its destructor closes the queue.
        queue_->post([transport = transport_, id = call_id_, reply = std::move(reply)]() mutable {
            transport->settle(id, std::move(reply));
        });
    }

    // Shared, so a responder that outlives the transport still has a queue to call. The raw
    // transport pointer is followed solely inside posted items.
    std::shared_ptr<UiQueue> const queue_;
    PageTransport* const transport_;
    std::uint64_t const call_id_;
    std::atomic<bool> is_settled_ = false;
};

PageTransport::PageTransport(std::shared_ptr<UiQueue> queue, InvokeHandler invoke, CommandAccessCheck access_check,
    DeliverBatch deliver, DeliveryLimits limits)
    : queue_(std::move(queue))
    , invoke_(std::move(invoke))
    , access_check_(std::move(access_check))
    , deliver_(std::move(deliver))
    , limits_(limits)
{
}

PageTransport::~PageTransport()
{
    // Closed before anything else is torn down, because queued items hold a raw pointer to this
    // transport. Clearing the flags afterwards makes channel sinks on other threads refuse.
    queue_->close();
    for (auto& page : pages_)
        page->is_alive->store(false);
}

PageTransport::Page* PageTransport::find_page(std::string_view label) const
{
    for (auto const& page : pages_)
        if (page->label == label)
            return page.get();
    return nullptr;
}

bool PageTransport::has_page(std::string_view label) const
{
    return find_page(label) != nullptr;
}

void PageTransport::add_page(std::string const& label)
{
    // Adding a known label counts as a new document in the same window, not as a second page.
    if (find_page(label) != nullptr) {
        reset_page(label);
        return;
    }
    auto page = std::make_unique<Page>();
    page->label = label;
    // The counter is shared by all pages. If "main" had generation 4, is removed and is added
    // again, it gets a higher number, and deliver() drops a message still queued for 4.
    page->generation = next_generation_++;
    page->is_alive = std::make_shared<std::atomic<bool>>(true);
    page->deliveries = DeliveryQueue(limits_);
    pages_.push_back(std::move(page));
}

void PageTransport::end_page(Page& page)
{
    // The flag goes first so that sinks on other threads stop queueing. Messages they have already
    // posted are stopped in deliver(), by the missing page or the changed generation.
    page.is_alive->store(false);
    page.deliveries.clear();
    page.listeners.clear();
    // Calls of the old document are answered now (nobody reads the answer); their responders'
    // later settlements find nothing to settle, and their channels refuse further messages.
    std::vector<OpenCall> gone;
    // The calls are collected first and finished after the loop: a finish callback that led to a
    // change of open_calls_ could otherwise invalidate the iterator.
    for (auto it = open_calls_.begin(); it != open_calls_.end();) {
        if (it->second.label == page.label) {
            gone.push_back(std::move(it->second));
            it = open_calls_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& call : gone)
        call.finish(error_reply("the page is gone"));
}

void PageTransport::remove_page(std::string_view label)
{
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        if ((*it)->label == label) {
            // Must come before the erase, which destroys the page that end_page() works on.
            end_page(**it);
            pages_.erase(it);
            return;
        }
    }
}

void PageTransport::reset_page(std::string_view label)
{
    Page* page = find_page(label);
    if (page == nullptr)
        return;
    end_page(*page);
    page->generation = next_generation_++;
    // A new flag object, not the old one set back to true: sinks of the old document share the old
    // flag and must keep seeing false. A batch in flight stays so, and the new document's messages
    // wait for its delivery_finished().
    page->is_alive = std::make_shared<std::atomic<bool>>(true);
}

std::expected<void, std::string> PageTransport::emit(std::string_view event, common::json::Value const& payload)
{
    if (!is_valid_event_name(event))
        return std::unexpected(invalid_event_name_text());
    // The name is copied and the message written before posting, since the caller's view and
    // payload may be gone when the item runs. Success means that the name was valid, not that a
    // page listens.
    queue_->post(
        [this, event = std::string(event), message = event_message(event, payload)] { broadcast(event, message); });
    return {};
}

std::expected<void, std::string> PageTransport::emit_to(
    std::string_view label, std::string_view event, common::json::Value const& payload)
{
    if (!is_valid_event_name(event))
        return std::unexpected(invalid_event_name_text());
    queue_->post([this, label = std::string(label), event = std::string(event),
                     message = event_message(event, payload)] { send_to(label, event, message); });
    return {};
}

// Reached through the queue from emit(), but directly from a page's own emit command. The sending
// page gets the event too if it listens.
void PageTransport::broadcast(std::string_view event, std::string const& message)
{
    for (auto& page : pages_) {
        // An entry exists only while it has at least one listener id, so its presence is enough. A
        // page with three listeners for the event still gets one message.
        if (page->listeners.contains(event)) {
            page->deliveries.push(message);
            pump(*page);
        }
    }
}

void PageTransport::send_to(std::string_view label, std::string_view event, std::string const& message)
{
    Page* page = find_page(label);
    if (page == nullptr || !page->listeners.contains(event))
        return;
    page->deliveries.push(message);
    pump(*page);
}

void PageTransport::deliver(std::string_view label, std::uint64_t generation, std::string message)
{
    Page* page = find_page(label);
    // The check that counts for channel messages: it runs on the UI thread, where the generation
    // changes, so text from an old document cannot reach the new one.
    if (page == nullptr || page->generation != generation)
        return;
    page->deliveries.push(std::move(message));
    pump(*page);
}

void PageTransport::pump(Page& page)
{
    // Yields nothing while a batch is in flight, so calling this after a push is harmless. Three
    // small messages pushed during an evaluation leave together once delivery_finished() pumps
    // again.
    auto batch = page.deliveries.take_batch();
    if (batch)
        deliver_(page.label, *batch);
}

void PageTransport::delivery_finished(std::string_view label)
{
    Page* page = find_page(label);
    if (page == nullptr)
        return;
    // Needed after each batch passed to deliver_, even if the document was reset meanwhile;
    // without it the page's queue stays blocked.
    page->deliveries.batch_done();
    pump(*page);
}

ChannelSink PageTransport::channel_sink(Page const& page)
{
    // The sink captures copies and no reference to the page, because a command may use it on
    // another thread after the page is gone. The queue's answer to post() becomes the result of
    // the channel's send().
    return [queue = queue_, transport = this, label = page.label, generation = page.generation,
               is_alive = page.is_alive](std::string message) {
        if (!is_alive->load())
            return false;
        return queue->post([transport, label, generation, message = std::move(message)]() mutable {
            transport->deliver(label, generation, std::move(message));
        });
    };
}

void PageTransport::invoke(std::string const& label, std::string command, InvokeBody body, Finish finish)
{
    Page* page = find_page(label);
    if (page == nullptr) {
        // The shells check the caller before they get here; a page that is not (or no longer)
        // known is refused like a foreign one.
        finish(InvokeReply { .status = 403, .body_json = json_string("the calling page is not known") });
        return;
    }
    if (command.starts_with(plugin_prefix)) {
        // Without an access check installed, all plugin commands are refused.
        if (!access_check_ || !access_check_(command, label)) {
            finish(command_not_allowed_reply(command));
            return;
        }
        std::string_view const name = std::string_view(command).substr(plugin_prefix.size());
        if (name.starts_with("event|")) {
            // "plugin:event|listen" has become "event|listen" here, and dropping 6 characters
            // leaves "listen". Event commands are answered on the spot, with no call id or
            // responder; other permitted plugin commands go on to the handler under their full
            // name.
            finish(event_command(*page, name.substr(6), body.payload));
            return;
        }
    }

    std::uint64_t const call_id = next_call_id_++;
    auto channels = std::make_shared<CallChannels>(channel_sink(*page));
    // Filed before the handler runs, since settle() finds the finish callback through this entry.
    // The entry shares the channels, so they can be ended even after the command has let go of
    // them.
    open_calls_.emplace(call_id, OpenCall { .label = label, .finish = std::move(finish), .channels = channels });

    InvokeCall call {
        .command = command,
        .payload = std::move(body.payload),
        .duplicate_members = std::move(body.duplicate_members),
        .window_label = label,
        .responder = std::make_unique<QueuedResponder>(queue_, this, call_id),
        .channels = channels,
    };
    bool const is_known = invoke_ && invoke_(std::move(call));
    // Runs directly, ahead of the settlement that the dropped responder posts; that one then finds
    // no open call and does nothing.
    if (!is_known)
        settle(call_id, command_not_found_reply(command));
}

void PageTransport::settle(std::uint64_t call_id, InvokeReply reply)
{
    auto it = open_calls_.find(call_id);
    // The call was settled before, or its page ended.
    if (it == open_calls_.end())
        return;
    OpenCall call = std::move(it->second);
    // Removed before the callback runs, so a repeated settlement cannot finish the call twice.
    open_calls_.erase(it);
    // From here on a command still running on another thread gets false from send(). The end
    // messages are posted behind the channel messages already queued.
    call.channels->end_all();
    call.finish(std::move(reply));
}

InvokeReply PageTransport::event_command(Page& page, std::string_view name, InvokePayload const& payload)
{
    std::string const command = std::string(name);
    auto const* args = std::get_if<Value>(&payload);
    if (args == nullptr)
        return error_reply(invalid_args(command, "expected a JSON object"));
    auto reader = common::json::ObjectReader::create(*args, "a map");
    if (!reader)
        return error_reply(invalid_args(command, reader.error()));
    // Required ahead of the dispatch on the command, so an unknown event command without a valid
    // event name is answered with 400, not 404.
    auto event = reader->required<std::string>("event");
    if (!event)
        return error_reply(invalid_args(command, event.error()));
    if (!is_valid_event_name(*event))
        return error_reply(invalid_event_name_text());

    if (command == "listen") {
        // Ids count per page across all events: the first listen gets 1 and the next gets 2,
        // whichever events they name.
        std::uint64_t const id = page.next_listener_id++;
        page.listeners[*event].push_back(id);
        return InvokeReply { .status = 200, .body_json = std::to_string(id) };
    }
    if (command == "unlisten") {
        auto id = reader->required<std::uint64_t>("eventId");
        if (!id)
            return error_reply(invalid_args(command, id.error()));
        auto it = page.listeners.find(*event);
        if (it != page.listeners.end()) {
            std::erase(it->second, *id);
            // Dropping the empty entry keeps the rule that broadcast() and send_to() rely on. An
            // unknown id or event changes nothing and still gets the null reply.
            if (it->second.empty())
                page.listeners.erase(it);
        }
        return null_reply();
    }

    Value const* payload_value = reader->find("payload");
    std::string const message = event_message(*event, payload_value != nullptr ? *payload_value : Value());
    if (command == "emit") {
        broadcast(*event, message);
        return null_reply();
    }
    if (command == "emit_to") {
        Value const* target = reader->find("target");
        std::string label;
        // The target is either the label itself, as in "main", or an object with a "label" member.
        if (target != nullptr && target->is_string()) {
            label = target->get<std::string>();
        } else if (target != nullptr && target->is_object()) {
            auto target_reader = common::json::ObjectReader::create(*target, "a map");
            auto target_label = target_reader->required<std::string>("label");
            if (!target_label)
                return error_reply(invalid_args(command, target_label.error()));
            label = *target_label;
        } else {
            return error_reply(invalid_args(command, "`target` must be a window label"));
        }
        // An unknown label or a page that does not listen is no error: send_to() does nothing and
        // the reply is still null.
        send_to(label, *event, message);
        return null_reply();
    }
    ZARN_LOG_DEBUG(log, "unknown event command {}", command);
    // Puts back the prefix that invoke() cut off, so the page reads the command name it sent.
    return command_not_found_reply("plugin:event|" + command);
}

}
