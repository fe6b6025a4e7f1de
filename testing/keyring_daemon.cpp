/*
 * Runs a private message bus and, unless the options turn it off, a keyring process on it, and
 * hands them over only once the keyring owns its bus name. start() writes the bus configuration,
 * spawns the bus and reads its address from a pipe. It then passes that address to the keyring
 * through the environment and the password through standard input, and asks the bus about the name
 * until it is taken. One deadline spans both waits. The object exists as soon as the bus has an
 * address, so that a later failure takes the bus down with it.
 */
#include "testing/keyring_daemon.h"

#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace zarn::test {

namespace {

namespace process = common::process;
using Clock = std::chrono::steady_clock;

// A session bus that only routes messages: no service files, so a name nobody owns stays unowned
// instead of starting the system's gnome-keyring with the user's real home.
std::string bus_configuration(std::filesystem::path const& socket_folder)
{
    // With unix:dir the bus picks a socket name of its own inside the folder, so the address is
    // not known until the bus prints it. The default policy must allow owning names, or the
    // keyring could not take its own.
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        + socket_folder.string()
        + "</listen>\n"
          "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "    <allow own=\"*\"/>\n"
          "  </policy>\n"
          "</busconfig>\n";
}

// Both children get this same set. The subfolder names must match the ones start() creates before
// it spawns anything.
std::vector<std::pair<std::string, std::string>> private_environment(std::filesystem::path const& folder)
{
    return {
        { "HOME", folder.string() },
        { "XDG_DATA_HOME", (folder / "data").string() },
        { "XDG_CONFIG_HOME", (folder / "config").string() },
        { "XDG_CACHE_HOME", (folder / "cache").string() },
        { "XDG_RUNTIME_DIR", (folder / "run").string() },
    };
}

// Reads the first line the bus prints (its address) within the time limit.
std::expected<std::string, std::string> read_address_line(int fd, Clock::time_point deadline)
{
    // The address may arrive over several reads, so the pieces are gathered here until a newline
    // shows up.
    std::string text;
    while (true) {
        // Looking before waiting means a complete line is returned even if the deadline has just
        // passed. Anything after the newline is dropped.
        auto newline = text.find('\n');
        if (newline != std::string::npos)
            return text.substr(0, newline);
        // Worked out afresh each round, so that signals and partial lines cannot stretch the time
        // limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::unexpected("dbus-daemon printed no address in time");
        pollfd waiting { .fd = fd, .events = POLLIN, .revents = 0 };
        int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(std::string("poll dbus-daemon output: ") + std::strerror(errno));
        // A poll that timed out goes round once more, and the check of the time left turns it into
        // the error.
        if (ready == 0)
            continue;
        char buffer[512];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero is the end of the pipe: the bus closed its output before a whole line came. A
        // failed read is reported the same way.
        if (count <= 0)
            return std::unexpected("dbus-daemon ended before printing its address");
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// Asks the bus itself rather than the service, so the question works while nobody owns the name.
// False means that the bus answered no; an error means that the question could not be put or
// answered. The time limit is for this one call.
std::expected<bool, std::string> name_has_owner(std::string const& bus_address, std::string const& name)
{
    auto asked = process::run_to_completion(
        process::SpawnOptions {
            .program = "dbus-send",
            .arguments = { "--bus=" + bus_address, "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name },
            .stdin_mode = process::Stdio::Null,
        },
        process::RunLimits { .time_limit = std::chrono::milliseconds(5'000) });
    if (!asked)
        return std::unexpected(asked.error());
    if (!asked->status.success())
        return std::unexpected("dbus-send: " + asked->status.text() + ": " + asked->stderr_bytes);
    return asked->stdout_bytes.find("boolean true") != std::string::npos;
}

}

KeyringDaemon::KeyringDaemon(process::Child bus, std::string bus_address)
    : bus_(std::move(bus))
    , bus_address_(std::move(bus_address))
{
}

// After the body the members go in reverse order of declaration: environment_ first, bus_ last, so
// this process stops pointing at the bus before the bus ends.
KeyringDaemon::~KeyringDaemon()
{
    // The keyring first, so that it never sees its bus vanish under it.
    keyring_.reset();
}

std::expected<std::unique_ptr<KeyringDaemon>, std::string> KeyringDaemon::start(
    std::filesystem::path const& folder, Options const& options)
{
    auto const deadline = Clock::now() + options.start_limit;
    std::error_code error;
    for (char const* sub : { "data", "config", "cache", "run" }) {
        std::filesystem::create_directories(folder / sub, error);
        if (error)
            return std::unexpected("create " + (folder / sub).string() + ": " + error.message());
    }
    // Replaces the mode with 0700, which the XDG rules ask of a runtime folder.
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all, error);

    auto const config_path = folder / "bus.conf";
    {
        // The inner scope closes the stream, so the whole file is written out before the bus reads
        // it.
        std::ofstream config(config_path);
        config << bus_configuration(folder / "run");
        if (!config)
            return std::unexpected("write " + config_path.string());
    }

    // --nofork keeps the bus as our direct child, so the Child held here is the bus itself.
    // --print-address=1 sends the address to descriptor 1, the pipe read below.
    auto bus = process::spawn(process::SpawnOptions {
        .program = "dbus-daemon",
        .arguments = { "--config-file=" + config_path.string(), "--print-address=1", "--nofork" },
        .environment_additions = private_environment(folder),
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Pipe,
        .stderr_mode = process::Stdio::Inherit,
    });
    if (!bus)
        return std::unexpected(bus.error().message());
    process::OwnedFd bus_output = bus->take_stdout();
    auto address = read_address_line(bus_output.get(), deadline);
    if (!address)
        return std::unexpected(address.error());

    // The constructor is private, which rules out make_unique. The address is copied because the
    // keyring's environment needs it again below.
    std::unique_ptr<KeyringDaemon> daemon(new KeyringDaemon(std::move(*bus), *address));
    if (!options.with_keyring)
        return daemon;

    auto environment = private_environment(folder);
    environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", *address);
    // --foreground keeps this process as our child, for try_wait() below. Without the display
    // variables it has no screen to open a prompt on.
    auto keyring = process::spawn(process::SpawnOptions {
        .program = "gnome-keyring-daemon",
        .arguments = { "--foreground", "--unlock", "--components=secrets" },
        .environment_removals = { "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK" },
        .environment_additions = std::move(environment),
        .stdin_mode = process::Stdio::Pipe,
        .stdout_mode = process::Stdio::Null,
        .stderr_mode = process::Stdio::Null,
    });
    if (!keyring)
        return std::unexpected(keyring.error().message());
    {
        // The unlock password is read from standard input up to its end.
        process::OwnedFd input = keyring->take_stdin();
        // A pipe may take only part of a write, so the view shrinks to what is still unsent. An
        // empty password sends nothing and the keyring sees the end at once.
        std::string_view password = options.password;
        while (!password.empty()) {
            ssize_t written = ::write(input.get(), password.data(), password.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return std::unexpected(std::string("write keyring password: ") + std::strerror(errno));
            password.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    daemon->keyring_ = std::make_unique<process::Child>(std::move(*keyring));

    // The name is asked for first, then an early exit, then the deadline, so at least one question
    // is put even when the bus used up the time.
    while (true) {
        auto owned = name_has_owner(daemon->bus_address_, "org.freedesktop.secrets");
        if (!owned)
            return std::unexpected(owned.error());
        if (*owned)
            return daemon;
        auto ended = daemon->keyring_->try_wait();
        if (ended && *ended)
            return std::unexpected("gnome-keyring-daemon ended early: " + (*ended)->text());
        if (Clock::now() >= deadline)
            return std::unexpected("gnome-keyring-daemon did not take org.freedesktop.secrets in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The keyring does not depend on this, as it got the address when it was spawned; it is for D-Bus
// clients in this process.
void KeyringDaemon::export_bus_address()
{
    environment_.set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
}

}
