// SPDX-License-Identifier: MIT
// lm48560-guard: the second owner of a timed switch-on's end. The chip
// library starts it (posix_spawn, a session of its own, every signal at its
// default action) for each timed switch-on, with the switch's ticket, slot,
// deadline and the caller's process id:
//
//     lm48560-guard TICKET SLOT DEADLINE CALLER
//
// A program of the library's starts the library's lm48560-guard; the tools
// start their own executable under that name, which runs the same code.
// It watches the caller, its parent, through a pidfd (or, on a kernel
// without pidfds, by its parent's id), and ends the switch as the caller's
// own timed end would: at once when the caller dies first, at the deadline
// when the caller is still there (stopped, or stuck); unless a later switch
// stands. It starts before the switch's chip step, so it also ends a switch
// whose caller died before recording it. The caller ends it after its own
// timed end. It prints nothing; its exit status is 0, 1 when a step failed, 2 for
// arguments that are not its caller's.
#include "guard.h"

#include "siren.h"
#include "siren_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace {

// At the deadline the caller's own timed end comes first, and the caller
// ends its guardian right after it: the guardian acts at the deadline only
// when the caller has not done so by this much later (it is stopped).
constexpr std::uint64_t caller_first_ns = 200000000;

bool parse(const char *text, std::uint64_t most, std::uint64_t &value) {
    value = 0;
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' ||
            value > (most - static_cast<unsigned>(*text - '0')) / 10) {
            return false;
        }
        value = (value * 10) + static_cast<unsigned>(*text - '0');
    }
    return true;
}

// Standard descriptors on /dev/null and every other one closed: nothing of
// the caller's stays open here.
void fresh_descriptors() {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0 && null != fd) {
            dup2(null, fd);
        }
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    const long most = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) {
        close(static_cast<int>(fd));
    }
}

// A pidfd of the caller, which must still be this process's parent (so that
// the descriptor is of the caller, not of a process that took its id): -1
// without pidfds; -2 when the caller is gone.
int watch(pid_t caller) {
    if (getppid() != caller) {
        return -2;
    }
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(syscall(SYS_pidfd_open, caller, 0U));
    if (fd >= 0 && getppid() != caller) {
        close(fd);
        return -2;
    }
#endif
    return fd < 0 ? -1 : fd;
}

// Waits until `deadline`, or until the caller is gone.
void wait_for(int pidfd, pid_t caller, std::uint64_t deadline) {
    for (;;) {
        const std::uint64_t now = siren::steps::now_ns();
        if (now >= deadline) {
            return;
        }
        std::uint64_t left = deadline - now;
        if (pidfd < 0 && left > siren::steps::nap_ns) {
            left = siren::steps::nap_ns;  // no pidfd: the parent's id tells
        }
        const timespec timeout{static_cast<time_t>(left / 1000000000U),
                               static_cast<long>(left % 1000000000U)};
        pollfd gone{pidfd, POLLIN, 0};
        const int n = ppoll(&gone, pidfd >= 0 ? 1 : 0, &timeout, nullptr);
        if ((n > 0 && gone.revents != 0) || getppid() != caller) {
            return;
        }
    }
}

}  // namespace

int guard_main(int argc, char **argv) {
    // Named as the program it is, whichever file it was started from.
    prctl(PR_SET_NAME, siren::steps::guard_name, 0, 0, 0);
    fresh_descriptors();
    std::uint64_t ticket = 0;
    std::uint64_t slot = 0;
    std::uint64_t deadline = 0;
    std::uint64_t caller = 0;
    if (argc != 5 || !parse(argv[1], UINT64_MAX, ticket) ||
        !parse(argv[2], siren::record_slots - 1, slot) || !parse(argv[3], UINT64_MAX, deadline) ||
        !parse(argv[4], INT_MAX, caller) || caller < 2) {
        return 2;
    }
    const siren::Place place{ticket, static_cast<int>(slot)};
    const auto pid = static_cast<pid_t>(caller);
    // The caller's death or the deadline, whichever comes first: the switch
    // ends then, unless a later switch stands.
    // A deadline already past (a switch-on that ends at once) gives the
    // caller its time from here.
    const std::uint64_t now = siren::steps::now_ns();
    const int pidfd = watch(pid);
    if (pidfd != -2) {
        wait_for(pidfd, pid, (deadline > now ? deadline : now) + caller_first_ns);
    }
    siren::clear_failure();
    return siren::end_switch(place, true) < 0 ? 1 : 0;
}
