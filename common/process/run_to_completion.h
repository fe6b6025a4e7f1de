// run_to_completion: runs a program to its end under limits and collects what it printed, for
// short bounded queries such as "node --version".
//
// Blocking: call it from the blocking pool, never from the UI thread or the async runtime.
// Safe to call from several threads at once.
#pragma once

#include "common/process/exit_status.h"
#include "common/process/spawn.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace zarn::common::process {

struct RunLimits {
    // From spawn to the end of both output streams and the child's exit.
    std::chrono::milliseconds time_limit { 10'000 };
    // Output beyond these is read and dropped, so a talkative child never blocks on a full pipe.
    std::size_t stdout_limit_bytes = 1024 * 1024;
    std::size_t stderr_limit_bytes = 1024 * 1024;
};

struct CompletedRun {
    ExitStatus status = ExitStatus::exited(0);
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// Spawns the program with standard output and standard error piped (the options' modes for them
// are overridden; a piped standard input is closed at once, so the child reads end of file),
// reads both streams to their end, and returns the exit status with the output. The run is over
// when the child has exited and both streams have ended; then, and on every error, the child's
// whole process group is killed and the child reaped, so nothing it started outlives the call.
// Errors: the SpawnError message; "{program} timed out after {n} ms"; "read {program} output: …".
std::expected<CompletedRun, std::string> run_to_completion(SpawnOptions options, RunLimits const& limits = {});

}
