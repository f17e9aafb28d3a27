// SPDX-License-Identifier: MIT
// Quoting a text for a one-line report (cli.h).
#include "cli.h"

// The cut to quoted_bytes is what bounds the writes: 32 bytes, all octal, give 128 characters, and
// quotes, dots and NUL make 134, the size of QuotedText.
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
            // The unsigned byte keeps values above 0x7F positive for the shifts: 0xE9 gives \351.
            // Leading zeros stay, as in \033 for 0x1B.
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
