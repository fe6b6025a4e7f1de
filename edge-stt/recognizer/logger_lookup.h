// How speech code finds the logger of a module target: the process's loggers by default, a test
// registry's in tests. A small header of its own, so that headers which only log need nothing else.
#pragma once

#include "common/logging/logging.h"

#include <functional>
#include <string_view>

namespace zarn::stt {

using LoggerLookup = std::function<common::logging::Logger&(std::string_view target)>;

inline common::logging::Logger& process_logger(std::string_view target)
{
    return common::logging::logger(target);
}

}
