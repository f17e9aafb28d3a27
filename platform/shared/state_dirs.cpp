// SPDX-License-Identifier: MIT
#include "shared/state_dirs.h"

#include "shared/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

PathBuffer ram_path{};
PathBuffer flash_path{};
bool found = false;

int note_foreign(const char *path, uid_t owner) {
    return note_failure(-EPERM, "%s: the folder belongs to user %u, not to user %u who runs this",
                        path, static_cast<unsigned>(owner), static_cast<unsigned>(geteuid()));
}

// A folder that cannot be made for want of permission (or cannot even be
// looked for) lies in a folder of another user's, as a rule: that folder is
// named, as check_dir names one.
int note_mkdir_failure(const char *path, int err) {
    if (err == EACCES || err == EPERM) {
        PathBuffer above{};
        std::snprintf(above.data(), above.size(), "%s", path);
        for (char *slash = std::strrchr(above.data(), '/');
             slash != nullptr && slash != above.data(); slash = std::strrchr(above.data(), '/')) {
            *slash = '\0';
            struct stat st {};
            if (lstat(above.data(), &st) == 0) {
                if (S_ISDIR(st.st_mode) && st.st_uid != geteuid()) {
                    return note_foreign(above.data(), st.st_uid);
                }
                break;
            }
        }
    }
    return note_failure(-err, "%s: cannot create the folder: %s", path, std::strerror(err));
}

// mkdir -p with mode 0700 for what it creates.
int make_dirs(char *path) {
    for (char *p = path + 1; *p != '\0'; ++p) {
        if (*p != '/') {
            continue;
        }
        *p = '\0';
        const int rc = mkdir(path, 0700);
        const int err = errno;
        const int status = rc != 0 && err != EEXIST ? note_mkdir_failure(path, err) : 0;
        *p = '/';
        if (status != 0) {
            return status;
        }
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        return note_mkdir_failure(path, errno);
    }
    return 0;
}

// A folder of the device's state must be a folder of its own (not a link to
// one), belong to the user that runs this and be writable by nobody else:
// else another user could put a link or a FIFO where a store file goes.
int check_dir(const char *path) {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        const int err = errno;
        return note_failure(-err, "%s: %s", path, std::strerror(err));
    }
    if (S_ISLNK(st.st_mode)) {
        return note_failure(-ELOOP, "%s is a symbolic link: the folder must be a real one", path);
    }
    if (!S_ISDIR(st.st_mode)) {
        return note_failure(-ENOTDIR, "%s is not a folder", path);
    }
    if (st.st_uid != geteuid()) {
        return note_foreign(path, st.st_uid);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return note_failure(
            -EPERM,
            "%s: the folder can be written by others than its owner (mode %04o): chmod go-w", path,
            static_cast<unsigned>(st.st_mode & 07777));
    }
    return 0;
}

#ifdef LM48560_DEVICE

int locate(PathBuffer &base) {
    base[0] = '\0';
    int rc = join(ram_path, LM48560_NVRAM_RAM_DIR, "");
    if (rc == 0) {
        rc = join(flash_path, LM48560_NVRAM_FLASH_DIR, "");
    }
    return rc;
}

#else

int locate(PathBuffer &base) {
    const char *sim = std::getenv("LM48560_SIM_DIR");
    const char *xdg = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    int rc = 0;
    if (sim != nullptr && *sim != '\0') {
        rc = join(base, sim, "");
    } else if (xdg != nullptr && *xdg == '/') {
        rc = join(base, xdg, "lm48560-sim");
    } else if (home != nullptr && *home == '/') {
        rc = join(base, home, ".local/state/lm48560-sim");
    } else {
        return note_failure(
            -ENOENT,
            "no folder for the simulated device could be found: "
            "LM48560_SIM_DIR is unset or empty, and neither XDG_STATE_HOME nor HOME is "
            "an absolute path");
    }
    if (rc == 0) {
        rc = join(ram_path, base.data(), "ram");
    }
    if (rc == 0) {
        rc = join(flash_path, base.data(), "flash");
    }
    return rc;
}

#endif

}  // namespace

int state_dirs(StateDirs &dirs) {
    clear_failure();
    if (!found) {
        PathBuffer base{};  // the simulated device's folder; empty on a device
        int rc = locate(base);
        if (rc == 0) {
            rc = make_dirs(ram_path.data());
        }
        if (rc == 0) {
            rc = make_dirs(flash_path.data());
        }
        if (rc == 0 && base[0] != '\0') {
            rc = check_dir(base.data());
        }
        if (rc == 0) {
            rc = check_dir(ram_path.data());
        }
        if (rc == 0) {
            rc = check_dir(flash_path.data());
        }
        if (rc != 0) {
            return rc;
        }
        found = true;
    }
    dirs.ram = ram_path.data();
    dirs.flash = flash_path.data();
    return 0;
}

int state_path(PathBuffer &path, Folder folder, const char *name) {
    StateDirs dirs{};
    const int rc = state_dirs(dirs);
    return rc != 0 ? rc : join(path, folder == Folder::ram ? dirs.ram : dirs.flash, name);
}

int open_state_file(Folder folder, const char *name, int flags, const char *step, const char *who) {
    StateDirs dirs{};
    const int rc = state_dirs(dirs);
    return rc != 0 ? rc
                   : open_regular(AT_FDCWD, folder == Folder::ram ? dirs.ram : dirs.flash, name,
                                  flags, step, who);
}

}  // namespace platform
