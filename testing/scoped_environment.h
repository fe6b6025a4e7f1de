// Environment variables changed for a scope. Each set() or unset() remembers what the variable held
// before (or that it was absent); the destructor, or restore(), puts every one back, the latest
// change first, so that a variable changed twice ends as it began. What a test or a test daemon
// changes in the process thus never leaks into the tests that run after it in the same binary.
//
//     zarn::test::ScopedEnvironment environment;
//     environment.set("DISPLAY", ":7");
//     environment.unset("WAYLAND_DISPLAY");
//     // … both are back as they were when `environment` goes.
//
// Not thread-safe (neither are setenv and unsetenv): use it from the test's main thread, while no
// other thread reads the environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::test {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() { restore(); }
    ScopedEnvironment(ScopedEnvironment&& other) noexcept
        : saved_(std::exchange(other.saved_, {}))
    {
    }
    ScopedEnvironment& operator=(ScopedEnvironment&& other) noexcept;
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

    // Sets the variable, or removes it for nullopt.
    void set(std::string const& name, std::optional<std::string> const& value);
    void unset(std::string const& name) { set(name, std::nullopt); }

    // Puts every changed variable back now; the object can be used again afterwards.
    void restore() noexcept;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}
