/*
 * Keeps the earlier values in a list that restore() replays from the back through put(), where
 * nullopt stands for an absent variable.
 */
#include "testing/scoped_environment.h"

#include <cstdlib>

namespace zarn::test {

namespace {

void put(std::string const& name, std::optional<std::string> const& value)
{
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}

ScopedEnvironment& ScopedEnvironment::operator=(ScopedEnvironment&& other) noexcept
{
    if (this != &other) {
        // This object's own changes are undone first; taking over the other list without that
        // would lose the values needed to undo them.
        restore();
        saved_ = std::exchange(other.saved_, {});
    }
    return *this;
}

void ScopedEnvironment::set(std::string const& name, std::optional<std::string> const& value)
{
    char const* before = std::getenv(name.c_str());
    saved_.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
    put(name, value);
}

void ScopedEnvironment::restore() noexcept
{
    for (auto change = saved_.rbegin(); change != saved_.rend(); ++change)
        put(change->first, change->second);
    saved_.clear();
}

}
