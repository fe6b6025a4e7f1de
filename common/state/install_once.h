// A process-wide value that start-up installs once and everyone reads afterwards (the network
// policy, the keychain allow-list, the upload queue, ...). The first install wins; a later one is
// dropped and the first value stays, so a second start-up path can never swap state under readers.
//
// Some owners must warn about a second install and others must stay silent, each with its own text
// and log target, so this type does not log: install() returns whether it took and the caller writes
// its own warning; install_silently() says at the call site that nothing is to be reported.
//
// Threads: install from any thread; get() from any thread, lock-free. A reader sees either nothing
// or the complete value. The value is never replaced or destroyed before the holder, so a pointer
// from get() stays valid as long as the holder does. Values that change after install (a queue)
// carry their own lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::common {

template <typename T>
class InstallOnce {
public:
    constexpr InstallOnce() = default;
    InstallOnce(InstallOnce const&) = delete;
    InstallOnce& operator=(InstallOnce const&) = delete;

    // Installs `value` unless a value is installed already. Returns true when it took; on false the
    // given value is dropped and the caller logs its warning.
    [[nodiscard]] bool install(T value)
    {
        std::lock_guard lock(install_mutex_);
        if (is_installed_.load(std::memory_order_relaxed))
            return false;
        value_.emplace(std::move(value));
        is_installed_.store(true, std::memory_order_release);
        return true;
    }

    // The same as install() for owners whose second install is dropped without a message.
    void install_silently(T value) { (void)install(std::move(value)); }

    // The installed value, or nullptr before install.
    const T* get() const { return is_installed_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
    T* get() { return is_installed_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

    bool is_installed() const { return is_installed_.load(std::memory_order_acquire); }

private:
    // Serialises installers; readers never take it.
    std::mutex install_mutex_;
    std::atomic<bool> is_installed_ { false };
    // Written once under install_mutex_ before is_installed_ is published, read-only afterwards.
    std::optional<T> value_;
};

}
