// SPDX-License-Identifier: MIT
// The pool of workers (model_jobs.h).
#include "model_jobs.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace model {

namespace {

// Explores one job in the calling process and returns its figures with at most two failures. The
// swap is of the C stream only: descriptor 1 itself stays as it was.
Outcome run_one(const Job &job, const Rules &rules) {
    Outcome out;
    // The tool prints what it wrote: its standard output goes nowhere while
    // the orders run.
    std::fflush(stdout);
    FILE *saved = stdout;
    stdout = std::fopen("/dev/null", "w");
    out.stats = explore(
        job.initial, job.processes, job.limits,
        [&](const Device &d, const std::vector<Process> &left, const std::vector<Event> &events) {
            const std::string broken = rules(job, d, left, events);
            // One broken rule can show in a great many orders, so only the first two are kept.
            // trace() has to be called here, inside the check, because it tells the steps of the
            // order being checked.
            if (!broken.empty() && out.failures.size() < 2) {
                out.failures.push_back(job.name + ": " + broken + "\nsteps:\n" + trace());
            }
        });
    std::fclose(stdout);
    stdout = saved;
    if (std::getenv("LM48560_INTERLEAVINGS_EACH") != nullptr) {
        std::fprintf(stderr, "  %s: %llu states\n", job.name.c_str(),
                     static_cast<unsigned long long>(out.stats.states));
    }
    return out;
}

// A fresh Outcome counts as complete with zero figures, so it is a neutral start for a sum; one
// incomplete part makes the total incomplete for good.
void add(Outcome &total, Outcome &&o) {
    total.stats.runs += o.stats.runs;
    total.stats.states += o.stats.states;
    total.stats.finals += o.stats.finals;
    total.stats.complete = total.stats.complete && o.stats.complete;
    for (std::string &f : o.failures) {
        total.failures.push_back(std::move(f));
    }
}

// A worker's outcome on its pipe: the four figures, then each failure's
// length and text.
void put(std::string &wire, std::uint64_t value) {
    // Eight bytes in the host's own order, which is enough since both ends of the pipe are forks
    // of one program.
    wire.append(reinterpret_cast<const char *>(&value), sizeof value);  // NOLINT(*reinterpret-cast)
}

// Relies on `at` never passing the end of `wire`, or the unsigned subtraction would wrap. When too
// few bytes are left, `at` and `value` stay as they were.
bool take(const std::string &wire, std::size_t &at, std::uint64_t &value) {
    if (wire.size() - at < sizeof value) {
        return false;
    }
    std::memcpy(&value, wire.data() + at, sizeof value);
    at += sizeof value;
    return true;
}

// The order of the fields must match decode(). Two failures of 5 and 3 bytes make 32 + 13 + 11 =
// 56 bytes.
std::string encode(const Outcome &o) {
    std::string wire;
    put(wire, o.stats.runs);
    put(wire, o.stats.finals);
    put(wire, o.stats.states);
    put(wire, o.stats.complete ? 1 : 0);
    for (const std::string &f : o.failures) {
        put(wire, f.size());
        wire += f;
    }
    return wire;
}

// No count of failures is sent: the loop must use up the wire exactly, and a wire cut off inside a
// field gives false, with `o` perhaps partly filled.
bool decode(const std::string &wire, Outcome &o) {
    std::size_t at = 0;
    std::uint64_t complete = 0;
    if (!take(wire, at, o.stats.runs) || !take(wire, at, o.stats.finals) ||
        !take(wire, at, o.stats.states) || !take(wire, at, complete)) {
        return false;
    }
    o.stats.complete = complete == 1;
    for (std::uint64_t size = 0; at < wire.size();) {
        if (!take(wire, at, size) || wire.size() - at < size) {
            return false;
        }
        const auto length = static_cast<std::size_t>(size);  // fits: checked against the wire
        o.failures.emplace_back(wire, at, length);
        at += length;
    }
    return true;
}

// A write to a pipe may take only part of the bytes, so it goes on from `done`.
bool write_all(int fd, const std::string &bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns at end of file, which comes only once every copy of the pipe's write end is closed.
std::string read_all(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::size_t workers_for(std::size_t jobs) {
    const char *env = std::getenv("LM48560_INTERLEAVINGS_JOBS");
    long n = env != nullptr ? std::strtol(env, nullptr, 10) : sysconf(_SC_NPROCESSORS_ONLN);
    // Text that is no number reads as 0 and sysconf may give -1; both become one worker. With 8
    // processors and 3 jobs the result is 3.
    n = std::max(n, 1L);
    return std::min(static_cast<std::size_t>(n), std::max(jobs, std::size_t{1}));
}

}  // namespace

Outcome run_jobs(const std::vector<Job> &jobs, const Rules &rules) {
    Outcome total;
    const std::size_t workers = workers_for(jobs.size());
    // explore() keeps its state in globals, so orders run in parallel only in separate processes,
    // never in threads.
    if (workers == 1) {
        for (const Job &job : jobs) {
            add(total, run_one(job, rules));
        }
        return total;
    }
    // The next job to take, shared by the workers.
    void *shared = mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        total.failures.push_back(std::string("cannot share the job counter: ") +
                                 std::strerror(errno));
        return total;
    }
    auto *next = new (shared) std::atomic<std::size_t>(0);
    std::vector<std::pair<pid_t, int>> pool;
    // Output still buffered here would be copied into each child and printed again by its own
    // flush.
    std::fflush(nullptr);
    for (std::size_t w = 0; w < workers; ++w) {
        int fds[2];
        if (pipe(fds) != 0) {
            total.failures.push_back(std::string("cannot make a pipe: ") + std::strerror(errno));
            break;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Outcome mine;
            // fetch_add hands each index to one worker only, so a worker with short jobs simply
            // takes more of them.
            for (std::size_t i; (i = next->fetch_add(1)) < jobs.size();) {
                add(mine, run_one(jobs[i], rules));
            }
            std::fflush(nullptr);
            _exit(write_all(fds[1], encode(mine)) ? 0 : 1);
        }
        // Without this the parent would hold a write end itself, and read_all() would wait for
        // ever.
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            total.failures.push_back(std::string("cannot fork a worker: ") + std::strerror(errno));
            break;
        }
        pool.emplace_back(pid, fds[0]);
    }
    for (const auto &[pid, fd] : pool) {
        // Read before waitpid: a worker whose outcome overfills the pipe blocks until it is read,
        // and could not exit.
        const std::string wire = read_all(fd);
        close(fd);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        Outcome o;
        // `status` is the raw wait status, so on Linux a worker's exit with 1 is reported as 256.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !decode(wire, o)) {
            total.failures.push_back("a worker of the model ended with status " +
                                     std::to_string(status) + " before it told its outcome");
            total.stats.complete = false;
            continue;
        }
        add(total, std::move(o));
    }
    munmap(shared, sizeof(std::atomic<std::size_t>));
    return total;
}

}  // namespace model
