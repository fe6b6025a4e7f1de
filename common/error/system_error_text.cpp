#include "common/error/system_error_text.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zarn::common {

SystemError SystemError::last()
{
    return SystemError { errno };
}

std::string system_error_text(int error_number)
{
    // GNU strerror_r: returns either the static message or one written into the buffer, and is
    // safe to call from several threads at once, unlike strerror.
    char buffer[256];
    char const* message = ::strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, error_number);
}

std::string system_error_text(SystemError error)
{
    return system_error_text(error.error_number);
}

}
