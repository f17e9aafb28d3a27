// SPDX-License-Identifier: MIT
#include "shared/errors.h"

#include "shared/state_dirs.h"
#include "store/store.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The note of the last failure: room for a path and the words around it.
std::array<char, path_size + 256> note{};
int noted_status = 0;  // 0: nothing noted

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

const char *describe(int status) {
    if (status < 0 && status == noted_status) {
        return note.data();
    }
    if (status == nvram::damaged) {
        return "a file of the NVRAM store is damaged";
    }
    static std::array<char, path_size + 256> text{};
    switch (-status) {
    case EMSGSIZE:  // the store's own limit; EFBIG stays the file system's
        std::snprintf(text.data(), text.size(),
                      "the NVRAM store would pass its size limit of %zu bytes",
                      nvram::max_file_size);
        return text.data();
    default:
        return std::strerror(-status);
    }
}

}  // namespace platform
