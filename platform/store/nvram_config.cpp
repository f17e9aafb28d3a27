// SPDX-License-Identifier: MIT
// The C interface of the store, as the device's libraries offer it.
#include "platform.h"
#include "shared/errors.h"
#include "store/lock.h"
#include "store/store.h"

#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// What a get returns: the calling thread's copy of the value, valid until
// the thread's next get, whatever the other threads do. A copy in each
// thread's own storage would take 64 KiB from the stack of every thread of
// every program that links the store, whether it reads the store or not.
// So the process's main thread copies into a buffer of the process's (a
// single-threaded program's get allocates nothing), and each other thread
// into one allocated at its first get and freed when it ends.
constexpr std::size_t copy_size = nvram::max_file_size;
std::array<char, copy_size> main_thread_copy{};
thread_local char *value_copy = nullptr;
pthread_once_t copy_key_made = PTHREAD_ONCE_INIT;
pthread_key_t copy_key;
int copy_key_error = 0;

void make_copy_key() { copy_key_error = pthread_key_create(&copy_key, std::free); }

// This thread's copy buffer: 0, or a negative errno when it cannot be had.
int copy_buffer(char *&buffer) {
    if (value_copy == nullptr && gettid() == getpid()) {
        value_copy = main_thread_copy.data();
    }
    if (value_copy == nullptr) {
        pthread_once(&copy_key_made, make_copy_key);
        if (copy_key_error != 0) {
            return -copy_key_error;
        }
        auto *allocated = static_cast<char *>(std::malloc(copy_size));
        if (allocated == nullptr) {
            return -ENOMEM;
        }
        const int rc = pthread_setspecific(copy_key, allocated);
        if (rc != 0) {
            std::free(allocated);
            return -rc;
        }
        value_copy = allocated;
    }
    buffer = value_copy;
    return 0;
}

// A get of `key` from `level`, copied out for the calling thread; errno as
// zemoNvramConfig_get sets it.
const char *get_copy(const char *key, nvram::Level level) {
    nvram::hold_buffers();
    const char *value = nullptr;
    int rc = nvram::get(key != nullptr ? key : "", value, level);
    char *copy = nullptr;
    if (rc == 1) {
        rc = copy_buffer(copy);
    }
    if (copy != nullptr) {
        const std::string_view v(value);
        const std::size_t n = std::min(v.size(), copy_size - 1);
        std::memcpy(copy, v.data(), n);
        copy[n] = '\0';
    }
    nvram::release_buffers();
    errno = rc < 0 ? -rc : 0;
    return copy;
}

}  // namespace

extern "C" const char *zemoNvramConfig_get(const char *key) {
    return get_copy(key, nvram::Level::working);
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
    return get_copy(key, nvram::Level::committed);
}
