// A real Secret Service for tests: a private D-Bus session bus (dbus-daemon with a configuration
// of our own, so that nothing is started by bus activation) and gnome-keyring-daemon's secrets
// component on it, its login keyring created and unlocked with a test password. Everything the
// keyring writes stays in the given folder; the user's own keyring and bus are never touched.
//
//     zarn::test::TempFolder folder { "zarn-keyring" };
//     auto keyring = zarn::test::KeyringDaemon::start(folder.path());
//     ASSERT_TRUE(keyring) << keyring.error();
//     (*keyring)->export_bus_address(); // before the first D-Bus use of this process
//     … keyring.reset() puts DBUS_SESSION_BUS_ADDRESS back as it was
//
// GLib keeps the first session-bus connection of a process for good, so a process uses one
// daemon: start it once (a suite fixture), before anything in the process talks to D-Bus.
// Destroying the object ends the keyring and the bus (process groups killed and reaped) and puts
// back what export_bus_address() changed.
//
// Needs dbus-daemon, dbus-send and gnome-keyring-daemon on the PATH. Not thread-safe; tests call
// it from their main thread, which must outlive the daemons (the children die with it).
#pragma once

#include "common/process/child.h"
#include "testing/scoped_environment.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace zarn::test {

class KeyringDaemon {
public:
    struct Options {
        std::string password = "zarn-test-keyring";
        // For the bus to print its address and for the keyring to own its bus name.
        std::chrono::milliseconds start_limit { 15'000 };
        // False: the bus alone, a session where no Secret Service is installed.
        bool with_keyring = true;
    };

    static std::expected<std::unique_ptr<KeyringDaemon>, std::string> start(
        std::filesystem::path const& folder, Options const& options);
    static std::expected<std::unique_ptr<KeyringDaemon>, std::string> start(std::filesystem::path const& folder)
    {
        return start(folder, Options {});
    }

    ~KeyringDaemon();
    KeyringDaemon(KeyringDaemon const&) = delete;
    KeyringDaemon& operator=(KeyringDaemon const&) = delete;

    // "unix:path=…,guid=…".
    std::string const& bus_address() const { return bus_address_; }
    // Sets DBUS_SESSION_BUS_ADDRESS of this process to the private bus, until this object goes.
    void export_bus_address();

private:
    KeyringDaemon(common::process::Child bus, std::string bus_address);

    common::process::Child bus_;
    std::string bus_address_;
    std::unique_ptr<common::process::Child> keyring_;
    ScopedEnvironment environment_;
};

}
