// SPDX-License-Identifier: MIT
#include "shared/errors.h"

#include <pthread.h>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The note of the calling thread's last failure: room for the longest path
// the kernel takes and the words around it. Each thread has its own, so that
// another thread's failure never explains this one's.
thread_local std::array<char, PATH_MAX + 256> note{};
thread_local int noted_status = 0;  // 0: nothing noted

// The statuses that subsystems word themselves (word_status).
struct Worded {
    int status;
    const char *text;
};
std::array<Worded, 4> worded{};
pthread_mutex_t worded_lock = PTHREAD_MUTEX_INITIALIZER;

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
    pthread_mutex_lock(&worded_lock);
    for (Worded &slot : worded) {
        if (slot.status == status || slot.status == 0) {
            slot = Worded{status, text};
            break;
        }
    }
    pthread_mutex_unlock(&worded_lock);
}

const char *describe(int status) {
    if (status < 0 && status == noted_status) {
        return note.data();
    }
    const char *text = nullptr;
    pthread_mutex_lock(&worded_lock);
    for (const Worded &slot : worded) {
        if (slot.status == status && status != 0) {
            text = slot.text;
            break;
        }
    }
    pthread_mutex_unlock(&worded_lock);
    if (text != nullptr) {
        return text;
    }
    return std::strerror(-status);
}

}  // namespace platform
