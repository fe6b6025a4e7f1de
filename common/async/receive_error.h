// Why a receive on one of the channels of this folder (OneShot, Watch) gave no value.
#pragma once

#include <string_view>

namespace zarn::common::async {

enum class ReceiveError {
    // The sending side is gone and nothing is left to receive.
    Closed,
    // A non-waiting receive found nothing yet.
    Empty,
    // A blocking receive's time limit passed first.
    TimedOut,
};

// "channel closed", "channel empty", "receive timed out".
std::string_view to_string(ReceiveError error);

}
