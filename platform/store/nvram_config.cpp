// SPDX-License-Identifier: MIT
// The C interface of the store, as the device's libraries offer it.
#include "platform.h"
#include "shared/errors.h"
#include "store/lock.h"
#include "store/store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// What a get returns: the calling thread's copy of the value, valid until
// the thread's next get, whatever the other threads do.
thread_local std::array<char, nvram::max_file_size> value_copy{};

const char *copied(std::string_view value) {
    const std::size_t n = std::min(value.size(), value_copy.size() - 1);
    std::memcpy(value_copy.data(), value.data(), n);
    value_copy[n] = '\0';
    return value_copy.data();
}

}  // namespace

extern "C" const char *zemoNvramConfig_get(const char *key) {
    nvram::hold_buffers();
    const char *value = nullptr;
    const int rc = nvram::get(key != nullptr ? key : "", value);
    const char *copy = rc == 1 ? copied(value) : nullptr;
    nvram::release_buffers();
    errno = rc < 0 ? -rc : 0;
    return copy;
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

extern "C" int zemoNvramConfig_set_nowait(const char *key, const char *value) {
    nvram::set_lock_wait(false);
    const int rc = zemoNvramConfig_set(key, value);
    nvram::set_lock_wait(true);
    return rc;
}

extern "C" const char *zemoNvramConfig_get_committed(const char *key) {
    nvram::hold_buffers();
    std::span<const char> payload;
    const int rc = nvram::load(nvram::Level::committed, payload);
    const std::string_view wanted = key != nullptr ? key : "";
    std::size_t pos = 0;
    std::string_view k;
    std::string_view v;
    const char *copy = nullptr;
    while (rc == 0 && copy == nullptr && nvram::next_entry(payload, pos, k, v)) {
        copy = k == wanted ? copied(v) : nullptr;
    }
    nvram::release_buffers();
    errno = rc < 0 ? -rc : 0;
    return copy;
}
