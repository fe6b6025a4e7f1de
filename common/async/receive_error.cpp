/*
 * Turns a receive failure into a view of a string literal, so the text stays valid for the whole
 * program.
 */
#include "common/async/receive_error.h"

namespace zarn::common::async {

std::string_view to_string(ReceiveError error)
{
    switch (error) {
    case ReceiveError::Closed:
        return "channel closed";
    case ReceiveError::Empty:
        return "channel empty";
    case ReceiveError::TimedOut:
        return "receive timed out";
    }
    return "unknown receive error";
}

}
