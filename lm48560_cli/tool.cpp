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

int write_register(const char *name, const char *text) {
    const std::uint32_t code = func2setIO(name);
    if (code == 0) {
        std::printf("fail!!\n");
        return exit_failed;
    }
    std::uint8_t value = 0;
    if (!parse_register_value(text, value)) {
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
    const int reg = lm48560_cmd_register(static_cast<int>(code));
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
        rc = lm48560_set_cmd(0, static_cast<int>(code), value);
        lm48560_unlock_register(reg);
        siren::release_signals(old);
    } else {
        rc = lm48560_set_cmd(0, static_cast<int>(code), value);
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
    const std::uint32_t code = func2getIO(name);
    if (code == 0) {
        std::printf("fail!!\n");
        return exit_failed;
    }
    const int value = lm48560_get_cmd(0, static_cast<int>(code));
    if (value < 0) {
        return fail(value, "cannot read register %s", name);
    }
    std::printf("%s\t=0x%X\n", name, static_cast<unsigned>(value));
    return exit_done;
}

}  // namespace

int run_tool(int argc, char **argv) {
    const char *progname = argc > 0 ? argv[0] : "lm48560";
    if (argc < 2) {
        usage(progname);
        return exit_usage;
    }
    const std::string_view command = argv[1];
    if (command == "write" && argc == 4) {
        return write_register(argv[2], argv[3]);
    }
    if (command == "read" && argc == 3) {
        return read_register(argv[2]);
    }
    if (command == "restore" && argc == 2) {
        return restore_command();
    }
    if (command == "--version" && argc == 2) {
        std::printf("lm48560 %s\n", LM48560_VERSION);
        return exit_done;
    }
    int status = exit_usage;
    if (command == "signal" && argc == 3) {
        status = signal_command(argv[2]);
    } else if (command == "duration" && argc >= 3) {
        status = duration_command(argc, argv);
    } else if (command == "-h" || command == "--help") {
        status = exit_done;
    }
    if (status == exit_usage || command == "-h" || command == "--help") {
        usage(progname);
    }
    return status;
}
