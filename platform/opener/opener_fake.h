// An opener for tests: records what it was asked to open and answers success, or the failure
// text a test sets. Any thread; one mutex guards the record. The program never constructs it.
#pragma once

#include "platform/opener/opener.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform::opener {

class OpenerFake final : public Opener {
public:
    std::expected<void, std::string> open(std::string_view target) override;
    std::expected<void, std::string> open_microphone_settings() override;

    // Every later call fails with this text (nullopt: succeeds); the call is still recorded.
    void fail_with(std::optional<std::string> error);
    // The targets of open(), in call order.
    std::vector<std::string> opened() const;
    int microphone_settings_opened() const;

private:
    mutable std::mutex mutex_; // guards the members below
    std::vector<std::string> opened_;
    int microphone_settings_opened_ = 0;
    std::optional<std::string> error_;
};

}
