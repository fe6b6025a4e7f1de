// The process's logger: one Logger per module target, a filter from ZARN_LOG ("info" when absent),
// colour from ZARN_LOG_STYLE ("always", "never", anything else automatic), records on standard error
// in the format of log_line_format.h.
//
// Start-up calls install_logging once, first thing. Until then every Logger exists but writes
// nothing; afterwards each one writes what the filter lets through. A second install is dropped
// without a message (the warnings about its filter text are still shown, since the
// filter text is read first).
//
// The process-wide loggers live in a registry that is never destroyed, so references returned by
// logger() stay valid for the whole process, even during static destruction. Safe from any thread.
//
// Never log command arguments, IPC replies, tokens or secret values.
#pragma once

#include <string_view>

#include "common/logging/logger.h"

namespace zarn::common::logging {

struct LoggingSettings;

// The process-wide logger of `target` ("zarn_edge_core::ws::client"). Cheap enough to call per
// record; callers on hot paths keep the reference.
Logger& logger(std::string_view target);

// Installs the process-wide output from the process environment. False when an earlier install
// already did (this one is then dropped).
bool install_logging();
// The same with seams for environment, output, terminal check and clock (log_registry.h).
bool install_logging(LoggingSettings const& settings);

}
