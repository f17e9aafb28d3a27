// SPDX-License-Identifier: MIT
// A program of the device's with signals and threads of its own, built out of
// the tree against the installed library (see tests/consumers/signals.sh): it
// switches the siren on for a stored duration in one of the ways below, and
// says what it saw. The script checks the chip and the records at the end.
//
//   handled  SIGUSR1 has a handler: it runs, and the wait goes on to its end
//   alarm    the program's own alarm(1) with a handler: the same
//   blocked  SIGTERM blocked to be taken later: it stays pending for the program
//   default  SIGTERM at its default action: the process ends by it, siren off
//   thread   the switch-on in a worker thread, SIGTERM to the main thread:
//            the process ends by it, siren off
//   stale    on, another process's "signal off", on again: it sounds again
#define _GNU_SOURCE
#include <lm48560_api.h>
#include <platform.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

struct delivery {
    pthread_t target;
    int sig;
    long after_ms;
};

static void *deliver(void *arg) {
    const struct delivery *d = arg;
    pause_ms(d->after_ms);
    pthread_kill(d->target, d->sig);
    return NULL;
}

// Switches on for `duration` seconds with `sig` sent to this thread after
// 300 ms (0: none); the call must return 0 after the whole wait.
static int whole_wait(const char *duration, int sig) {
    if (store_duration(duration) < 0) {
        return 1;
    }
    struct delivery d = {pthread_self(), sig, 300};
    pthread_t sender;
    if (sig != 0 && pthread_create(&sender, NULL, deliver, &d) != 0) {
        return 1;
    }
    const double start = seconds_now();
    const int rc = lm48560_set_signal_on(0);
    const double took = seconds_now() - start;
    if (sig != 0) {
        pthread_join(sender, NULL);
    }
    printf("returned %d after %.1f s, handler ran %d times\n", rc, took, (int)handled);
    return rc == 0 && took >= atof(duration) - 0.1 ? 0 : 1;
}

static void *switch_on(void *arg) {
    (void)arg;
    lm48560_set_signal_on(0);
    printf("the switch-on returned\n");
    return NULL;
}

static int shutdown_register(void) { return lm48560_get_cmd(0, LM48560_CMD_GET_SHUTDOWN); }

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s handled|alarm|blocked|default|thread|stale\n", argv[0]);
        return 2;
    }
    const char *what = argv[1];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count;
    if (strcmp(what, "handled") == 0) {
        sigaction(SIGUSR1, &action, NULL);
        return whole_wait("2", SIGUSR1) == 0 && handled == 1 ? 0 : 1;
    }
    if (strcmp(what, "alarm") == 0) {
        sigaction(SIGALRM, &action, NULL);
        alarm(1);
        return whole_wait("2", 0) == 0 && handled == 1 ? 0 : 1;
    }
    if (strcmp(what, "blocked") == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, NULL);
        if (whole_wait("1", SIGTERM) != 0) {
            return 1;
        }
        int sig = 0;
        sigwait(&term, &sig);  // still pending: taken at once
        printf("took signal %d\n", sig);
        return sig == SIGTERM ? 0 : 1;
    }
    if (strcmp(what, "default") == 0) {
        whole_wait("30", SIGTERM);
        printf("still running\n");
        return 1;
    }
    if (strcmp(what, "thread") == 0) {
        if (store_duration("30") < 0) {
            return 1;
        }
        pthread_t worker;
        if (pthread_create(&worker, NULL, switch_on, NULL) != 0) {
            return 1;
        }
        pause_ms(300);
        raise(SIGTERM);  // to this thread, not the one that waits
        pthread_join(worker, NULL);
        printf("still running\n");
        return 1;
    }
    if (strcmp(what, "stale") == 0) {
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
    fprintf(stderr, "%s: no such case\n", what);
    return 2;
}
