/*
 * Negates a status to get its errno: the store's two own cases get their own wording, the default
 * goes to strerror.
 */
#include "errors.h"

#include "store.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

const char *describe(int status) {
    switch (-status) {
    case EUCLEAN: {
        // Static, so the returned pointer outlives the call; the next EUCLEAN overwrites the text.
        static std::array<char, 4200> text{};
        std::snprintf(text.data(), text.size(),
                      "the NVRAM store file %s is damaged ('nvram revert' starts again from "
                      "the committed copy)",
                      nvram::damaged_file());
        return text.data();
    }
    case EMSGSIZE:  // the store's own limit; EFBIG stays the file system's
        return "the NVRAM store would pass its size limit of 65536 bytes";
    default:
        return std::strerror(-status);
    }
}

}  // namespace platform
