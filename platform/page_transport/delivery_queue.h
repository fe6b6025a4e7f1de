// The ordered queue of messages for one page. The transport evaluates one delivery script at a
// time per page and takes the next batch only when the previous evaluation has finished, so that
// a page that is slow to run its handlers collects a bigger batch instead of an unbounded number
// of evaluations in flight, and messages can never overtake each other.
//
// UI thread only (one queue per window, owned by the shell core).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform::shell {

struct DeliveryLimits {
    // A batch stops growing once it holds this many bytes of messages; a single larger message
    // still goes, alone.
    std::size_t max_batch_bytes = 256 * 1024;
};

class DeliveryQueue {
public:
    explicit DeliveryQueue(DeliveryLimits limits = {});

    void push(std::string message_json);

    // The next batch of messages, in order, when there are messages and no batch is in flight;
    // the batch is then in flight until batch_done().
    std::optional<std::vector<std::string>> take_batch();
    void batch_done();

    // Forgets the queued messages (the page they were meant for is gone). A batch in flight stays
    // in flight until its evaluation reports back.
    void clear();

    std::size_t pending() const { return messages_.size(); }
    bool is_in_flight() const { return is_in_flight_; }

private:
    DeliveryLimits limits_;
    std::deque<std::string> messages_;
    bool is_in_flight_ = false;
};

}
