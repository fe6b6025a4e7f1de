// OwnedFd: sole owner of one open file descriptor, closed when the owner goes away.
//
// The child-process layer hands out the parent's ends of a child's pipes and its pidfd this way,
// so that a descriptor is closed exactly once whatever path the caller takes. Move-only. An
// OwnedFd is not shared between threads; hand it over by moving it.
#pragma once

#include <utility>

namespace zarn::common::process {

class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd)
        : fd_(fd)
    {
    }
    OwnedFd(OwnedFd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    OwnedFd(OwnedFd const&) = delete;
    OwnedFd& operator=(OwnedFd const&) = delete;
    ~OwnedFd() { reset(); }

    bool is_valid() const { return fd_ >= 0; }
    int get() const { return fd_; }

    // Gives up ownership without closing; the caller now owns the descriptor.
    int release() { return std::exchange(fd_, -1); }

    // Closes the owned descriptor, if any, and takes ownership of fd.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}
