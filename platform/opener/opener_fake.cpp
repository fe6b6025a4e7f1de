/*
 * Records a call under the mutex before looking at the configured failure, so a test can check an
 * attempt that was answered with an error.
 */
#include "platform/opener/opener_fake.h"

namespace zarn::platform::opener {

std::expected<void, std::string> OpenerFake::open(std::string_view target)
{
    std::lock_guard lock(mutex_);
    opened_.emplace_back(target);
    if (error_)
        return std::unexpected(*error_);
    return {};
}

std::expected<void, std::string> OpenerFake::open_microphone_settings()
{
    std::lock_guard lock(mutex_);
    ++microphone_settings_opened_;
    if (error_)
        return std::unexpected(*error_);
    return {};
}

void OpenerFake::fail_with(std::optional<std::string> error)
{
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::vector<std::string> OpenerFake::opened() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so a test can walk it while other threads keep calling
    // open().
    return opened_;
}

int OpenerFake::microphone_settings_opened() const
{
    std::lock_guard lock(mutex_);
    return microphone_settings_opened_;
}

}
