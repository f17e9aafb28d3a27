// SPDX-License-Identifier: MIT
// The lm48560 tool's sub-commands: which one the arguments ask for, and the
// register reads and writes.
#include "cli.h"
#include "find_named.h"
#include "lm48560_api.h"
#include "platform.h"
#include "report.h"
#include "signals.h"
#include "siren.h"
#include "version.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace {

// Refuses a register name that is not in the table: the reason on standard
// error, "fail!!" on standard output.
int unknown_register(const char *name) {
    QuotedText quoted{};
    quote_text(name, quoted);
    report(0, "no register %s: give %s", quoted.data(), register_names);
    std::printf("fail!!\n");
    return exit_failed;
}

// Refuses a value that is not a byte: the reason on standard error, "fail!!!"
// and no line end on standard output.
int not_a_byte(const char *text) {
    QuotedText quoted{};
    quote_text(text, quoted);
    report(0, "%s is not a byte: give 0 to ff in hexadecimal, with or without 0x", quoted.data());
    std::printf("fail!!!");
    return exit_failed;
}

// The chip and the store change under the register's lock, so that writers
// of one register end with both agreeing. The commit comes after it: it takes
// the working copy as it is then, which already holds the latest value, and a
// slow flash must not hold the register. Register 0 is the siren's: its own
// lock is held for the chip step alone, with the ending signals held back,
// and the lock of its stored value from the chip step to the store.

// The lock held from the chip step to the store: the register's own, or
// register 0's stored value's.
int lock_value(int reg) {
    return reg == LM48560_REG_SHUTDOWN ? siren::lock_shutdown_value() : lm48560_lock_register(reg);
}

void unlock_value(int reg) {
    if (reg == LM48560_REG_SHUTDOWN) {
        siren::unlock_shutdown_value();
    } else {
        lm48560_unlock_register(reg);
    }
}

// The chip step, under lock_value(reg). On a failure the lock is released
// before the report: writing standard output and the report out can wait on
// a full pipe. Returns exit_done, or exit_failed after the report.
int write_chip(const char *name, const funcMapEntry &entry, std::uint8_t value) {
    const int reg = entry.reg;
    int rc = 0;
    if (reg == LM48560_REG_SHUTDOWN) {
        rc = lm48560_lock_register(reg);
        if (rc < 0) {
            unlock_value(reg);
            return fail(rc, "cannot lock register %s%s", name, lock_hint(rc));
        }
        const sigset_t old = tool_signals::hold(tool_signals::ending());
        rc = lm48560_set_cmd(0, entry.setIO, value);
        lm48560_unlock_register(reg);
        tool_signals::release(old);
    } else {
        rc = lm48560_set_cmd(0, entry.setIO, value);
    }
    if (rc < 0) {
        unlock_value(reg);
        return fail(rc, "cannot write register %s", name);
    }
    return exit_done;
}

// The store step: keeps the value as lm48560_NAME, releases lock_value(reg),
// then commits. Returns the exit status.
int store_value(const char *name, int reg, std::uint8_t value) {
    std::array<char, 64> key{};
    std::array<char, 64> text{};
    std::snprintf(key.data(), key.size(), "lm48560_%s", name);
    std::snprintf(text.data(), text.size(), "0x%X", value);
    const int stored = zemoNvramConfig_set(key.data(), text.data());
    unlock_value(reg);
    if (stored < 0) {
        return fail(stored, "cannot store %s", key.data());
    }
    return commit_store() == 0 ? exit_done : exit_failed;
}

int write_register(const char *name, const char *text) {
    const funcMapEntry *entry = find_register(name);
    if (entry == nullptr) {
        return unknown_register(name);
    }
    std::uint8_t value = 0;
    if (!parse_register_value(text, value)) {
        return not_a_byte(text);
    }
    const int reg = entry->reg;
    if (reg == LM48560_REG_SHUTDOWN && (value & LM48560_SHUTDOWN_SIREN_BIT) != 0) {
        report(0,
               "%s: bit 0 (the siren) stays as the chip holds it: switch the siren with "
               "'lm48560 signal on' or 'lm48560 signal off'",
               name);
    }
    const int locked = lock_value(reg);
    if (locked < 0) {
        return fail(locked, "cannot lock register %s%s", name, lock_hint(locked));
    }
    const int written = write_chip(name, *entry, value);
    if (written != exit_done) {
        return written;
    }
    std::printf("%s\t=0x%X\n", name, value);
    return store_value(name, reg, value);
}

int read_register(const char *name) {
    const funcMapEntry *entry = find_register(name);
    if (entry == nullptr) {
        return unknown_register(name);
    }
    const int value = lm48560_get_cmd(0, entry->getIO);
    if (value < 0) {
        return fail(value, "cannot read register %s", name);
    }
    std::printf("%s\t=0x%X\n", name, static_cast<unsigned>(value));
    return exit_done;
}

bool asks_for_help(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

// The sub-commands' functions: each takes the program's name (for a usage
// error) and the whole command line, its argument count already checked,
// and returns the exit status.

int run_write(const char * /*progname*/, int /*argc*/, char **argv) {
    return write_register(argv[2], argv[3]);
}

int run_read(const char * /*progname*/, int /*argc*/, char **argv) {
    return read_register(argv[2]);
}

int run_signal(const char *progname, int /*argc*/, char **argv) {
    const int status = signal_command(argv[2]);
    if (status != exit_usage) {
        return status;
    }
    QuotedText quoted{};
    quote_text(argv[2], quoted);
    return usage_error(progname, "signal takes on, off, 1, 0 or read, not %s", quoted.data());
}

int run_duration(const char *progname, int argc, char **argv) {
    const int status = duration_command(argc, argv);
    if (status != exit_usage) {
        return status;
    }
    if (std::string_view(argv[2]) == "write" && argc == 3) {
        return usage_error(progname,
                           "duration write takes the seconds to store, as in 'duration write 30'");
    }
    QuotedText quoted{};
    quote_text(argv[2], quoted);
    return usage_error(progname, "duration takes write SECONDS or read, not %s", quoted.data());
}

int run_restore(const char * /*progname*/, int /*argc*/, char ** /*argv*/) {
    return restore_command();
}

int run_status(const char * /*progname*/, int /*argc*/, char ** /*argv*/) {
    return status_command();
}

int run_version(const char * /*progname*/, int /*argc*/, char ** /*argv*/) {
    std::printf("lm48560 %s\n", LM48560_VERSION);
    return exit_done;
}

// A count of arguments that stands for one or more.
constexpr int some = -1;

// The sub-commands: how many arguments each takes after its name, what they
// are in words for a usage error, and its function.
struct SubCommand {
    const char *name;
    int count;
    const char *takes;
    int (*run)(const char *progname, int argc, char **argv);
};
constexpr std::array<SubCommand, 7> sub_command_table{{
    {"write", 2, "a register and a value, as in 'write gain 1f'", run_write},
    {"read", 1, "one register, as in 'read gain'", run_read},
    {"signal", 1, "one word: on, off, 1, 0 or read", run_signal},
    {"duration", some, "write SECONDS or read", run_duration},
    {"restore", 0, "no arguments", run_restore},
    {"status", 0, "no arguments", run_status},
    {"--version", 0, "no arguments", run_version},
}};

bool takes_count(const SubCommand &command, int count) {
    return command.count == some ? count > 0 : count == command.count;
}

// The usage error for a sub-command given `count` arguments, which it does
// not take.
int count_error(const char *progname, const SubCommand &command, int count) {
    if (command.count == some) {
        return usage_error(progname, "%s takes %s", command.name, command.takes);
    }
    return usage_error(progname, "%s takes %s, not %d %s", command.name, command.takes, count,
                       tools::arguments(count));
}

}  // namespace

int run_tool(int argc, char **argv) {
    const char *progname = argc > 0 ? argv[0] : "lm48560";
    if (asks_for_help(argc, argv)) {
        help();
        return exit_done;
    }
    if (argc < 2) {
        return usage_error(progname, "no sub-command: give %s", sub_commands);
    }
    const SubCommand *command = tools::find_named(sub_command_table, argv[1]);
    if (command == nullptr) {
        QuotedText quoted{};
        quote_text(argv[1], quoted);
        return usage_error(progname, "no sub-command %s: give %s", quoted.data(), sub_commands);
    }
    const int count = argc - 2;  // the arguments after the sub-command
    if (!takes_count(*command, count)) {
        return count_error(progname, *command, count);
    }
    return command->run(progname, argc, argv);
}
