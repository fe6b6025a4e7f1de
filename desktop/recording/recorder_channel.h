// The blocking channels between a recording's start/stop code and its capture threads: readiness
// results, stop requests and stop replies. Plain threads wait on them (the capture threads are no
// runtime tasks), so they block instead of suspending.
//
//     auto [sender, receiver] = make_recorder_channel<MicReadiness>();
//     std::thread(..., std::move(sender)).detach();
//     std::optional<MicReadiness> ready = receiver.receive(); // nullopt: sender dropped, no message
//
// A channel carries any number of messages from one sender to one receiver (both move-only). The
// receiver learns that the sender is gone (receive() returns nullopt once every sent message has
// been taken); the sender learns that the receiver is gone (send() returns false and drops the
// message). Safe to use from two threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::desktop::recording {

namespace detail {

template <typename T>
struct RecorderChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> messages;
    bool sender_alive = true;
    bool receiver_alive = true;
    // The receiver's waker (RecorderChannelReceiver::on_arrival), called under the mutex.
    std::function<void()> on_arrival;
};

}

template <typename T>
class RecorderChannelSender {
public:
    RecorderChannelSender() = default;
    explicit RecorderChannelSender(std::shared_ptr<detail::RecorderChannelState<T>> state)
        : state_(std::move(state))
    {
    }
    RecorderChannelSender(RecorderChannelSender&&) noexcept = default;
    RecorderChannelSender& operator=(RecorderChannelSender&& other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    RecorderChannelSender(RecorderChannelSender const&) = delete;
    RecorderChannelSender& operator=(RecorderChannelSender const&) = delete;
    ~RecorderChannelSender() { close(); }

    // Queues the message; false (message dropped) when the receiver is gone or this sender is empty.
    bool send(T message)
    {
        if (!state_)
            return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return false;
            state_->messages.push_back(std::move(message));
            if (state_->on_arrival)
                state_->on_arrival();
        }
        state_->changed.notify_all();
        return true;
    }

    // Drops the sender now: the receiver sees the end of the channel after the queued messages.
    void close()
    {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            if (state_->on_arrival)
                state_->on_arrival();
        }
        state_->changed.notify_all();
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::RecorderChannelState<T>> state_;
};

template <typename T>
class RecorderChannelReceiver {
public:
    RecorderChannelReceiver() = default;
    explicit RecorderChannelReceiver(std::shared_ptr<detail::RecorderChannelState<T>> state)
        : state_(std::move(state))
    {
    }
    RecorderChannelReceiver(RecorderChannelReceiver&&) noexcept = default;
    RecorderChannelReceiver& operator=(RecorderChannelReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    RecorderChannelReceiver(RecorderChannelReceiver const&) = delete;
    RecorderChannelReceiver& operator=(RecorderChannelReceiver const&) = delete;
    ~RecorderChannelReceiver() { close(); }

    // Blocks until a message comes (returned) or the sender is gone with nothing queued (nullopt).
    std::optional<T> receive()
    {
        if (!state_)
            return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->messages.empty() || !state_->sender_alive; });
        return take(lock);
    }

    // As receive(), but gives up after `timeout` (nullopt; closed() tells the two nullopts apart).
    std::optional<T> receive_for(std::chrono::nanoseconds timeout)
    {
        if (!state_)
            return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, timeout, [&] { return !state_->messages.empty() || !state_->sender_alive; });
        return take(lock);
    }

    // For a receiver that waits on something else meanwhile (a capture stream): `wake` is called
    // after every message sent and when the sender goes, on the sender's thread and under the
    // channel's lock (so it must be quick and must not use the channel), until it is replaced or
    // cleared with an empty function; once this returns, the one before is never called again.
    // When a message is already queued or the sender is already gone, it is called here at once.
    void on_arrival(std::function<void()> wake)
    {
        if (!state_)
            return;
        std::function<void()> replaced;
        std::lock_guard lock(state_->mutex);
        replaced.swap(state_->on_arrival);
        state_->on_arrival = std::move(wake);
        if (state_->on_arrival && (!state_->messages.empty() || !state_->sender_alive))
            state_->on_arrival();
    }

    // True when the sender is gone and no message is queued.
    bool closed() const
    {
        if (!state_)
            return true;
        std::lock_guard lock(state_->mutex);
        return state_->messages.empty() && !state_->sender_alive;
    }

    // Drops the receiver now: later sends fail, queued messages are destroyed.
    void close()
    {
        if (!state_)
            return;
        std::deque<T> dropped;
        std::function<void()> waker;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->messages);
            waker.swap(state_->on_arrival);
        }
        state_.reset();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&)
    {
        if (state_->messages.empty())
            return std::nullopt;
        std::optional<T> message(std::move(state_->messages.front()));
        state_->messages.pop_front();
        return message;
    }

    std::shared_ptr<detail::RecorderChannelState<T>> state_;
};

template <typename T>
struct RecorderChannel {
    RecorderChannelSender<T> sender;
    RecorderChannelReceiver<T> receiver;
};

template <typename T>
RecorderChannel<T> make_recorder_channel()
{
    auto state = std::make_shared<detail::RecorderChannelState<T>>();
    return { RecorderChannelSender<T>(state), RecorderChannelReceiver<T>(state) };
}

}
