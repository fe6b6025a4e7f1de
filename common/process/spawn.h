// Starting child processes: spawn() runs a program with an argument vector, never through a
// shell, and returns a Child (child.h) that owns the process.
//
// Every child (except a detached one, below):
// - leads a new process group of its own, so that kill_group() reaches everything it starts;
// - gets SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG). The kernel ties this
//   to the spawning THREAD, not to the process: spawn only from threads that live as long as the
//   child should (the runtime's pools, the UI thread), never from a short-lived helper thread;
// - starts with every signal unblocked and every signal at its default action. This matters for
//   SIGPIPE in particular: we ignore it process-wide, and an ignored signal would survive exec;
// - inherits no descriptor but its three standard streams: our own descriptors are all
//   O_CLOEXEC, and any that a library opened without that flag are marked close-on-exec in the
//   child before exec.
// Failures up to and including exec (a missing program, a working folder that does not exist)
// come back from spawn() as a SpawnError, not as a child that exits with 127.
//
// A child in its own process group is not in the terminal's foreground group: with Inherit for
// standard input, a child that reads from the terminal is stopped (SIGTTIN).
//
// Thread rules: spawn() and find_program() may be called from any thread at once. spawn() reads
// the environment when it is called; other threads must not setenv()/unsetenv() meanwhile
// (they must not anyway: the C library's environment is not thread-safe).
#pragma once

#include "common/process/child.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::common::process {

// What a child's standard stream is connected to.
enum class Stdio {
    Null,    // /dev/null
    Inherit, // the same stream as ours
    Pipe,    // a pipe whose other end the Child holds
    // A descriptor of the caller's, named by the stream's `*_descriptor` option. The caller keeps
    // owning it (spawn() neither closes nor takes it); the child gets a copy as that stream. Keep
    // it O_CLOEXEC like every descriptor, so that no other child inherits it.
    Descriptor,
};

// How long a child may live.
enum class Lifetime {
    // A new process group, and SIGKILL when the spawning thread ends.
    TiedToParent,
    // A new session (so also a new process group) and no death signal: the child outlives the
    // program. Pair it with kill_on_drop = false, or dropping the Child still kills it.
    Detached,
};

enum class EnvironmentBase {
    Inherit, // our environment at the time of spawn(), then removals and additions
    Clear,   // only the additions
};

// Every member has an initializer so that designated initializers may leave any of them out.
struct SpawnOptions {
    // A path (anything with a '/'; a relative one is taken from the child's working folder), or a
    // bare name looked up with find_program() in the PATH of the child's environment (execvp()'s
    // "/bin:/usr/bin" when that has no PATH).
    std::string program {};
    // The arguments after the program name; the child's argv[0] is `program` as given.
    std::vector<std::string> arguments {};

    EnvironmentBase environment_base = EnvironmentBase::Inherit;
    // Names to drop from the inherited environment.
    std::vector<std::string> environment_removals {};
    // Prefixes of names to drop from the inherited environment (exact, case-sensitive).
    std::vector<std::string> environment_removal_prefixes {};
    // Name and value pairs, applied after the removals; a later pair for a name wins.
    std::vector<std::pair<std::string, std::string>> environment_additions {};

    // The child's working folder; ours when unset or empty.
    std::optional<std::filesystem::path> working_folder {};

    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // The descriptors of streams whose mode is Stdio::Descriptor.
    int stdin_descriptor = -1;
    int stdout_descriptor = -1;
    int stderr_descriptor = -1;

    // See child.h: destroying the Child kills its whole process group and reaps it.
    bool kill_on_drop = true;
    Lifetime lifetime = Lifetime::TiedToParent;
};

// Why spawn() failed. Converts to its message(), so TRY() passes it up into functions whose
// error type is std::string.
struct SpawnError {
    // The program as given in the options.
    std::string program;
    // The step that failed, for steps other than running the program itself ("pipe", "fork",
    // "working folder '/x'", …); empty when exec failed or the program was not found.
    std::string step;
    // The errno of the failure; 0 for a refused option, which `detail` then describes.
    int error_number = 0;
    std::string detail;

    // The cause alone: "No such file or directory (os error 2)", or the detail.
    std::string reason() const;
    // "spawn {program}: {reason}", with "{step}: " before the reason when a step is named.
    std::string message() const;
    operator std::string() const { return message(); }
};

std::expected<Child, SpawnError> spawn(SpawnOptions const& options);

// A child that outlives the program: a new session, no death signal, its standard streams on
// /dev/null, not killed when the Child is dropped. Whoever holds the Child should still wait for
// it (async_wait, child_async.h) and drop it afterwards, which reaps it.
std::expected<Child, SpawnError> spawn_detached(std::string program, std::vector<std::string> arguments);

// Looks a program up the way execvp() does: a name with a '/' is returned unchanged; otherwise
// each folder of the colon-separated search path is tried in turn (an empty entry is the current
// folder) and the first executable regular file is returned. nullopt when there is none.
// Relative entries are made absolute against our working folder.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_env);

// Sets SIGPIPE to ignored for the whole process, so that writing to a pipe whose reader has
// gone gives EPIPE instead of ending the program. Call once at start-up, before any thread that
// writes to a child starts. Children get the default action back (see above).
void ignore_sigpipe_process_wide();

}
