// SPDX-License-Identifier: MIT
// Committing the store runs the device's nvram command, as every other
// program on the device does. It is started directly, without a shell, so no
// folder name can change what runs: first the nvram beside this executable
// (the build folder, or sbin after an install), else the one on PATH.
#include "cli.h"

#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The nvram beside /proc/self/exe, if there is one.
bool sibling_nvram(std::array<char, PATH_MAX> &path) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return false;
    }
    path[static_cast<std::size_t>(n)] = '\0';
    char *slash = std::strrchr(path.data(), '/');
    constexpr std::string_view name = "/nvram";
    if (slash == nullptr ||
        static_cast<std::size_t>(slash - path.data()) + name.size() + 1 > path.size()) {
        return false;
    }
    std::memcpy(slash, name.data(), name.size() + 1);
    return access(path.data(), X_OK) == 0;
}

}  // namespace

int commit_store() {
    std::array<char, PATH_MAX> path{};
    const bool beside = sibling_nvram(path);
    std::array<char, 8> name = {"nvram"};
    std::array<char, 8> verb = {"commit"};
    std::array<char *, 3> argv = {name.data(), verb.data(), nullptr};
    // Standard output stays in its buffer until the tool ends: flushing it
    // here would let a closed pipe (SIGPIPE) stop the tool before its commit.
    pid_t pid = 0;
    const int rc = beside ? posix_spawn(&pid, path.data(), nullptr, nullptr, argv.data(), environ)
                          : posix_spawnp(&pid, "nvram", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        fail(-rc, "cannot run \"nvram commit\"");
        return -rc;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            const int err = errno;
            fail(-err, "cannot run \"nvram commit\"");
            return -err;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    if (WIFEXITED(status)) {
        fail(0, "\"nvram commit\" failed with exit status %d", WEXITSTATUS(status));
    } else {
        fail(0, "\"nvram commit\" was killed by signal %d", WTERMSIG(status));
    }
    return -EIO;
}
