// SPDX-License-Identifier: MIT
#include "cli.h"
#include "lm48560_api.h"

#include <cstdio>

// "test_mode" is reachable although the usage text does not list it.
const std::array<funcMapEntry, 5> funcMap = {{
    {{"shutdown"}, LM48560_CMD_GET_SHUTDOWN, LM48560_CMD_SET_SHUTDOWN},
    {{"no_clip"}, LM48560_CMD_GET_NO_CLIP, LM48560_CMD_SET_NO_CLIP},
    {{"gain"}, LM48560_CMD_GET_GAIN, LM48560_CMD_SET_GAIN},
    {{"test_mode"}, LM48560_CMD_GET_TEST_MODE, LM48560_CMD_SET_TEST_MODE},
    {{""}, 0, 0},
}};

namespace {

const funcMapEntry *find(std::string_view name) {
    for (const funcMapEntry &entry : funcMap) {
        if (entry.name[0] == '\0') {
            break;
        }
        if (name == entry.name.data()) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::uint32_t func2getIO(std::string_view name) {
    const funcMapEntry *entry = find(name);
    return entry != nullptr ? entry->getIO : 0;
}

std::uint32_t func2setIO(std::string_view name) {
    const funcMapEntry *entry = find(name);
    return entry != nullptr ? entry->setIO : 0;
}

void usage(const char *progname) {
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

bool parse_register_value(std::string_view text, std::uint8_t &value) {
    std::size_t pos = text.find_first_not_of(" \t\n\v\f\r");
    if (pos == std::string_view::npos) {
        return false;
    }
    if (text.size() - pos >= 2 && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        pos += 2;
    }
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
            return false;
        }
        v = v * 16 + digit;
        if (v > 0xFF) {
            return false;
        }
    }
    value = static_cast<std::uint8_t>(v);
    return true;
}
