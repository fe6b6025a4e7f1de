/*
 * Starts a child process for a request and turns the way it ended into success or an error text.
 * Both methods of the opener go through launch(), which spawns, waits up to the limit and judges
 * the exit; the methods add the prefix that names the request. For the microphone settings, a
 * search over the candidate programs comes first. The options are const and launch() works on
 * locals, so concurrent calls share no changing state.
 */
#include "platform/opener/opener_xdg.h"

#include "common/process/spawn.h"

#include <cstdlib>
#include <thread>
#include <utility>

namespace zarn::platform::opener {

namespace {

namespace process = common::process;

// xdg-open's documented exit codes.
std::string xdg_open_exit_meaning(int code)
{
    switch (code) {
    case 1:
        return "error in command line syntax";
    case 2:
        return "the file does not exist";
    case 3:
        return "no program to open it was found";
    case 4:
        return "the program that opens it failed";
    default:
        return "failed";
    }
}

// Starts the program and waits up to the limit. Nothing: it ended with code 0 or is still running
// (then a background thread reaps it when it ends). Otherwise the cause of the failure.
std::expected<void, std::string> launch(
    std::string const& program, std::vector<std::string> arguments, std::chrono::milliseconds wait_limit)
{
    auto child = process::spawn(process::SpawnOptions {
        .program = program,
        .arguments = std::move(arguments),
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Null,
        .stderr_mode = process::Stdio::Null,
        // The opened application may outlive this call and the program alike.
        .kill_on_drop = false,
    });
    if (!child)
        return std::unexpected(child.error().message());
    auto ended = child->wait_for(wait_limit);
    if (!ended)
        return std::unexpected("wait for " + program + ": " + ended.error());
    // An empty result means that the limit passed first. The child moves into the detached thread,
    // whose wait() reaps it, so this call can return without leaving a zombie behind.
    if (!*ended) {
        std::thread([running = std::move(*child)] { (void)running.wait(); }).detach();
        return {};
    }
    process::ExitStatus const& status = **ended;
    if (status.success())
        return {};
    // With the default program, code 3 gives "xdg-open no program to open it was found (...)", and
    // open() puts "open {target}: " in front. A status without an exit code takes the last return.
    if (auto code = status.code())
        return std::unexpected(program + " " + xdg_open_exit_meaning(*code) + " (" + status.text() + ")");
    return std::unexpected(program + " ended by " + status.text());
}

class XdgOpener final : public Opener {
public:
    explicit XdgOpener(XdgOpenerOptions options)
        : options_(std::move(options))
    {
    }

    std::expected<void, std::string> open(std::string_view target) override
    {
        auto opened = launch(options_.program, { std::string(target) }, options_.wait_limit);
        if (!opened)
            return std::unexpected("open " + std::string(target) + ": " + opened.error());
        return {};
    }

    std::expected<void, std::string> open_microphone_settings() override
    {
        std::string search_path;
        // A search path in the options replaces PATH even when it is empty; with neither set, the
        // search gets an empty string.
        if (options_.search_path) {
            search_path = *options_.search_path;
        } else if (char const* path = std::getenv("PATH")) {
            search_path = path;
        }
        std::string looked_for;
        for (SettingsProgram const& candidate : options_.microphone_settings_programs) {
            auto found = process::find_program(candidate.program, search_path);
            if (!found) {
                looked_for += (looked_for.empty() ? "" : ", ") + candidate.program;
                continue;
            }
            // The first program found settles the outcome: if it fails, later candidates are not
            // tried. The found path is launched, not the bare name, so the binary is the one the
            // search chose.
            auto opened = launch(found->string(), candidate.arguments, options_.wait_limit);
            if (!opened)
                return std::unexpected("open microphone settings: " + opened.error());
            return {};
        }
        return std::unexpected("open microphone settings: no settings program found (looked for " + looked_for + ")");
    }

private:
    XdgOpenerOptions const options_;
};

}

std::shared_ptr<Opener> make_xdg_opener(XdgOpenerOptions options)
{
    return std::make_shared<XdgOpener>(std::move(options));
}

}
