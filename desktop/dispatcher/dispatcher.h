// The command dispatcher: the one door through which the pages reach native code. The shell hands
// every command call to invoke_handler, which picks the command by its exact name from the command
// table (command_table.h) and either runs it in place or starts it as a task.
//
// - A name that is not in the table: invoke_handler returns false and leaves the call untouched;
//   the shell rejects it as not found.
// - A synchronous command: its arguments are read (command_args.h), its body runs and the call is
//   settled, all before invoke_handler returns true.
// - An asynchronous command: the whole call moves into a new task on the runtime, which nothing
//   waits for or cancels, and invoke_handler returns true at once. The task reads the arguments,
//   runs the body and settles the call; an argument error is therefore reported by the task.
//
// Every accepted call is settled exactly once: with the body's reply, with its error text unchanged,
// with the argument error, with the placeholder error of a command whose body is not registered,
// or, when a body throws, with "command {command} panicked: {what}". No exception leaves
// invoke_handler or a task. Arguments and replies are never logged: they carry tokens and secrets.
//
// Threads: the shell calls invoke_handler on the UI thread, one call at a time; synchronous bodies
// therefore run on the UI thread. The dispatcher holds no mutable state and takes no lock. Tasks
// keep what they use (the call, a copy of the body, the context), so the Dispatcher may be
// destroyed while they run; the runtime may not.
#pragma once

#include "desktop/dispatcher/command_bodies.h"
#include "desktop/dispatcher/dispatch_context.h"
#include "platform/page_transport/invoke.h"

namespace zarn::desktop {

class Dispatcher {
public:
    Dispatcher(DispatchContext context, CommandBodies bodies);

    // True when the call's name is a command (the call is then settled now or by its task); false
    // otherwise, with the call as it was given.
    bool invoke_handler(platform::shell::InvokeCall&& call);

private:
    void run_sync(CommandSpec const& spec, platform::shell::InvokeCall& call) const;
    void start_async(CommandSpec const& spec, platform::shell::InvokeCall&& call) const;

    DispatchContext context_;
    CommandBodies bodies_;
};

}
