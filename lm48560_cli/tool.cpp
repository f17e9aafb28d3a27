// SPDX-License-Identifier: MIT
// The lm48560 tool's sub-commands: which one the arguments ask for, and the
// register reads and writes.
#include "cli.h"
#include "lm48560_api.h"
#include "platform.h"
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

int write_register(const char *name, const char *text) {
    const funcMapEntry *entry = find_register(name);
    if (entry == nullptr) {
        return unknown_register(name);
    }
    std::uint8_t value = 0;
    if (!parse_register_value(text, value)) {
        QuotedText quoted{};
        quote_text(text, quoted);
        report(0, "%s is not a byte: give 0 to ff in hexadecimal, with or without 0x",
               quoted.data());
        std::printf("fail!!!");
        return exit_failed;
    }
    // The chip and the store change under the register's lock, so that
    // writers of one register end with both agreeing. The commit comes after
    // it: it takes the working copy as it is then, which already holds the
    // latest value, and a slow flash must not hold the register. Register 0
    // is the siren's: its own lock is held for the chip step alone, with the
    // ending signals held back, and the lock of its stored value from the
    // chip step to the store.
    const int reg = entry->reg;
    const bool shutdown = reg == LM48560_REG_SHUTDOWN;
    if (shutdown && (value & LM48560_SHUTDOWN_SIREN_BIT) != 0) {
        report(0,
               "%s: bit 0 (the siren) stays as the chip holds it: switch the siren with "
               "'lm48560 signal on' or 'lm48560 signal off'",
               name);
    }
    const int locked = shutdown ? siren::lock_shutdown_value() : lm48560_lock_register(reg);
    if (locked < 0) {
        return fail(locked, "cannot lock register %s%s", name, lock_hint(locked));
    }
    auto unlock = [shutdown, reg] {
        if (shutdown) {
            siren::unlock_shutdown_value();
        } else {
            lm48560_unlock_register(reg);
        }
    };
    int rc = 0;
    if (shutdown) {
        rc = lm48560_lock_register(reg);
        if (rc < 0) {
            unlock();
            return fail(rc, "cannot lock register %s%s", name, lock_hint(rc));
        }
        const sigset_t old = siren::hold_signals(siren::ending_signals());
        rc = lm48560_set_cmd(0, entry->setIO, value);
        lm48560_unlock_register(reg);
        siren::release_signals(old);
    } else {
        rc = lm48560_set_cmd(0, entry->setIO, value);
    }
    if (rc < 0) {
        unlock();
        return fail(rc, "cannot write register %s", name);
    }
    std::printf("%s\t=0x%X\n", name, value);

    std::array<char, 64> key{};
    std::array<char, 64> text_value{};
    std::snprintf(key.data(), key.size(), "lm48560_%s", name);
    std::snprintf(text_value.data(), text_value.size(), "0x%X", value);
    const int stored = zemoNvramConfig_set(key.data(), text_value.data());
    unlock();
    if (stored < 0) {
        return fail(stored, "cannot store %s", key.data());
    }
    return commit_store() == 0 ? exit_done : exit_failed;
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

// "argument" or "arguments", after a count.
const char *arguments(int count) { return count == 1 ? "argument" : "arguments"; }

bool asks_for_help(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

// The reason of a usage error for the word after "signal" or "duration".
int word_error(const char *progname, std::string_view command, int argc, char **argv) {
    QuotedText quoted{};
    quote_text(argv[2], quoted);
    if (command == "signal") {
        return usage_error(progname, "signal takes on, off, 1, 0 or read, not %s", quoted.data());
    }
    if (std::string_view(argv[2]) == "write" && argc == 3) {
        return usage_error(progname,
                           "duration write takes the seconds to store, as in 'duration write 30'");
    }
    return usage_error(progname, "duration takes write SECONDS or read, not %s", quoted.data());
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
    const std::string_view command = argv[1];
    const int count = argc - 2;  // the arguments after the sub-command
    if (command == "write") {
        if (count == 2) {
            return write_register(argv[2], argv[3]);
        }
        return usage_error(progname,
                           "write takes a register and a value, as in 'write gain 1f', not %d %s",
                           count, arguments(count));
    }
    if (command == "read") {
        if (count == 1) {
            return read_register(argv[2]);
        }
        return usage_error(progname, "read takes one register, as in 'read gain', not %d %s", count,
                           arguments(count));
    }
    if (command == "signal") {
        if (count != 1) {
            return usage_error(progname, "signal takes one word: on, off, 1, 0 or read, not %d %s",
                               count, arguments(count));
        }
        const int status = signal_command(argv[2]);
        return status == exit_usage ? word_error(progname, command, argc, argv) : status;
    }
    if (command == "duration") {
        if (count == 0) {
            return usage_error(progname, "duration takes write SECONDS or read");
        }
        const int status = duration_command(argc, argv);
        return status == exit_usage ? word_error(progname, command, argc, argv) : status;
    }
    if (command == "restore" || command == "status" || command == "--version") {
        if (count != 0) {
            return usage_error(progname, "%s takes no arguments, not %d %s", argv[1], count,
                               arguments(count));
        }
        if (command == "restore") {
            return restore_command();
        }
        if (command == "status") {
            return status_command();
        }
        std::printf("lm48560 %s\n", LM48560_VERSION);
        return exit_done;
    }
    QuotedText quoted{};
    quote_text(argv[1], quoted);
    return usage_error(progname, "no sub-command %s: give %s", quoted.data(), sub_commands);
}
