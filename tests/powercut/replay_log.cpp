// SPDX-License-Identifier: MIT
// replay_log: the disk writes that device-mapper's log-writes target
// recorded, replayed onto a disk image, as the kernel's log-writes
// documentation describes the log:
//
//   sector 0:  the super block: magic 0x6a736677736872, version 1, the number
//              of entries (u64 each), the sector size (u32), little-endian
//   then each entry: one sector holding sector, nr_sectors, flags and
//              data_len (u64 LE each), followed, for a mark, by its text
//              (data_len bytes); for a write, nr_sectors sectors of data
//              (512 bytes each) after that sector
//   flags:     1 flush, 2 FUA, 4 discard, 8 mark, 16 metadata
//
//   replay_log list LOG
//       one line an entry: its number (from 1), "write SECTOR COUNT",
//       "flush", "discard SECTOR COUNT" or "mark TEXT", with " flush" and
//       " fua" after a write that carried them
//   replay_log apply LOG IMAGE FIRST LAST
//       writes entries FIRST to LAST onto IMAGE (a discard as zeros)
//
// A prefix of the log replayed onto the disk as it was when logging began is
// what the disk would hold had the power failed right after that entry.
#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t log_magic = 0x6a736677736872ULL;
constexpr std::uint64_t flag_flush = 1;
constexpr std::uint64_t flag_fua = 2;
constexpr std::uint64_t flag_discard = 4;
constexpr std::uint64_t flag_mark = 8;
constexpr std::uint64_t sector = 512;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "replay_log: %s%s%s\n", what, errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    std::exit(1);
}

std::uint64_t u64(const unsigned char *p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void read_at(int fd, unsigned char *buf, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, buf, size, static_cast<off_t>(offset));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                errno = 0;
            }
            die("cannot read the log");
        }
        buf += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void write_at(int fd, const unsigned char *buf, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, buf, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            die("cannot write the image");
        }
        buf += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

struct Entry {
    std::uint64_t sector;
    std::uint64_t count;
    std::uint64_t flags;
    std::uint64_t data;  // where its data starts in the log
    std::string mark;
};

std::vector<Entry> read_log(int fd) {
    std::array<unsigned char, sector> block{};
    read_at(fd, block.data(), block.size(), 0);
    errno = 0;
    if (u64(block.data()) != log_magic || u64(block.data() + 8) != 1) {
        die("not a log of the log-writes target (magic or version)");
    }
    const std::uint64_t entries = u64(block.data() + 16);
    const std::uint32_t size = static_cast<std::uint32_t>(u64(block.data() + 24) & 0xFFFFFFFFU);
    if (size != sector) {
        die("the log's sector size is not 512 bytes");
    }
    std::vector<Entry> out;
    std::uint64_t at = sector;
    for (std::uint64_t i = 0; i < entries; ++i) {
        read_at(fd, block.data(), block.size(), at);
        Entry e{u64(block.data()), u64(block.data() + 8), u64(block.data() + 16), at + sector, {}};
        const std::uint64_t data_len = u64(block.data() + 24);
        at += sector;
        if ((e.flags & flag_mark) != 0) {
            errno = 0;
            if (data_len > sector - 32) {
                die("a mark's text runs past its sector");
            }
            e.mark.assign(reinterpret_cast<const char *>(block.data() + 32), data_len);
            e.mark.resize(std::strlen(e.mark.c_str()));
        } else if ((e.flags & flag_discard) == 0) {
            at += e.count * sector;
        }
        out.push_back(std::move(e));
    }
    return out;
}

int list(const std::vector<Entry> &entries) {
    std::size_t n = 0;
    for (const Entry &e : entries) {
        ++n;
        if ((e.flags & flag_mark) != 0) {
            std::printf("%zu mark %s\n", n, e.mark.c_str());
        } else if ((e.flags & flag_discard) != 0) {
            std::printf("%zu discard %" PRIu64 " %" PRIu64 "\n", n, e.sector, e.count);
        } else if (e.count == 0) {
            std::printf("%zu flush\n", n);
        } else {
            std::printf("%zu write %" PRIu64 " %" PRIu64 "%s%s\n", n, e.sector, e.count,
                        (e.flags & flag_flush) != 0 ? " flush" : "",
                        (e.flags & flag_fua) != 0 ? " fua" : "");
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int apply(int log, const std::vector<Entry> &entries, const char *image, std::size_t first,
          std::size_t last) {
    errno = 0;
    if (first < 1 || last > entries.size() || first > last) {
        die("entries out of the log's range");
    }
    const int fd = open(image, O_WRONLY);
    if (fd < 0) {
        die("cannot open the image");
    }
    const off_t image_size = lseek(fd, 0, SEEK_END);
    std::vector<unsigned char> data;
    for (std::size_t i = first; i <= last; ++i) {
        const Entry &e = entries[i - 1];
        if ((e.flags & flag_mark) != 0 || e.count == 0) {
            continue;
        }
        errno = 0;
        if ((e.sector + e.count) * sector > static_cast<std::uint64_t>(image_size)) {
            die("an entry runs past the image's end");
        }
        data.assign(e.count * sector, 0);
        if ((e.flags & flag_discard) == 0) {
            read_at(log, data.data(), data.size(), e.data);
        }
        write_at(fd, data.data(), data.size(), e.sector * sector);
    }
    if (close(fd) != 0) {
        die("cannot write the image");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (!((verb == "list" && argc == 3) || (verb == "apply" && argc == 6))) {
        std::fputs("usage: replay_log list LOG | replay_log apply LOG IMAGE FIRST LAST\n", stderr);
        return 2;
    }
    const int log = open(argv[2], O_RDONLY);
    if (log < 0) {
        die("cannot open the log");
    }
    const std::vector<Entry> entries = read_log(log);
    if (verb == "list") {
        return list(entries);
    }
    return apply(log, entries, argv[3], std::strtoull(argv[4], nullptr, 10),
                 std::strtoull(argv[5], nullptr, 10));
}
