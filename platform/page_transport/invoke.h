// One command call from a page, as every shell transport (the WebKitGTK one of the program, the
// loopback one of the test shell) hands it to the command dispatcher.
//
// The transport fills `window_label` from the web view that sent the request, never from anything
// the page says. A call is settled exactly once through its responder: a JSON reply, or an error
// value (a JSON string holding the command's error text). Responders may be moved to and settled
// from any thread; the transport delivers the outcome to the page on its own thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"

namespace zarn::platform::shell {

using zarn::common::json::Value;

// What the page sent as the call's arguments: normally one JSON object of named arguments; raw
// bytes when the page posted a binary body instead.
using InvokePayload = std::variant<Value, std::vector<std::uint8_t>>;

// A call's arguments as read from its body. A member named twice keeps its last value, as for
// every other JSON the page sends; the repeats are listed so that the arguments whose records
// refuse them can (command_args.h in the desktop library).
struct InvokeBody {
    InvokeBody(InvokePayload payload_ = Value::object(), std::vector<common::json::DuplicateMember> duplicates = {})
        : payload(std::move(payload_))
        , duplicate_members(std::move(duplicates))
    {
    }

    InvokePayload payload;
    std::vector<common::json::DuplicateMember> duplicate_members;
};

// Reads a call's body, the one way every shell does: raw bytes for a Content-Type of
// "application/octet-stream", an empty object for an empty body, otherwise the body's JSON.
// Error: "invalid args for command `{command}`: {reader error with line and column}".
std::expected<InvokeBody, std::string> read_invoke_body(
    std::string_view command, std::string_view content_type, std::string_view body);

class Responder {
public:
    virtual ~Responder() = default;
    // Settles the call with a reply. Only the first settlement counts.
    virtual void resolve(Value reply) = 0;
    // Settles the call with an error value; commands pass their error text as a JSON string.
    virtual void reject(Value error) = 0;
};

// A per-call stream from a command to the page (download progress, inference tokens). The page
// creates it and passes its reference as an argument; messages arrive at the page in the order
// sent, numbered, followed by an end signal when the call is settled or the channel is closed.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::uint64_t id() const = 0;
    // Queues one message for the page; false when the page's side is gone.
    virtual bool send(Value message) = 0;
};

// Resolves channel references found in a call's arguments. A reference is the JSON string
// "__CHANNEL__:<id>" (decimal id) that the page's Channel serialises to.
class ChannelSource {
public:
    virtual ~ChannelSource() = default;
    virtual std::shared_ptr<Channel> channel(std::uint64_t id) = 0;
};

struct InvokeCall {
    std::string command;
    InvokePayload payload;
    // The members the payload's text named twice (InvokeBody).
    std::vector<common::json::DuplicateMember> duplicate_members {};
    // Label of the calling window ("main", "recorder-bar"), taken from the requesting web view.
    std::string window_label;
    std::unique_ptr<Responder> responder;
    // The transport's channels for this call's page; never null.
    std::shared_ptr<ChannelSource> channels;
};

// The application's command dispatcher as the shell sees it. Called on the UI thread for every
// call of a program command, and for every "plugin:" command that passed the access check and is
// not one the shell answers itself. It takes the call (and so its responder) when it knows the
// command and returns true; it returns false for a name it does not know, and the shell then
// answers 404 "Command {name} not found" on its own.
using InvokeHandler = std::function<bool(InvokeCall call)>;

}
