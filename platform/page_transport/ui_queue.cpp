#include "platform/page_transport/ui_queue.h"

#include <exception>
#include <utility>

#include "common/logging/logging.h"

namespace zarn::platform::shell {

namespace {

auto& log = common::logging::logger("zarn_platform::shell");

}

UiQueue::UiQueue(std::function<void()> wake)
    : wake_(std::move(wake))
{
}

bool UiQueue::post(Work work)
{
    bool should_wake = false;
    {
        std::lock_guard lock(mutex_);
        if (is_closed_)
            return false;
        work_.push_back(std::move(work));
        if (!is_wake_outstanding_) {
            is_wake_outstanding_ = true;
            should_wake = true;
        }
    }
    if (should_wake && wake_)
        wake_();
    return true;
}

std::size_t UiQueue::run_pending()
{
    std::size_t count = 0;
    for (;;) {
        Work work;
        {
            std::lock_guard lock(mutex_);
            if (is_closed_ || work_.empty()) {
                is_wake_outstanding_ = false;
                return count;
            }
            work = std::move(work_.front());
            work_.pop_front();
        }
        try {
            work();
        } catch (std::exception const& error) {
            ZARN_LOG_ERROR(log, "work posted to the UI thread failed: {}", error.what());
        } catch (...) {
            ZARN_LOG_ERROR(log, "work posted to the UI thread failed with an unknown exception");
        }
        ++count;
    }
}

void UiQueue::close()
{
    std::deque<Work> dropped;
    {
        std::lock_guard lock(mutex_);
        is_closed_ = true;
        dropped.swap(work_);
    }
    // The dropped work is destroyed here, outside the lock: its captures may post or settle.
}

bool UiQueue::is_closed() const
{
    std::lock_guard lock(mutex_);
    return is_closed_;
}

std::size_t UiQueue::size() const
{
    std::lock_guard lock(mutex_);
    return work_.size();
}

}
