// SPDX-License-Identifier: MIT
// A program of the device's with signals, threads and children of its own,
// built against the installed library (tests/consumers/signals.sh): it
// switches the siren on for a stored duration in one of the ways below, says
// what it saw and fails for what it must not see. The script checks the chip
// and the records at the end (the switch-on's guardian silences the siren of
// a process that dies).
//
//   handled, alarm, flood  SIGUSR1 (flood: a flood of it) or alarm(1) with a
//                  handler: it runs, and the wait goes on to its end
//   blocked        SIGTERM blocked to be taken later: it stays pending
//   default, thread  SIGTERM at its default action, to the waiting thread or
//                  to the main one; kill: SIGKILL, during an hour's wait
//   daemon         every signal blocked, a worker's switch-on, SIGTERM taken
//                  by sigwaitinfo, and main returns
//   stale          on, another process's "signal off", on again: it sounds
//   fork           a child forked during a worker's switch-on dies of SIGTERM
//                  at once, the siren still on; a child's own switch-on is not
//                  refused for the parent's, and ends the parent's wait
//   system         after system(), SIGINT is at its default action
//   cancel         a cancelled thread's switch-on goes on to its end
//   closed         0, 1 and 2 closed: the library takes none of them (exit
//                  status 3 store, 4 on, 5 chip after it, 6 off, 7 open)
//   first_use      8 threads switch off at once: one lock file descriptor
//   switched_off   another thread's switch-off ends a worker's wait at once
#define _GNU_SOURCE
#include <lm48560_api.h>
#include <platform.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t handled;

static void count(int sig) {
    (void)sig;
    handled++;
}

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

// The stored duration, as a program stores it (no commit: the working copy
// is what the switch-on reads).
static int store_duration(const char *seconds) {
    const int rc = zemoNvramConfig_set(LM48560_DURATION_KEY, seconds);
    if (rc < 0) {
        fprintf(stderr, "cannot store %s: %d\n", LM48560_DURATION_KEY, rc);
    }
    return rc;
}

static int shutdown_register(void) { return lm48560_get_cmd(0, LM48560_CMD_GET_SHUTDOWN); }

// `sig` to `target` after `after_ms`: once, or (flood) on and on until `done`.
struct delivery {
    pthread_t target;
    int sig;
    long after_ms;
    int flood;
    atomic_int done;
};

static void *deliver(void *arg) {
    struct delivery *d = arg;
    pause_ms(d->after_ms);
    do {
        pthread_kill(d->target, d->sig);
    } while (d->flood && !atomic_load(&d->done));
    return NULL;
}

// Switches on for `duration` seconds with `sig` sent to this thread after
// 300 ms, or (flood) all through the call (0: none); the call must return 0
// after the whole wait.
static int whole_wait(const char *duration, int sig, int flood) {
    if (store_duration(duration) < 0) {
        return 1;
    }
    struct delivery d = {pthread_self(), sig, flood ? 0 : 300, flood, 0};
    pthread_t sender;
    if (sig != 0 && pthread_create(&sender, NULL, deliver, &d) != 0) {
        return 1;
    }
    const double start = seconds_now();
    const int rc = lm48560_set_signal_on(0);
    const double took = seconds_now() - start;
    atomic_store(&d.done, 1);
    if (sig != 0) {
        pthread_join(sender, NULL);
    }
    printf("returned %d after %.1f s, handler ran %d times\n", rc, took, (int)handled);
    return rc == 0 && took >= atof(duration) - 0.1 ? 0 : 1;
}

// A worker's switch-on: what it returned, how long it took, when it returned,
// and whether the thread went on past a cancellation point.
struct timed {
    int rc, past_cancel;
    atomic_int returned;
    double took, ended;
};

static void *timed_on(void *arg) {
    struct timed *t = arg;
    const double start = seconds_now();
    t->rc = lm48560_set_signal_on(0);
    t->ended = seconds_now();
    t->took = t->ended - start;
    t->returned = 1;
    return NULL;
}

static void *cancelled_on(void *arg) {
    timed_on(arg);
    pthread_testcancel();  // a cancel that came during the call acts here
    ((struct timed *)arg)->past_cancel = 1;
    return NULL;
}

// Stores `duration` and runs `body` on `t` in a worker thread.
static int start_worker(pthread_t *worker, const char *duration, void *(*body)(void *),
                        struct timed *t) {
    return store_duration(duration) < 0 || pthread_create(worker, NULL, body, t) != 0 ? -1 : 0;
}

static int handled_case(void) { return whole_wait("2", SIGUSR1, 0) == 0 && handled == 1 ? 0 : 1; }

static int alarm_case(void) {
    alarm(1);
    return whole_wait("2", 0, 0) == 0 && handled == 1 ? 0 : 1;
}

static int flood_case(void) { return whole_wait("1", SIGUSR1, 1) == 0 && handled >= 10 ? 0 : 1; }

static int blocked_case(void) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, NULL);
    if (whole_wait("1", SIGTERM, 0) != 0) {
        return 1;
    }
    int sig = 0;
    sigwait(&term, &sig);  // still pending: taken at once
    printf("took signal %d\n", sig);
    return sig == SIGTERM ? 0 : 1;
}

// `sig` during the wait must end the process.
static int ended_by(const char *duration, int sig) {
    whole_wait(duration, sig, 0);
    printf("still running\n");
    return 1;
}

static int default_case(void) { return ended_by("30", SIGTERM); }

static int kill_case(void) { return ended_by("3600", SIGKILL); }

static int thread_case(void) {
    struct timed t = {0};
    pthread_t worker;
    if (start_worker(&worker, "30", timed_on, &t) != 0) {
        return 1;
    }
    pause_ms(300);
    raise(SIGTERM);  // to this thread, not the one that waits
    pthread_join(worker, NULL);
    printf("still running: the switch-on returned %d\n", t.rc);
    return 1;
}

static void *send_term(void *arg) {
    (void)arg;
    pause_ms(300);
    kill(getpid(), SIGTERM);
    return NULL;
}

static int daemon_case(void) {
    sigset_t all, term;
    sigfillset(&all);
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &all, NULL);
    struct timed t = {0};
    pthread_t worker, sender;
    if (start_worker(&worker, "3600", timed_on, &t) != 0 ||
        pthread_create(&sender, NULL, send_term, NULL) != 0) {
        return 1;
    }
    siginfo_t info;
    const int sig = sigwaitinfo(&term, &info);
    pthread_join(sender, NULL);
    const int chip = shutdown_register();
    printf("took signal %d; the chip 0x%02X, the switch-on %s\n", sig, chip,
           t.returned ? "returned" : "still waits");
    return sig == SIGTERM && chip == 1 && !t.returned ? 0 : 1;  // the process ends as it waits
}

static int stale_case(void) {
    const char *tool = getenv("LM48560_TOOL");
    char command[4096];
    if (tool == NULL ||
        snprintf(command, sizeof command, "'%s' signal off", tool) >= (int)sizeof command) {
        fprintf(stderr, "LM48560_TOOL: the lm48560 tool to run\n");
        return 2;
    }
    const int first = lm48560_set_signal_on(0);
    const int off = system(command);
    const int before = shutdown_register();
    const int again = lm48560_set_signal_on(0);
    const int after = shutdown_register();
    printf("on %d, flag %d, other's off %d: 0x%02X; on again %d: 0x%02X\n", first,
           lm48560_read_signal_status(), off, before, again, after);
    return first == 0 && off == 0 && before == 0 && again == 0 && after == 1 ? 0 : 1;
}

static int fork_case(void) {
    struct timed first = {0}, second = {0};
    pthread_t worker;
    if (start_worker(&worker, "2", timed_on, &first) != 0) {
        return 1;
    }
    pause_ms(300);
    const pid_t idle = fork();
    if (idle == 0) {
        for (;;) {
            pause();
        }
    }
    // It must die of SIGTERM within 1 s (else it is killed), and leave the
    // parent's siren sounding.
    int status = 0, waited = 0;
    if (idle > 0) {
        kill(idle, SIGTERM);
        while (waitpid(idle, &status, WNOHANG) == 0 && ++waited <= 100) {
            pause_ms(10);
        }
        if (waited > 100) {
            kill(idle, SIGKILL);
            waitpid(idle, &status, 0);
        }
    }
    pause_ms(200);
    const int chip = shutdown_register();
    pthread_join(worker, NULL);
    printf(
        "a child sent SIGTERM: ended by signal %d after %d ms; the chip then 0x%02X; the "
        "switch-on returned %d after %.1f s\n",
        WIFSIGNALED(status) ? WTERMSIG(status) : 0, waited * 10, chip, first.rc, first.took);
    if (start_worker(&worker, "2", timed_on, &second) != 0) {
        return 1;
    }
    pause_ms(300);
    fflush(stdout);
    const pid_t caller = fork();
    if (caller == 0) {
        const int rc = lm48560_set_signal_on(0);  // the parent's switch-on is not its own
        printf("the child's switch-on returned %d\n", rc);
        fflush(stdout);
        _exit(rc == 0 ? 0 : 1);
    }
    int own = 0;
    waitpid(caller, &own, 0);
    pthread_join(worker, NULL);
    printf("a child switched on (exit %d): the parent's switch-on returned %d after %.1f s\n",
           WIFEXITED(own) ? WEXITSTATUS(own) : -1, second.rc, second.took);
    return idle > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM && waited <= 100 &&
                   chip == 1 && first.rc == 0 && first.took >= 1.9 && caller > 0 &&
                   WIFEXITED(own) && WEXITSTATUS(own) == 0 &&
                   second.rc == LM48560_SIGNAL_ENDED_EARLY && second.took < 1.5
               ? 0
               : 1;
}

static int system_case(void) {
    struct timed t = {0};
    pthread_t worker;
    if (start_worker(&worker, "2", timed_on, &t) != 0) {
        return 1;
    }
    pause_ms(300);
    const int rc = system("true");
    struct sigaction now;
    sigaction(SIGINT, NULL, &now);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    const int dfl = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
    pthread_join(worker, NULL);
    printf("system %d; SIGINT %s%s; the switch-on returned %d after %.1f s\n", rc,
           dfl ? "at its default action" : "not at its default action",
           sigismember(&mask, SIGINT) ? ", blocked" : "", t.rc, t.took);
    fflush(stdout);
    if (rc != 0 || !dfl || sigismember(&mask, SIGINT) || t.rc != 0 || t.took < 1.9) {
        return 1;
    }
    raise(SIGINT);
    printf("still running\n");
    return 1;
}

static int cancel_case(void) {
    struct timed t = {0};
    pthread_t worker;
    if (start_worker(&worker, "2", cancelled_on, &t) != 0) {
        return 1;
    }
    pause_ms(300);
    pthread_cancel(worker);
    void *result = NULL;
    pthread_join(worker, &result);
    const int chip = shutdown_register();
    const int cancelled = result == PTHREAD_CANCELED && !t.past_cancel;
    printf("the switch-on %s %d after %.1f s; the thread %s; the chip 0x%02X\n",
           t.returned ? "returned" : "did not return", t.rc, t.took,
           cancelled ? "was cancelled" : "was not cancelled at its next cancellation point", chip);
    fflush(stdout);
    if (!t.returned || t.rc != 0 || t.took < 1.9 || !cancelled || chip != 0) {
        return 1;
    }
    raise(SIGTERM);
    printf("still running\n");
    return 1;
}

static int closed_case(void) {
    close(0);
    close(1);
    close(2);
    const int failed = store_duration("1") < 0          ? 3
                       : lm48560_set_signal_on(0) != 0  ? 4
                       : shutdown_register() != 0       ? 5
                       : lm48560_set_signal_off(0) != 0 ? 6
                                                        : 0;
    int fd = 0;  // 0, 1 and 2 must be free again
    while (fd <= 2 && open("/dev/null", O_RDWR) == fd) {
        fd++;
    }
    return failed != 0 ? failed : fd == 3 ? 0 : 7;
}

static pthread_barrier_t together;
static atomic_int off_failed;

static void *switch_off_together(void *arg) {
    (void)arg;
    pthread_barrier_wait(&together);
    if (lm48560_set_signal_off(0) != 0) {
        atomic_fetch_add(&off_failed, 1);
    }
    return NULL;
}

static int first_use_case(void) {
    enum { threads = 8 };
    pthread_t worker[threads];
    pthread_barrier_init(&together, NULL, threads);
    for (int i = 0; i < threads; i++) {
        if (pthread_create(&worker[i], NULL, switch_off_together, NULL) != 0) {
            return 1;
        }
    }
    for (int i = 0; i < threads; i++) {
        pthread_join(worker[i], NULL);
    }
    static const char lock[] = "/ram/lm48560.lock";
    const ssize_t tail = (ssize_t)strlen(lock);
    DIR *fds = opendir("/proc/self/fd");
    int locks = 0;
    for (struct dirent *e; fds != NULL && (e = readdir(fds)) != NULL;) {
        char path[300], target[4096];
        snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n >= tail) {
            target[n] = '\0';
            locks += strcmp(target + n - tail, lock) == 0;
        }
    }
    printf("%d switch-offs failed; %d descriptors of the lock file%s\n", atomic_load(&off_failed),
           locks, fds == NULL ? " (no /proc/self/fd)" : "");
    return fds != NULL && closedir(fds) == 0 && atomic_load(&off_failed) == 0 && locks == 1 ? 0 : 1;
}

static int switched_off_case(void) {
    struct timed t = {0};
    pthread_t worker;
    if (start_worker(&worker, "3600", timed_on, &t) != 0) {
        return 1;
    }
    pause_ms(300);
    const int off = lm48560_set_signal_off(0);
    const double done = seconds_now();
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 2;
    if (pthread_timedjoin_np(worker, NULL, &limit) != 0) {
        printf("switch-off %d: the switch-on still waits 2 s later\n", off);
        return 1;
    }
    printf("switch-off %d: the switch-on returned %d, %.2f s after it\n", off, t.rc,
           t.ended - done);
    return off == 0 && t.rc == LM48560_SIGNAL_ENDED_EARLY && t.ended - done < 0.5 ? 0 : 1;
}

static const struct {
    const char *name;
    int (*run)(void);
} cases[] = {
    {"handled", handled_case}, {"alarm", alarm_case},         {"flood", flood_case},
    {"blocked", blocked_case}, {"default", default_case},     {"thread", thread_case},
    {"kill", kill_case},       {"daemon", daemon_case},       {"stale", stale_case},
    {"fork", fork_case},       {"system", system_case},       {"cancel", cancel_case},
    {"closed", closed_case},   {"first_use", first_use_case}, {"switched_off", switched_off_case},
};

int main(int argc, char **argv) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count;
    sigaction(SIGUSR1, &action, NULL);
    sigaction(SIGALRM, &action, NULL);
    for (size_t i = 0; argc == 2 && i < sizeof cases / sizeof cases[0]; i++) {
        if (strcmp(argv[1], cases[i].name) == 0) {
            return cases[i].run();
        }
    }
    fprintf(stderr, "usage: %s CASE (see its source)\n", argv[0]);
    return 2;
}
