// The executable's entry. It sets up what the whole process shares (the logger, the ignored
// SIGPIPE) and then starts the application shell. The shell is assembled in later steps of the
// build-out; until then the program says so and ends with a failure code.
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/process/spawn.h"

int main()
{
    zarn::common::logging::install_logging();
    // A peer that closes a pipe or socket must give an error value, never kill the process.
    zarn::common::process::ignore_sigpipe_process_wide();

    auto& log = zarn::common::logging::logger("zarn_desktop_lib");
    ZARN_LOG_ERROR(log, "the application shell is not part of this build yet");
    return 1;
}
