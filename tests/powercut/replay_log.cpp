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
//   replay_log apply-set LOG IMAGE WRITE...
//       writes each WRITE onto IMAGE, in the order given: N, entry N whole;
//       N:K, the first K sectors of entry N alone (a write torn there)
//   replay_log plan LOG ci|long SEED ACKED
//       the crash states of the log, for a loop that keeps a "durable"
//       image, the disk as its last flush left it (see below)
//
// A prefix of the log replayed onto the disk as it was when logging began is
// what the disk would hold had the power failed right after that entry, if
// the disk wrote each request as it came. A disk with a volatile write cache
// does not: of the writes since the last flush (a flush request, or a write
// that carries one before it), it may have kept any, in any order, and a
// write of several sectors may be cut at any sector. A write with FUA is on
// the disk when it completes. So "plan" prints, one a line:
//
//   state prefix LO HI WRITE...   after each entry: the durable image with the
//                                 writes since the last flush (WRITE, for
//                                 apply-set), as the prefix replay has it
//   state torn LO HI WRITE...     a write of several sectors cut at a sector
//                                 boundary, the writes before it since the
//                                 last flush whole
//   state subset LO HI WRITE...   at each flush, before it: a subset of the
//                                 writes since the last one (the FUA writes
//                                 always in): every subset while there are at
//                                 most 8 writes, else a random sample
//   advance N                     entry N goes onto the durable image: the
//                                 flush after it is done
//   counts PREFIXES TORN SUBSETS at the end
//
// LO and HI bound the store a state may hold: the last commit acknowledged
// ("acked-N" marks; ACKED before the first) when the state could first
// arise, and when it could last (right before the flush). A state must hold
// round R with HI <= R <= LO + 1: R no older than any acknowledged, and no
// newer than the one after. The long mode cuts every multi-sector write at
// every sector boundary and samples 512 subsets where there are more than 8
// writes; "ci" (bounded) cuts each at its first and last sector and at two
// more, and samples 24. Applying a subset keeps the log's order, so where
// two writes of a subset overlap the later one's sectors stand, as a cache
// that holds a sector's latest data writes it.
#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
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

// Writes entry `e` onto the image `fd` of `image_size` bytes: its first
// `sectors` sectors, or all of them (0).
void apply_entry(int log, int fd, off_t image_size, const Entry &e, std::uint64_t sectors) {
    if ((e.flags & flag_mark) != 0 || e.count == 0) {
        return;
    }
    errno = 0;
    if ((e.sector + e.count) * sector > static_cast<std::uint64_t>(image_size)) {
        die("an entry runs past the image's end");
    }
    const std::uint64_t count = sectors == 0 || sectors > e.count ? e.count : sectors;
    std::vector<unsigned char> data(count * sector, 0);
    if ((e.flags & flag_discard) == 0) {
        read_at(log, data.data(), data.size(), e.data);
    }
    write_at(fd, data.data(), data.size(), e.sector * sector);
}

int open_image(const char *image, off_t &size) {
    const int fd = open(image, O_WRONLY);
    if (fd < 0) {
        die("cannot open the image");
    }
    size = lseek(fd, 0, SEEK_END);
    return fd;
}

int apply(int log, const std::vector<Entry> &entries, const char *image, std::size_t first,
          std::size_t last) {
    errno = 0;
    if (first < 1 || last > entries.size() || first > last) {
        die("entries out of the log's range");
    }
    off_t size = 0;
    const int fd = open_image(image, size);
    for (std::size_t i = first; i <= last; ++i) {
        apply_entry(log, fd, size, entries[i - 1], 0);
    }
    if (close(fd) != 0) {
        die("cannot write the image");
    }
    return 0;
}

int apply_set(int log, const std::vector<Entry> &entries, const char *image, int count,
              char **specs) {
    off_t size = 0;
    const int fd = open_image(image, size);
    for (int i = 0; i < count; ++i) {
        char *end = nullptr;
        const unsigned long long n = std::strtoull(specs[i], &end, 10);
        const unsigned long long sectors = *end == ':' ? std::strtoull(end + 1, &end, 10) : 0;
        errno = 0;
        if (*end != '\0' || n < 1 || n > entries.size()) {
            die("a WRITE is N or N:K, N an entry of the log");
        }
        apply_entry(log, fd, size, entries[n - 1], sectors);
    }
    if (close(fd) != 0) {
        die("cannot write the image");
    }
    return 0;
}

// ---- The crash states ---------------------------------------------------

struct Pending {
    std::size_t entry;  // its number, from 1
    bool forced;        // FUA: on the disk once it completed
    unsigned acked;     // the last commit acknowledged when it was issued
};

struct Planner {
    const std::vector<Entry> &entries;
    bool long_mode;
    std::mt19937 random;
    unsigned acked;
    unsigned epoch_acked;          // acknowledged when the last flush ended
    std::vector<Pending> pending;  // the writes since the last flush
    std::size_t prefixes, torn, subsets;

    void state(const char *kind, unsigned lo, unsigned hi, const std::vector<std::string> &writes) {
        std::printf("state %s %u %u", kind, lo, hi);
        for (const std::string &s : writes) {
            std::printf(" %s", s.c_str());
        }
        std::putchar('\n');
    }

    std::vector<std::string> all_pending() const {
        std::vector<std::string> writes;
        for (const Pending &p : pending) {
            writes.push_back(std::to_string(p.entry));
        }
        return writes;
    }

    // The sector boundaries where a write of `count` sectors is cut.
    std::vector<std::uint64_t> cuts(std::uint64_t count) {
        std::vector<std::uint64_t> at;
        if (long_mode || count <= 5) {
            for (std::uint64_t k = 1; k < count; ++k) {
                at.push_back(k);
            }
            return at;
        }
        std::set<std::uint64_t> chosen{1, count - 1};
        std::uniform_int_distribution<std::uint64_t> pick(2, count - 2);
        while (chosen.size() < 4) {
            chosen.insert(pick(random));
        }
        return {chosen.begin(), chosen.end()};
    }

    void tear(std::size_t n) {
        const std::uint64_t count = entries[n - 1].count;
        if ((entries[n - 1].flags & flag_discard) != 0 || count < 2) {
            return;
        }
        for (const std::uint64_t k : cuts(count)) {
            std::vector<std::string> writes = all_pending();
            writes.push_back(std::to_string(n) + ":" + std::to_string(k));
            state("torn", acked, acked, writes);
            ++torn;
        }
    }

    // The subsets of the writes since the last flush, as `chosen` bits over
    // the writes that are not forced; then those writes go onto the durable
    // image.
    void flush() {
        std::vector<std::size_t> free;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!pending[i].forced) {
                free.push_back(i);
            }
        }
        std::set<std::vector<bool>> masks;
        if (free.size() <= 8) {
            for (std::size_t m = 0; m + 1 < (std::size_t{1} << free.size()); ++m) {
                std::vector<bool> bits(free.size());
                for (std::size_t b = 0; b < free.size(); ++b) {
                    bits[b] = ((m >> b) & 1U) != 0;
                }
                masks.insert(bits);
            }
        } else {
            const std::size_t want = long_mode ? 512 : 24;
            std::bernoulli_distribution coin(0.5);
            while (masks.size() < want) {
                std::vector<bool> bits(free.size());
                for (std::size_t b = 0; b < free.size(); ++b) {
                    bits[b] = coin(random);
                }
                masks.insert(bits);
            }
        }
        for (const std::vector<bool> &bits : masks) {
            std::vector<std::string> writes;
            unsigned lo = epoch_acked;
            std::size_t next_free = 0;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                const bool in = pending[i].forced || bits[next_free];
                next_free += pending[i].forced ? 0 : 1;
                if (in) {
                    writes.push_back(std::to_string(pending[i].entry));
                    lo = pending[i].acked;
                }
            }
            state("subset", lo, acked, writes);
            ++subsets;
        }
        for (const Pending &p : pending) {
            std::printf("advance %zu\n", p.entry);
        }
        pending.clear();
        epoch_acked = acked;
    }

    void run() {
        for (std::size_t n = 1; n <= entries.size(); ++n) {
            const Entry &e = entries[n - 1];
            if ((e.flags & flag_mark) != 0) {
                if (e.mark.rfind("acked-", 0) == 0) {
                    acked = static_cast<unsigned>(std::strtoul(e.mark.c_str() + 6, nullptr, 10));
                }
            } else {
                if ((e.flags & flag_flush) != 0) {
                    flush();  // a flush, or a write that carries one before it
                }
                if (e.count > 0) {
                    tear(n);
                    pending.push_back(Pending{n, (e.flags & flag_fua) != 0, acked});
                }
            }
            state("prefix", acked, acked, all_pending());
            ++prefixes;
        }
        flush();
        std::printf("counts %zu %zu %zu\n", prefixes, torn, subsets);
    }
};

}  // namespace

int main(int argc, char **argv) {
    const std::string_view verb = argc > 1 ? argv[1] : "";
    if (!((verb == "list" && argc == 3) || (verb == "apply" && argc == 6) ||
          (verb == "apply-set" && argc >= 4) || (verb == "plan" && argc == 6))) {
        std::fputs(
            "usage: replay_log list LOG | replay_log apply LOG IMAGE FIRST LAST\n"
            "       replay_log apply-set LOG IMAGE WRITE... | "
            "replay_log plan LOG ci|long SEED ACKED\n",
            stderr);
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
    if (verb == "apply-set") {
        return apply_set(log, entries, argv[3], argc - 4, argv + 4);
    }
    if (verb == "plan") {
        const auto acked = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
        Planner planner{
            entries,
            std::string_view(argv[3]) == "long",
            std::mt19937(static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))),
            acked,
            acked,
            {},
            0,
            0,
            0};
        planner.run();
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return apply(log, entries, argv[3], std::strtoull(argv[4], nullptr, 10),
                 std::strtoull(argv[5], nullptr, 10));
}
