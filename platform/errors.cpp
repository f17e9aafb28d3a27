#include "errors.h"

#include <cerrno>
#include <cstring>

namespace platform {

const char *describe(int status) {
    switch (-status) {
    case EUCLEAN:
        return "the NVRAM store file is damaged";
    case EFBIG:
        return "the NVRAM store would pass its size limit of 65536 bytes";
    default:
        return std::strerror(-status);
    }
}

}  // namespace platform
