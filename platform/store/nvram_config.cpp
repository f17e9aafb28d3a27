// SPDX-License-Identifier: MIT
// The C interface of the store, as the device's libraries offer it.
#include "platform.h"
#include "shared/errors.h"
#include "store/store.h"

#include <cerrno>

extern "C" const char *zemoNvramConfig_get(const char *key) {
    const char *value = nullptr;
    const int rc = nvram::get(key != nullptr ? key : "", value);
    errno = rc < 0 ? -rc : 0;
    return rc == 1 ? value : nullptr;
}

extern "C" int zemoNvramConfig_set(const char *key, const char *value) {
    if (key == nullptr || value == nullptr) {
        platform::clear_failure();
        return -EINVAL;
    }
    return nvram::set(key, value);
}

extern "C" void zemoNvramConfig_on_warning(zemoNvramConfig_warning_handler handler) {
    nvram::on_warning(handler);
}
