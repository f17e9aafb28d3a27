// SPDX-License-Identifier: MIT
#include "cli.h"
#include "find_named.h"
#include "lm48560_api.h"
#include "platform.h"

#include <cstddef>
#include <cstdio>
#include <initializer_list>

// "test_mode" is reachable although the usage text does not list it.
constexpr std::array<funcMapEntry, 4> funcMap{{
    {"shutdown", LM48560_REG_SHUTDOWN, LM48560_CMD_GET_SHUTDOWN, LM48560_CMD_SET_SHUTDOWN},
    {"no_clip", LM48560_REG_NO_CLIP, LM48560_CMD_GET_NO_CLIP, LM48560_CMD_SET_NO_CLIP},
    {"gain", LM48560_REG_GAIN, LM48560_CMD_GET_GAIN, LM48560_CMD_SET_GAIN},
    {"test_mode", LM48560_REG_TEST_MODE, LM48560_CMD_GET_TEST_MODE, LM48560_CMD_SET_TEST_MODE},
}};

namespace {

// Each register once, in register order, with the codes the command layer
// gives it (register r: read by 2r+1, written by 2r+2), and a name that ends
// in a NUL.
constexpr bool table_holds() {
    for (std::size_t i = 0; i < funcMap.size(); ++i) {
        const funcMapEntry &entry = funcMap[i];
        // The gain entry, at index 2, must have codes 5 and 6. The empty test comes before the
        // look at the NUL, because an entry left out of the initializer would have a null data()
        // pointer.
        if (entry.reg != static_cast<int>(i) || entry.getIO != (2 * entry.reg) + 1 ||
            entry.setIO != (2 * entry.reg) + 2 || entry.name.empty() ||
            entry.name.data()[entry.name.size()] != '\0') {
            return false;
        }
    }
    return true;
}
// Checked while compiling, so a register added to the chip's count, or an entry out of order,
// stops the build instead of sending a wrong command.
static_assert(funcMap.size() == LM48560_REGISTER_COUNT && table_holds());

// What comes before the name of register i in the list of names.
constexpr std::string_view separator(std::size_t i) {
    // Tested first, so that a table of one entry would not begin with " or ". With four entries
    // the results are "", ", ", ", " and " or ".
    if (i == 0) {
        return "";
    }
    return i + 1 == funcMap.size() ? " or " : ", ";
}

// Must add up the same parts that join_names writes, as it sizes that array: 28 characters of
// names, 8 of separators and the NUL make 37.
constexpr std::size_t names_size() {
    std::size_t size = 1;  // the NUL
    for (std::size_t i = 0; i < funcMap.size(); ++i) {
        size += separator(i).size() + funcMap[i].name.size();
    }
    return size;
}

constexpr std::array<char, names_size()> join_names() {
    // Zeroed at the start, which also supplies the NUL: the loop fills 36 of the 37 characters and
    // leaves the last one alone.
    std::array<char, names_size()> names{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < funcMap.size(); ++i) {
        for (const std::string_view part : {separator(i), funcMap[i].name}) {
            for (const char c : part) {
                names[at++] = c;
            }
        }
    }
    return names;
}

// Built while compiling and kept for the whole run, so register_names can point into it and the
// check of the help text can read it.
constexpr std::array<char, names_size()> joined_names = join_names();

}  // namespace

const char *const register_names = joined_names.data();

const funcMapEntry *find_register(std::string_view name) {
    return tools::find_named(funcMap, name);
}

std::uint32_t func2getIO(std::string_view name) {
    const funcMapEntry *entry = find_register(name);
    // 0 cannot be mistaken for a register's code, since table_holds makes the lowest one 1
    // (shutdown's read). For "gain" this returns 5.
    return entry != nullptr ? static_cast<std::uint32_t>(entry->getIO) : 0;
}

std::uint32_t func2setIO(std::string_view name) {
    const funcMapEntry *entry = find_register(name);
    // As in func2getIO, 0 means an unknown name; "gain" gives 6.
    return entry != nullptr ? static_cast<std::uint32_t>(entry->setIO) : 0;
}

void usage(const char *progname) {
    // The numbered form %1$s lets one argument serve all nine lines. A conversion added here must
    // be numbered too, as printf does not allow the two forms to be mixed.
    std::printf(
        "usage:\n"
        "\t%1$s signal on/off\n"
        "\t%1$s duration write <value>\n"
        "\t%1$s duration read\n"
        "\t%1$s read shutdown\n"
        "\t%1$s write shutdown <value>\n"
        "\t%1$s read no_clip\n"
        "\t%1$s write no_clip <value>\n"
        "\t%1$s read gain\n"
        "\t%1$s write gain <value>\n"
        "\n",
        progname);
}

namespace {

// Plain text, so that "gain\t=0x1F" below is the line "read" prints.
constexpr std::string_view help_text =
    "lm48560: the siren's LM48560 speaker driver on I2C, and its settings in the\n"
    "NVRAM store.\n"
    "\n"
    "usage: lm48560 SUB-COMMAND [ARGUMENT...]\n"
    "\n"
    "  read REGISTER           print the register as the chip holds it: gain\t=0x1F\n"
    "  write REGISTER VALUE    write one byte, print it as read does, store it as\n"
    "                          lm48560_REGISTER and commit the store\n"
    "  signal on | 1           switch the siren on; with a stored duration, switch it\n"
    "                          off again after that many seconds\n"
    "  signal off | 0          switch the siren off\n"
    "  signal read             print the stored state: signal status : on\n"
    "  duration write SECONDS  store the switch-off duration and commit the store\n"
    "  duration read           print it: Duration is 30\n"
    "  status                  the four registers, the siren on the chip, as recorded\n"
    "                          and as stored, and the stored duration\n"
    "  restore                 after a restart: write each stored register value back\n"
    "                          to the chip and record the siren as off (start-up)\n"
    "  --version               print the version\n"
    "  -h, --help              print this help (anywhere in the arguments)\n"
    "\n"
    "REGISTER: shutdown, no_clip, gain or test_mode. Bit 0 of shutdown sounds the\n"
    "siren and belongs to signal: write keeps it as the chip holds it.\n"
    "VALUE: one byte in hexadecimal, 0 to ff, with or without 0x: 1f, 0x1F, 03.\n"
    "SECONDS: whole seconds in decimal, 0 to 4294967295; 0 means no switch-off.\n"
    "\n"
    "State: the store keeps lm48560_REGISTER, siren_signal and siren_duration in a\n"
    "working copy (RAM, lost at restart) and a committed copy (flash); the siren's\n"
    "record is lm48560.lock beside the working copy. A device build reaches the\n"
    "chip on LM48560_I2C_BUS (default /dev/i2c-0) at LM48560_I2C_ADDR (0x58), its\n"
    "store in /run/nvram and /var/lib/nvram unless built otherwise. A PC build\n"
    "simulates the chip and store in LM48560_SIM_DIR, else\n"
    "$XDG_STATE_HOME/lm48560-sim, else ~/.local/state/lm48560-sim.\n"
    "\n"
    "Exit status: 0 done; 1 refused or failed (the reason on standard error);\n"
    "2 arguments not understood (the reason on standard error, the usage text on\n"
    "standard output); 128+N when signal N ended the siren's timed wait.\n"
    "\n"
    "See lm48560(8) and nvram(8).\n";

// The help's list of the registers is the table's.
constexpr bool help_lists_registers() {
    constexpr std::string_view label = "REGISTER: ";
    // Without the NUL that ends joined_names, which the help text does not have at that place.
    const std::string_view names(joined_names.data(), joined_names.size() - 1);
    const std::size_t at = help_text.find(label);
    // The npos test guards the substr after it. The full stop must follow directly, or a help text
    // that named one register more after the same beginning would still pass.
    return at != std::string_view::npos && help_text.substr(at + label.size()).starts_with(names) &&
           help_text[at + label.size() + names.size()] == '.';
}
static_assert(help_lists_registers());

}  // namespace

// Written by length and not as a format, so a percent sign in the help text would need no
// doubling.
void help() { std::fwrite(help_text.data(), 1, help_text.size(), stdout); }

// Works from left to right: white space, prefix, digits. `value` is assigned only once the whole
// text has passed, so a refused text leaves the caller's byte as it was.
bool parse_register_value(std::string_view text, std::uint8_t &value) {
    std::size_t pos = text.find_first_not_of(" \t\n\v\f\r");
    // Nothing but white space, or an empty text.
    if (pos == std::string_view::npos) {
        return false;
    }
    // A lone "0" is too short for a prefix and stays a digit.
    if (text.size() - pos >= 2 && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        pos += 2;
    }
    // Refuses a bare "0x", which would otherwise pass as 0 with no digit read.
    if (pos == text.size()) {
        return false;
    }
    unsigned v = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            // Also ends on a sign, a second prefix or white space after the digits, so "1f " is
            // refused.
            return false;
        }
        v = v * 16 + digit;
        // Checked after each digit, so v is at most 255 before the next one and 255 * 16 + 15
        // cannot overflow, however long the text. "1f" goes 1, 31; "100" goes 1, 16, 256 and is
        // refused; "0001f" passes, as leading zeros add nothing.
        if (v > 0xFF) {
            return false;
        }
    }
    value = static_cast<std::uint8_t>(v);
    return true;
}
