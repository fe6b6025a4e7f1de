#include "common/process/owned_fd.h"

#include <unistd.h>

namespace zarn::common::process {

void OwnedFd::reset(int fd)
{
    // close() is not retried on EINTR: on Linux the descriptor is gone either way, and a retry
    // could close a descriptor that another thread has just been given the same number for.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

}
