// The operating system's message for an error number, written the one way the whole system shows it:
// "No such file or directory (os error 2)". Error texts that carry a failed system call's cause use
// this, so that every module reports the same words for the same errno.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

namespace zarn::common {

// An errno value captured at the failing call, kept as a value so that it can travel inside an
// outcome and be turned into text only where a message is written.
struct SystemError {
    int error_number = 0;

    // The errno of the calling thread, read now. Call it right after the failing system call.
    static SystemError last();

    friend bool operator==(SystemError const&, SystemError const&) = default;
};

// "<the C library's message for error_number> (os error <error_number>)". An error number the
// C library does not know gives "Unknown error <n> (os error <n>)".
std::string system_error_text(int error_number);
std::string system_error_text(SystemError error);

}
