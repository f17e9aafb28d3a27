// SPDX-License-Identifier: MIT
// spawnloop: runs two commands one after the other, ROUNDS times each,
// interleaved (A B A B ...), and prints the median wall time of each on the
// monotonic clock, their ratio A/B, and the longest run of A. Interleaving puts both under the same
// load, so that the ratio holds on a noisy machine.
//
//   spawnloop ROUNDS [NAME=VALUE...] A... -- [NAME=VALUE...] B...
//
// Leading NAME=VALUE words set the environment of that command. A side may be
// several commands separated by the word ";", run one after the other and
// timed together; a command whose first word is "@" runs but is not timed
// (it sets up the next one, e.g. a store change for a commit to write). In an argument, {x} becomes
// the round's number modulo 256 in hexadecimal, so that a write can change its value every round.
// Standard output of the commands is discarded; a command that fails ends the run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::vector<char *> expand(const std::vector<char *> &argv, int round,
                           std::vector<std::string> &storage) {
    storage.clear();
    storage.reserve(argv.size());
    std::vector<char *> out;
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), "%x", round & 0xFF);
    for (char *arg : argv) {
        std::string text = arg;
        for (std::size_t at = text.find("{x}"); at != std::string::npos; at = text.find("{x}")) {
            text.replace(at, 3, hex.data());
        }
        storage.push_back(text);
    }
    out.reserve(storage.size() + 1);
    for (std::string &text : storage) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// A command: its own environment, then its arguments.
struct Command {
    std::vector<char *> env;
    std::vector<char *> argv;
    bool timed = true;
};

Command parse(const std::vector<char *> &words) {
    Command command;
    std::size_t i = 0;
    if (!words.empty() && std::strcmp(words[0], "@") == 0) {
        command.timed = false;
        i = 1;
    }
    // getenv takes the first entry of a name: the command's own go in front.
    for (; i < words.size() && std::strchr(words[i], '=') != nullptr; ++i) {
        command.env.push_back(words[i]);
    }
    for (char *const *p = environ; *p != nullptr; ++p) {
        command.env.push_back(*p);
    }
    command.env.push_back(nullptr);
    command.argv.assign(words.begin() + static_cast<long>(i), words.end());
    return command;
}

double run_once(const Command &command, int round) {
    std::vector<std::string> storage;
    std::vector<char *> args = expand(command.argv, round, storage);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                     const_cast<char *const *>(command.env.data())) != 0) {
        std::fprintf(stderr, "spawnloop: cannot run %s\n", args[0]);
        std::exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "spawnloop: %s failed (status %d)\n", args[0], status);
        std::exit(2);
    }
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
}

// A side: one or more commands, separated by ";".
std::vector<Command> parse_side(const std::vector<char *> &words) {
    std::vector<Command> side;
    std::vector<char *> one;
    for (char *word : words) {
        if (std::strcmp(word, ";") == 0) {
            side.push_back(parse(one));
            one.clear();
        } else {
            one.push_back(word);
        }
    }
    side.push_back(parse(one));
    return side;
}

double run_side(const std::vector<Command> &side, int round) {
    double total = 0;
    for (const Command &command : side) {
        const double us = run_once(command, round);
        total += command.timed ? us : 0;
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fputs("usage: spawnloop ROUNDS A... -- B...\n", stderr);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    std::vector<char *> a;
    std::vector<char *> b;
    bool second = false;
    for (int i = 2; i < argc; ++i) {
        if (!second && std::strcmp(argv[i], "--") == 0) {
            second = true;
        } else {
            (second ? b : a).push_back(argv[i]);
        }
    }
    const std::vector<Command> ca = parse_side(a);
    const std::vector<Command> cb = parse_side(b);
    const auto empty = [](const std::vector<Command> &side) {
        return std::any_of(side.begin(), side.end(),
                           [](const Command &c) { return c.argv.empty(); });
    };
    if (rounds < 1 || empty(ca) || empty(cb)) {
        std::fputs("usage: spawnloop ROUNDS A... -- B...\n", stderr);
        return 2;
    }
    std::vector<double> ta;
    std::vector<double> tb;
    for (int round = 0; round < rounds; ++round) {
        ta.push_back(run_side(ca, round));
        tb.push_back(run_side(cb, round));
    }
    const double ma = median(ta);
    const double mb = median(tb);
    std::printf("%.1f %.1f %.2f %.1f\n", ma, mb, ma / mb, *std::max_element(ta.begin(), ta.end()));
    return 0;
}
