// Waits that our own primitives keep outside Asio (a wait list's queue, an outbox's writer slot)
// hold the waiting coroutine's completion handler, and through it the coroutine's frame. Asio
// destroys the handlers it queues itself when its execution context goes, but never these: a frame
// parked in such a wait would outlive its runtime, and when the frame owns (through shared state)
// the very primitive it waits on, nothing would ever free either.
//
// So every such wait is registered with the execution context its coroutine runs on. When that
// context shuts down (a Runtime being destroyed), each registered wait that still holds a handler
// gives it up and destroys it, which destroys the coroutine's frame as Asio does for its own
// queued handlers. Nothing else changes: while the context lives, the registry only keeps a list.
//
// Not for direct use outside the waiting primitives.
#pragma once

#include "common/async/executor.h"

#include <memory>

namespace zarn::common::async::detail {

class ParkedWait {
public:
    // Called once the execution context the wait was parked on shuts down, on the thread that
    // destroys the context, with no lock of the registry held. Drops the waiting handler, if the
    // wait still holds one, with the primitive's own lock released: destroying the handler
    // destroys the coroutine's frame, whose destructors may reach the same primitive.
    virtual void abandon() = 0;

protected:
    ~ParkedWait() = default;
};

// One registration of a ParkedWait with the registry of an execution context; the owner of the
// wait keeps it. Registering once for an object that waits many times is enough.
//
// Threads: park() and unpark() may run on any thread, and concurrently with the context's
// shutdown; one Parking is used by one thread at a time (its owner's lock serialises it).
class Parking {
public:
    Parking() = default;
    ~Parking() { unpark(); }
    Parking(Parking const&) = delete;
    Parking& operator=(Parking const&) = delete;

    // Registers `wait` with the context behind `executor` unless this Parking is registered
    // already. After that context shut down, nothing is registered any more.
    void park(Executor const& executor, std::weak_ptr<ParkedWait> wait);
    // Takes the registration back; idempotent.
    void unpark();

    struct Registry;

private:
    friend struct Registry;

    std::shared_ptr<Registry> registry_;
    std::weak_ptr<ParkedWait> wait_;
    // The registry's list, guarded by its mutex.
    Parking* previous_ = nullptr;
    Parking* next_ = nullptr;
    bool is_linked_ = false;
};

}
