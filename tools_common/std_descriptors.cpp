// SPDX-License-Identifier: MIT
#include "std_descriptors.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace tools {

bool open_std_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, as those below are open.
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            return false;
        }
    }
    return true;
}

int flush_stdout() {
    if (std::fflush(stdout) != 0) {
        return errno != 0 ? -errno : -EIO;
    }
    return std::ferror(stdout) != 0 ? -EIO : 0;
}

}  // namespace tools
