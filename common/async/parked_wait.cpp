#include "common/async/parked_wait.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace zarn::common::async::detail {

// Shared by the context's service and every Parking registered with it, so that a Parking can
// take its registration back after the context is gone.
struct Parking::Registry {
    std::mutex mutex;
    // Guarded by mutex: an intrusive list, so that registering costs no allocation.
    Parking* first = nullptr;
    bool is_shut_down = false;

    void link(Parking& parking)
    {
        parking.previous_ = nullptr;
        parking.next_ = first;
        if (first)
            first->previous_ = &parking;
        first = &parking;
        parking.is_linked_ = true;
    }

    void unlink(Parking& parking)
    {
        if (parking.previous_)
            parking.previous_->next_ = parking.next_;
        else
            first = parking.next_;
        if (parking.next_)
            parking.next_->previous_ = parking.previous_;
        parking.previous_ = nullptr;
        parking.next_ = nullptr;
        parking.is_linked_ = false;
    }

    // Empties the list for good and abandons every wait that is still alive.
    void shut_down()
    {
        std::vector<std::shared_ptr<ParkedWait>> waits;
        {
            std::lock_guard lock(mutex);
            is_shut_down = true;
            while (first) {
                // A wait whose owner is being destroyed right now is gone already; its Parking
                // then finds itself unlinked.
                if (auto wait = first->wait_.lock())
                    waits.push_back(std::move(wait));
                unlink(*first);
            }
        }
        // Outside the lock: abandoning destroys frames, which may register, unregister or wake
        // other waits, and the last reference to a wait may go here too.
        for (auto& wait : waits) {
            wait->abandon();
            wait.reset();
        }
    }
};

namespace {

class ParkedWaitService : public boost::asio::execution_context::service {
public:
    using key_type = ParkedWaitService;
    static inline boost::asio::execution_context::id id;

    explicit ParkedWaitService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context)
        , registry(std::make_shared<Parking::Registry>())
    {
    }

    // Asio shuts its services down when the context is destroyed (or shut down), after its
    // threads stopped; the handlers it queues itself are destroyed then too.
    void shutdown() override { registry->shut_down(); }

    std::shared_ptr<Parking::Registry> const registry;
};

}

void Parking::park(Executor const& executor, std::weak_ptr<ParkedWait> wait)
{
    if (registry_)
        return;
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    auto registry = boost::asio::use_service<ParkedWaitService>(context).registry;
    std::lock_guard lock(registry->mutex);
    if (registry->is_shut_down)
        return;
    registry_ = std::move(registry);
    wait_ = std::move(wait);
    registry_->link(*this);
}

void Parking::unpark()
{
    if (!registry_)
        return;
    {
        std::lock_guard lock(registry_->mutex);
        if (is_linked_)
            registry_->unlink(*this);
    }
    registry_.reset();
    wait_.reset();
}

}
