#include "common/logging/logging.h"

#include "common/logging/log_registry.h"

namespace zarn::common::logging {

namespace {

// Never destroyed: code that runs during static destruction may still log, and references handed
// out by logger() must outlive every caller.
LogRegistry& process_registry()
{
    static LogRegistry* const registry = new LogRegistry();
    return *registry;
}

}

Logger& logger(std::string_view target)
{
    return process_registry().logger(target);
}

bool install_logging()
{
    return process_registry().install(LoggingSettings {});
}

bool install_logging(LoggingSettings const& settings)
{
    return process_registry().install(settings);
}

}
