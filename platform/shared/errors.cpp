// SPDX-License-Identifier: MIT
#include "shared/errors.h"

#include "shared/files.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The note of the last failure: room for a path and the words around it.
std::array<char, path_size + 256> note{};
int noted_status = 0;  // 0: nothing noted

// The statuses that subsystems word themselves (word_status).
struct Worded {
    int status;
    const char *text;
};
std::array<Worded, 4> worded{};

}  // namespace

int note_failure(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // clang-tidy 14 finds the list uninitialized on its second and later runs
    // over a file that is built more than once (each flavour of the platform).
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    std::vsnprintf(note.data(), note.size(), format, args);
    va_end(args);
    noted_status = status;
    return status;
}

void clear_failure() { noted_status = 0; }

void word_status(int status, const char *text) {
    for (Worded &slot : worded) {
        if (slot.status == status || slot.status == 0) {
            slot = Worded{status, text};
            return;
        }
    }
}

const char *describe(int status) {
    if (status < 0 && status == noted_status) {
        return note.data();
    }
    for (const Worded &slot : worded) {
        if (slot.status == status && status != 0) {
            return slot.text;
        }
    }
    return std::strerror(-status);
}

}  // namespace platform
