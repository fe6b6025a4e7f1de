#include "common/async/wait_list.h"

#include "common/async/parked_wait.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <functional>
#include <list>
#include <utility>

namespace zarn::common::async::detail {

namespace {

struct Node final : ParkedWait {
    std::uint64_t request = 0;
    bool is_queued = false;
    std::list<std::shared_ptr<Node>>::iterator position;
    // Posts the waiting coroutine's resumption to its executor with the given outcome.
    std::move_only_function<void(boost::system::error_code)> resume;
    // The list the node waits in, for abandon().
    std::weak_ptr<WaitList::State> state;
    Parking parking;

    // The waiting coroutine's runtime is going away: its frame is destroyed with the handler, the
    // way Asio destroys the handlers it queues itself.
    void abandon() override;
};

void resume_node(Node& node, boost::system::error_code outcome)
{
    auto resume = std::move(node.resume);
    resume(outcome);
}

}

struct WaitList::State {
    std::mutex mutex;
    // Guarded by mutex.
    std::list<std::shared_ptr<Node>> nodes;
    // Guarded by mutex; null once the WaitList is gone, while cancellation handlers may still hold
    // this state.
    Owner* owner = nullptr;

    std::shared_ptr<Node> take_front()
    {
        assert(!nodes.empty() && "WaitList: woke a waiter from an empty list");
        auto node = std::move(nodes.front());
        nodes.pop_front();
        node->is_queued = false;
        return node;
    }
};

namespace {

void Node::abandon()
{
    auto const list = state.lock();
    if (!list)
        return;
    // Destroyed after the lock is released: the frame's destructors may reach this list.
    std::move_only_function<void(boost::system::error_code)> abandoned;
    {
        std::lock_guard lock(list->mutex);
        if (!is_queued)
            return;
        list->nodes.erase(position);
        is_queued = false;
        abandoned = std::move(resume);
    }
}

// Installed in the waiting coroutine's cancellation slot. Asio emits it on the coroutine's
// executor and destroys it when the coroutine resumes, so it may outlive the primitive: it keeps
// the list's state alive and finds out under the lock whether its waiter is still queued.
class CancelWait {
public:
    CancelWait(std::shared_ptr<WaitList::State> state, std::shared_ptr<Node> node)
        : state_(std::move(state))
        , node_(std::move(node))
    {
    }

    void operator()(boost::asio::cancellation_type type)
    {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))
            == cancellation_type::none)
            return;
        std::lock_guard lock(state_->mutex);
        // Woken already: the waiter keeps what it was given.
        if (!node_->is_queued)
            return;
        state_->nodes.erase(node_->position);
        node_->is_queued = false;
        if (state_->owner)
            state_->owner->on_waiter_left();
        resume_node(*node_, boost::asio::error::operation_aborted);
    }

private:
    std::shared_ptr<WaitList::State> state_;
    std::shared_ptr<Node> node_;
};

}

WaitList::WaitList(Owner* owner)
    : state_(std::make_shared<State>())
{
    state_->owner = owner;
}

WaitList::~WaitList()
{
    std::lock_guard lock(state_->mutex);
    state_->owner = nullptr;
    while (!state_->nodes.empty())
        resume_node(*state_->take_front(), boost::asio::error::operation_aborted);
}

std::mutex& WaitList::mutex() const
{
    return state_->mutex;
}

boost::asio::awaitable<void> WaitList::wait(std::unique_lock<std::mutex>& lock, std::uint64_t request)
{
    assert(lock.owns_lock() && lock.mutex() == &state_->mutex && "WaitList::wait without the list's lock");
    auto initiate = [state = state_, &lock, request](auto handler) {
        auto node = std::make_shared<Node>();
        node->request = request;
        node->state = state;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::get_associated_executor(handler);
        node->resume = [handler = std::move(handler), executor](boost::system::error_code outcome) mutable {
            boost::asio::post(
                executor, [handler = std::move(handler), outcome]() mutable { std::move(handler)(outcome); });
        };
        // Before the node is visible to wakers: once queued, another thread may resume the
        // coroutine, which clears the slot.
        if (slot.is_connected())
            slot.template emplace<CancelWait>(state, node);
        node->position = state->nodes.insert(state->nodes.end(), node);
        node->is_queued = true;
        node->parking.park(executor, node);
        lock.unlock();
    };
    co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<> const&, void(boost::system::error_code)>(
        std::move(initiate), boost::asio::use_awaitable);
}

bool WaitList::empty() const
{
    return state_->nodes.empty();
}

std::uint64_t WaitList::front_request() const
{
    assert(!state_->nodes.empty() && "WaitList::front_request on an empty list");
    return state_->nodes.front()->request;
}

namespace {

// Hands a woken waiter to its executor with the list's mutex released for that moment. The waiter
// is out of the queue already, so nothing else can resume it. The hand-over is only a post, but an
// executor that is shutting down (a runtime being destroyed with tasks still waiting) destroys the
// handler on the spot, and with it the waiting coroutine's frame, whose destructors may reach this
// same list (a one-shot receiver closing, a guard unlocking): with the mutex held the thread would
// wait on itself for ever.
void resume_unlocked(std::mutex& mutex, std::shared_ptr<Node> node)
{
    auto resume = std::move(node->resume);
    node.reset();
    mutex.unlock();
    try {
        resume({});
        resume = nullptr;
    } catch (...) {
        resume = nullptr;
        mutex.lock();
        throw;
    }
    mutex.lock();
}

}

void WaitList::wake_front()
{
    auto state = state_;
    resume_unlocked(state->mutex, state->take_front());
}

void WaitList::wake_all()
{
    auto state = state_;
    while (!state->nodes.empty())
        resume_unlocked(state->mutex, state->take_front());
}

}
