// One accepted call as a command body sees it, and what a body gives back.
//
// A body receives the call's read arguments, the label of the calling window, the page's channel
// source and the process-wide context. It returns a CommandResult: a JSON reply (null for
// "nothing"), or the command's error text, which reaches the page unchanged. The dispatcher settles
// the call with that result; a body never touches the responder.
//
// A synchronous body gets the request by reference on the UI thread; an asynchronous body owns it,
// in its task. A request is used by one thread at a time.
#pragma once

#include "common/json/json_value.h"
#include "desktop/dispatcher/command_args.h"
#include "desktop/dispatcher/dispatch_context.h"
#include "platform/page_transport/invoke.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::desktop {

using CommandResult = std::expected<common::json::Value, std::string>;

struct CommandRequest {
    // The command's name, from the command table (static storage).
    std::string_view command;
    // "main", "recorder-bar": the window whose page made the call, as the transport saw it.
    std::string window_label;
    CommandArgs args;
    // The calling page's channels, for bodies that look a channel up themselves; never null.
    std::shared_ptr<platform::shell::ChannelSource> channels;
    DispatchContext context;
};

}
