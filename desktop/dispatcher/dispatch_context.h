// What every command body may reach besides its own arguments: the process-wide objects that
// start-up creates once and passes down. Start-up fills one DispatchContext; each call gets a copy.
//
// Members are references to objects that live until the end of the process, or at least as long
// as the runtime (tasks of asynchronous commands may outlive the dispatcher but never the
// runtime). A subsystem whose commands need more process-wide state adds its reference here when
// it is built; state that only one subsystem's bodies use is better captured by those bodies when
// start-up registers them (command_bodies.h).
#pragma once

namespace zarn::common::async {
class Runtime;
}

namespace zarn::desktop {

struct DispatchContext {
    // The process's asynchronous runtime: its executor runs the tasks of asynchronous commands, its
    // blocking pool their blocking work.
    common::async::Runtime& runtime;
};

}
