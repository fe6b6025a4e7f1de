#include "common/http/http_multi.h"

#include "common/http/curl_handles.h"
#include "common/http/http_stepped_transfer.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarn::common::http {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

using Handler = asio::any_completion_handler<void(HttpResult)>;

HttpError driver_error(std::string text)
{
    return HttpError { .kind = HttpErrorKind::Other, .text = std::move(text), .status = std::nullopt };
}

// An answer for an awaiting side, and the executor it resumes on.
struct Delivery {
    asio::any_io_executor work;
    Handler handler;
    HttpResult result;
};

// Set while a thread runs a driver's step inline (Driver::enter): the answers the step makes are
// handed to that thread once the step is done, instead of each taking a pass through the queue.
struct HandOut {
    void const* driver;
    std::vector<Delivery>* ready;
};
thread_local HandOut* hand_out_here = nullptr;

// Sets hand_out_here for a scope, and puts the outer one back however the scope ends.
class HandOutScope {
public:
    explicit HandOutScope(HandOut* here)
        : outer_(std::exchange(hand_out_here, here))
    {
    }
    ~HandOutScope() { hand_out_here = outer_; }
    HandOutScope(HandOutScope const&) = delete;
    HandOutScope& operator=(HandOutScope const&) = delete;

private:
    HandOut* outer_;
};

}

struct HttpMulti::Driver : std::enable_shared_from_this<Driver> {
    // One socket libcurl asked to watch, and what it waits for on it (CURL_POLL_IN/OUT bits).
    struct Watch {
        Watch(asio::any_io_executor const& executor, curl_socket_t socket)
            : fd(socket)
            , descriptor(executor, socket)
        {
        }
        curl_socket_t fd;
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;
        bool is_reading = false;
        bool is_writing = false;
    };

    // One request: its steps, the handle now in the multi handle, and the awaiting side.
    struct Running {
        std::unique_ptr<SteppedTransfer> transfer;
        std::shared_ptr<TransferControl> control;
        CURL* in_multi = nullptr;
        Handler handler;
        // Keeps the awaiting side's context running until the answer is delivered.
        asio::any_io_executor work;
    };

    Driver(asio::any_io_executor executor, std::size_t max_idle)
        : strand(asio::make_strand(executor))
        , max_idle(max_idle)
        , timer(executor)
    {
    }

    ~Driver()
    {
        is_closing = true;
        for (auto& [id, running] : transfers) {
            if (running->in_multi != nullptr)
                curl::library().multi_remove_handle(multi.get(), running->in_multi);
            running->control->cancel();
            deliver(*running, running->transfer->cancelled());
        }
        transfers.clear();
        // The descriptors leave the reactor while libcurl still owns their sockets, before the
        // multi handle closes them.
        for (auto& [fd, watch] : watches)
            watch->descriptor.release();
        watches.clear();
        idle_easies.clear();
        multi.reset();
    }

    // Runs `step` on the strand, on this thread and at once when the strand is free (otherwise the
    // strand runs it after what it is doing), from a completion on one of the executor's threads.
    // The answers a step run here makes are delivered afterwards on this thread, outside the strand:
    // an awaiting side on this executor resumes here, and the request it sends next starts here,
    // without a pass through the runtime's queue that would wake another thread for it.
    template <typename Step>
    void enter(Step step)
    {
        auto self = shared_from_this();
        std::vector<Delivery> ready;
        HandOut here { .driver = this, .ready = &ready };
        {
            HandOutScope scope(&here);
            asio::dispatch(strand, [self, step = std::move(step)]() mutable { step(*self); });
        }
        for (auto& delivery : ready)
            hand(std::move(delivery), Hand::dispatched);
    }

    // On the strand from here on.

    std::expected<void, std::string> ensure_multi()
    {
        if (multi)
            return {};
        multi.reset(curl::library().multi_init());
        if (!multi)
            return std::unexpected(std::string("libcurl cannot start a transfer"));
        auto const& library = curl::library();
        curl_socket_callback on_socket = &Driver::socket_callback;
        curl_multi_timer_callback on_timer = &Driver::timer_callback;
        if (library.multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, on_socket) != CURLM_OK
            || library.multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, static_cast<void*>(this)) != CURLM_OK
            || library.multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, on_timer) != CURLM_OK
            || library.multi_setopt(multi.get(), CURLMOPT_TIMERDATA, static_cast<void*>(this)) != CURLM_OK
            || library.multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle)) != CURLM_OK) {
            multi.reset();
            return std::unexpected(std::string("libcurl cannot drive transfers"));
        }
        return {};
    }

    void start(std::uint64_t id, std::unique_ptr<Running> running)
    {
        curl::Easy reused;
        if (!idle_easies.empty()) {
            reused = std::move(idle_easies.back());
            idle_easies.pop_back();
            idle_count.store(idle_easies.size(), std::memory_order_relaxed);
        }
        auto step = running->transfer->start(std::move(reused));
        auto& placed = *transfers.emplace(id, std::move(running)).first->second;
        running_count.fetch_add(1, std::memory_order_relaxed);
        if (std::holds_alternative<CURL*>(step)) {
            if (auto made = ensure_multi(); !made) {
                finish(id, std::unexpected(driver_error(fmt::format("set up request: {}", made.error()))));
                return;
            }
        }
        bool const is_added = std::holds_alternative<CURL*>(step);
        // libcurl asks for a time-out of zero for a new handle; running it here saves the timer's
        // round trip.
        is_starting = true;
        advance(id, placed, std::move(step));
        is_starting = false;
        if (is_added && transfers.contains(id)) {
            curl_deadline.reset();
            act(CURL_SOCKET_TIMEOUT, 0);
        }
        if (curl_deadline && (!is_timer_waiting || timer_expiry > *curl_deadline))
            arm_timer(*curl_deadline);
    }

    // Puts the next hop's handle into the multi handle, or ends the transfer.
    void advance(std::uint64_t id, Running& running, SteppedTransfer::Step step)
    {
        if (auto* easy = std::get_if<CURL*>(&step)) {
            if (curl::library().multi_add_handle(multi.get(), *easy) != CURLM_OK) {
                finish(id, std::unexpected(driver_error("request: the transfer could not be driven")));
                return;
            }
            running.in_multi = *easy;
            by_easy[*easy] = id;
            return;
        }
        finish(id, std::move(std::get<HttpResult>(step)));
    }

    void finish(std::uint64_t id, HttpResult result)
    {
        auto found = transfers.find(id);
        if (found == transfers.end())
            return;
        auto running = std::move(found->second);
        transfers.erase(found);
        running_count.fetch_sub(1, std::memory_order_relaxed);
        if (result && idle_easies.size() < max_idle) {
            if (auto easy = running->transfer->take_reusable_easy()) {
                idle_easies.push_back(std::move(easy));
                idle_count.store(idle_easies.size(), std::memory_order_relaxed);
            }
        }
        deliver(*running, std::move(result));
    }

    void deliver(Running& running, HttpResult result)
    {
        Delivery delivery {
            .work = std::move(running.work), .handler = std::move(running.handler), .result = std::move(result)
        };
        if (hand_out_here != nullptr && hand_out_here->driver == this) {
            hand_out_here->ready->push_back(std::move(delivery));
            return;
        }
        // Deferred otherwise: the awaiting side resumes on this thread once the strand's work is
        // done, rather than waking another thread for it.
        hand(std::move(delivery), Hand::deferred);
    }

    enum class Hand { dispatched, deferred };

    static void hand(Delivery delivery, Hand how)
    {
        // The awaiting side's hold on its context goes with the completion and ends there: ended
        // here, after the completion was queued, it could outlast a context its caller has already
        // destroyed.
        auto const executor = asio::prefer(delivery.work, asio::execution::outstanding_work.untracked);
        auto complete = [work = std::move(delivery.work), handler = std::move(delivery.handler),
                            result = std::move(delivery.result)]() mutable {
            // Cleared on the awaiting side, where the signal is emitted, before completing.
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(result));
        };
        if (how == Hand::dispatched)
            asio::dispatch(executor, std::move(complete));
        else
            asio::defer(executor, std::move(complete));
    }

    void cancel(std::uint64_t id)
    {
        auto found = transfers.find(id);
        if (found == transfers.end())
            return;
        auto& running = *found->second;
        if (running.in_multi != nullptr) {
            // Taking the handle out aborts its transfer and closes a connection left mid-answer.
            curl::library().multi_remove_handle(multi.get(), running.in_multi);
            by_easy.erase(running.in_multi);
            running.in_multi = nullptr;
        }
        finish(id, running.transfer->cancelled());
        collect_done();
    }

    // Runs libcurl for one socket's readiness (or its timer), then hands on every finished hop.
    void act(curl_socket_t fd, int events)
    {
        int still_running = 0;
        curl::library().multi_socket_action(multi.get(), fd, events, &still_running);
        collect_done();
    }

    void collect_done()
    {
        if (!multi)
            return;
        for (;;) {
            std::vector<std::pair<CURL*, CURLcode>> done;
            int left = 0;
            while (CURLMsg* message = curl::library().multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE)
                    done.emplace_back(message->easy_handle, message->data.result);
            }
            if (done.empty())
                return;
            for (auto [easy, result] : done) {
                auto owner = by_easy.find(easy);
                if (owner == by_easy.end())
                    continue;
                auto const id = owner->second;
                by_easy.erase(owner);
                curl::library().multi_remove_handle(multi.get(), easy);
                auto& running = *transfers.at(id);
                running.in_multi = nullptr;
                advance(id, running, running.transfer->hop_ended(result));
            }
        }
    }

    static int socket_callback(CURL*, curl_socket_t fd, int what, void* user, void*)
    {
        return static_cast<Driver*>(user)->on_socket(fd, what);
    }

    int on_socket(curl_socket_t fd, int what)
    {
        if (is_closing)
            return 0;
        auto found = watches.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found != watches.end()) {
                // libcurl may close the socket next; the descriptor lets go of it without closing.
                found->second->descriptor.release();
                watches.erase(found);
            }
            return 0;
        }
        if (found == watches.end()) {
            try {
                found = watches.emplace(fd, std::make_shared<Watch>(strand.get_inner_executor(), fd)).first;
            } catch (std::exception const&) {
                return -1;
            }
        }
        found->second->wanted = what;
        arm(found->second);
        return 0;
    }

    void arm(std::shared_ptr<Watch> const& watch)
    {
        if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->is_reading) {
            watch->is_reading = true;
            wait(watch, CURL_CSELECT_IN);
        }
        if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->is_writing) {
            watch->is_writing = true;
            wait(watch, CURL_CSELECT_OUT);
        }
    }

    void wait(std::shared_ptr<Watch> const& watch, int direction)
    {
        // The completion runs on whichever thread the reactor gives it to, and enters the strand
        // from there.
        auto on_ready = [self = weak_from_this(), weak_watch = std::weak_ptr<Watch>(watch), direction](
                            boost::system::error_code const& error) {
            if (auto driver = self.lock())
                driver->enter([watch = weak_watch.lock(), direction, error](
                                  Driver& entered) { entered.on_ready(watch, direction, error); });
        };
        // Asio re-arms the descriptor's edge-triggered registration when the wait starts, so a
        // socket that is ready already (libcurl reads a buffer's worth at a time and may leave
        // bytes behind) reports at once.
        watch->descriptor.async_wait(direction == CURL_CSELECT_IN ? asio::posix::stream_descriptor::wait_read
                                                                  : asio::posix::stream_descriptor::wait_write,
            std::move(on_ready));
    }

    void on_ready(std::shared_ptr<Watch> const& watch, int direction, boost::system::error_code const& error)
    {
        // A watch libcurl gave up is gone; its socket may already serve another connection.
        if (!watch || watches.find(watch->fd) == watches.end() || watches.at(watch->fd) != watch)
            return;
        (direction == CURL_CSELECT_IN ? watch->is_reading : watch->is_writing) = false;
        if (error)
            return;
        act(watch->fd, direction);
        auto still = watches.find(watch->fd);
        if (still != watches.end() && still->second == watch)
            arm(watch);
    }

    static int timer_callback(CURLM*, long timeout_ms, void* user)
    {
        static_cast<Driver*>(user)->on_timer(timeout_ms);
        return 0;
    }

    // libcurl moves its time-out several times in every transfer. The timer is moved only when the
    // time-out comes sooner than the timer's wait ends; a wait that ends early waits on to the
    // time-out, and one that ends after the time-out was dropped does nothing.
    void on_timer(long timeout_ms)
    {
        if (is_closing)
            return;
        if (timeout_ms < 0) {
            curl_deadline.reset();
            return;
        }
        auto const deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        curl_deadline = deadline;
        // A new transfer's time-out of zero is run by start() itself.
        if (is_starting && timeout_ms == 0)
            return;
        if (!is_timer_waiting || timer_expiry > deadline)
            arm_timer(deadline);
    }

    void arm_timer(Clock::time_point deadline)
    {
        timer_expiry = deadline;
        is_timer_waiting = true;
        auto const generation = ++timer_generation;
        timer.expires_at(deadline);
        timer.async_wait([self = weak_from_this(), generation](boost::system::error_code const&) {
            if (auto driver = self.lock())
                driver->enter([generation](Driver& entered) { entered.on_timer_expired(generation); });
        });
    }

    void on_timer_expired(std::uint64_t generation)
    {
        // A wait the timer's move replaced.
        if (generation != timer_generation)
            return;
        is_timer_waiting = false;
        if (!curl_deadline)
            return;
        if (Clock::now() < *curl_deadline) {
            arm_timer(*curl_deadline);
            return;
        }
        curl_deadline.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    struct Initiate {
        template <typename CompletionHandler>
        void operator()(CompletionHandler&& handler, std::shared_ptr<Driver> const& driver, HttpRequest request) const
        {
            // The time-out counts from here, whatever the strand has to do first.
            auto control = std::make_shared<TransferControl>(std::chrono::steady_clock::now());
            auto const id = driver->next_id.fetch_add(1, std::memory_order_relaxed);
            auto work = asio::prefer(asio::get_associated_executor(handler, driver->strand.get_inner_executor()),
                asio::execution::outstanding_work.tracked);
            // The type-erased handler puts its own cancellation state between the awaiting side's
            // slot and ours, so ours goes on the slot it offers.
            Handler stored(std::forward<CompletionHandler>(handler));
            // The cancellation handler runs on whichever thread emits the signal: it sets the flag the
            // transfer's callbacks read, and leaves the handle to the strand.
            auto slot = stored.get_cancellation_slot();
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr(driver), control, id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none)
                        return;
                    control->cancel();
                    if (auto alive = weak.lock())
                        asio::post(alive->strand, [weak, id] {
                            if (auto driver = weak.lock())
                                driver->cancel(id);
                        });
                });
            }
            auto running = std::make_unique<Running>(Running {
                .transfer = std::make_unique<SteppedTransfer>(std::move(request), control),
                .control = control,
                .in_multi = nullptr,
                .handler = std::move(stored),
                .work = std::move(work),
            });
            // Started here when the strand is free: the request goes out before the caller's thread
            // does anything else. A step that ends at once (a refused request) still completes only
            // after this returns, through the queue: no answer is handed out here. Nested in a step
            // of this driver (a request made from one of a transfer's callbacks), it waits for the
            // strand's next turn.
            auto begin
                = [driver, id, running = std::move(running)]() mutable { driver->start(id, std::move(running)); };
            if (driver->strand.running_in_this_thread()) {
                asio::defer(driver->strand, std::move(begin));
                return;
            }
            HandOutScope scope(nullptr);
            asio::dispatch(driver->strand, std::move(begin));
        }
    };

    asio::strand<asio::any_io_executor> strand;
    std::size_t const max_idle;
    asio::steady_timer timer;
    std::optional<Clock::time_point> curl_deadline; // when libcurl wants its time-out run
    Clock::time_point timer_expiry;
    bool is_timer_waiting = false;
    std::uint64_t timer_generation = 0;
    bool is_starting = false;
    curl::Multi multi;
    bool is_closing = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::map<std::uint64_t, std::unique_ptr<Running>> transfers;
    std::unordered_map<CURL*, std::uint64_t> by_easy;
    std::vector<curl::Easy> idle_easies;

    // Read from any thread.
    std::atomic<std::uint64_t> next_id { 1 };
    std::atomic<std::size_t> running_count { 0 };
    std::atomic<std::size_t> idle_count { 0 };
};

HttpMulti::HttpMulti(asio::any_io_executor executor, std::size_t max_idle)
    : driver_(std::make_shared<Driver>(std::move(executor), max_idle))
{
}

HttpMulti::~HttpMulti() = default;

asio::awaitable<HttpResult> HttpMulti::perform(HttpRequest request)
{
    // The frame keeps no hold on the driver: a transfer that outlives its HttpMulti ends cancelled.
    co_return co_await asio::async_initiate<asio::use_awaitable_t<> const&, void(HttpResult)>(
        Driver::Initiate {}, asio::use_awaitable, driver_, std::move(request));
}

std::size_t HttpMulti::running_count() const
{
    return driver_->running_count.load(std::memory_order_relaxed);
}

std::size_t HttpMulti::idle_handle_count() const
{
    return driver_->idle_count.load(std::memory_order_relaxed);
}

}
