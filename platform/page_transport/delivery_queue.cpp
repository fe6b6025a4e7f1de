/*
 * Keeps messages in arrival order and releases them in size-limited batches, with at most one
 * batch in flight.
 */
#include "platform/page_transport/delivery_queue.h"

namespace zarn::platform::shell {

DeliveryQueue::DeliveryQueue(DeliveryLimits limits)
    : limits_(limits)
{
}

void DeliveryQueue::push(std::string message_json)
{
    messages_.push_back(std::move(message_json));
}

std::optional<std::vector<std::string>> DeliveryQueue::take_batch()
{
    if (is_in_flight_ || messages_.empty())
        return std::nullopt;
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    while (!messages_.empty()) {
        std::size_t const next = messages_.front().size();
        // With a limit of 100, sizes 60, 30 and 20 give a batch of 90; the 20 waits. The
        // empty-batch test lets an oversized first message through.
        if (!batch.empty() && bytes + next > limits_.max_batch_bytes)
            break;
        bytes += next;
        batch.push_back(std::move(messages_.front()));
        messages_.pop_front();
    }
    is_in_flight_ = true;
    return batch;
}

void DeliveryQueue::batch_done()
{
    is_in_flight_ = false;
}

void DeliveryQueue::clear()
{
    messages_.clear();
}

}
