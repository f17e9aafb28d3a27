// "restore": after a restart the chip holds its power-up values, and the store
// the values written to it before. This puts each stored value back, as
// "write" wrote it, and records the siren as off: a restart never starts it.
#include "cli.h"
#include "lm48560_api.h"
#include "platform.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace {

// Puts the stored value of one register back under the register's lock, which
// the caller holds: the value is read under it too, so that a "write" of the
// register cannot come between the read and the chip. Returns whether it
// went without a report.
bool restore_register(const funcMapEntry &entry, int reg) {
    const char *name = entry.name.data();
    std::array<char, 64> key{};
    std::snprintf(key.data(), key.size(), "lm48560_%s", name);
    errno = 0;
    const char *text = zemoNvramConfig_get(key.data());
    if (text == nullptr) {
        if (errno == 0) {
            return true;  // never written: the chip keeps what it holds
        }
        report(-errno, "cannot read %s", key.data());
        return false;
    }
    std::uint8_t value = 0;
    if (!parse_stored_value(text, value)) {
        QuotedText quoted{};
        quote_text(text, quoted);
        report(0, "%s holds %s, not a byte as written: left out", key.data(), quoted.data());
        return false;
    }
    if (reg == LM48560_REG_SHUTDOWN) {
        // A restart never starts the siren, whatever was stored with it.
        value = static_cast<std::uint8_t>(value & ~LM48560_SHUTDOWN_SIREN_BIT);
    }
    const int rc = lm48560_set_cmd(0, static_cast<int>(entry.setIO), value);
    if (rc < 0) {
        report(rc, "cannot write register %s", name);
        return false;
    }
    std::printf("%s\t=0x%X\n", name, value);
    return true;
}

}  // namespace

bool parse_stored_value(std::string_view text, std::uint8_t &value) {
    std::uint8_t parsed = 0;
    if (text.size() < 3 || text.substr(0, 2) != "0x" || !parse_register_value(text, parsed)) {
        return false;
    }
    std::array<char, 8> again{};
    std::snprintf(again.data(), again.size(), "0x%X", parsed);
    if (text != again.data()) {
        return false;
    }
    value = parsed;
    return true;
}

void quote_text(std::string_view text, QuotedText &out) {
    std::size_t at = 0;
    auto put = [&out, &at](char c) { out[at++] = c; };
    put('"');
    const std::string_view shown = text.substr(0, quoted_bytes);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            put('\\');
            put(c);
        } else if (c == '\n') {
            put('\\');
            put('n');
        } else if (c == '\t') {
            put('\\');
            put('t');
        } else if (byte < 0x20 || byte > 0x7E) {
            put('\\');
            put(static_cast<char>('0' + (byte >> 6)));
            put(static_cast<char>('0' + ((byte >> 3) & 7)));
            put(static_cast<char>('0' + (byte & 7)));
        } else {
            put(c);
        }
    }
    put('"');
    if (shown.size() < text.size()) {
        put('.');
        put('.');
        put('.');
    }
    put('\0');
}

int restore_command() {
    // Register 0's lock (the siren's) is held from the start to the siren's
    // record, so that no switch of the siren comes between the write of
    // register 0 and the record that says the siren is off. Without it,
    // neither is done: the record would not be the truth.
    int status = exit_done;
    const int siren_locked = lm48560_lock_register(LM48560_REG_SHUTDOWN);
    if (siren_locked < 0) {
        status = report(siren_locked,
                        "cannot lock register shutdown%s: neither it nor the siren's state is "
                        "restored",
                        lock_hint(siren_locked));
    }
    for (const funcMapEntry &entry : funcMap) {
        if (entry.name[0] == '\0') {
            break;
        }
        const int reg = lm48560_cmd_register(static_cast<int>(entry.setIO));
        if (reg == LM48560_REG_SHUTDOWN) {
            if (siren_locked == 0 && !restore_register(entry, reg)) {
                status = exit_failed;
            }
            continue;
        }
        const int locked = lm48560_lock_register(reg);
        if (locked < 0) {
            status =
                report(locked, "cannot lock register %s%s", entry.name.data(), lock_hint(locked));
            continue;
        }
        if (!restore_register(entry, reg)) {
            status = exit_failed;
        }
        lm48560_unlock_register(reg);
    }
    if (siren_locked == 0) {
        const int recorded = lm48560_set_signal_restarted();
        lm48560_unlock_register(LM48560_REG_SHUTDOWN);
        if (recorded < 0) {
            status = report(recorded, "cannot record the siren as off");
        }
    }
    return status;
}
