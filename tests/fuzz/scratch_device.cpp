// SPDX-License-Identifier: MIT
#include "scratch_device.h"

#include "platform.h"

#include <ftw.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz {
namespace {

// Stays empty until make_scratch_device succeeds, which is how a repeated call and remove_device
// tell whether there is a folder.
std::string device_dir;

// nftw callback: removes everything below the folder it starts from.
int remove_below(const char *path, const struct stat * /*st*/, int /*type*/, FTW *where) {
    if (where->level == 0) {
        return 0;
    }
    // FTW_DEPTH gives a folder after its contents, so it is already empty when removed here. A
    // nonzero return ends the walk and reaches empty_folder as a failure.
    return std::remove(path) == 0 ? 0 : -1;
}

int remove_all(const char *path, const struct stat * /*st*/, int /*type*/, FTW * /*where*/) {
    return std::remove(path) == 0 ? 0 : -1;
}

// Empties a folder, which may not exist yet.
void empty_folder(const std::string &dir) {
    // FTW_PHYS keeps the walk from following symbolic links: the link goes, its target stays.
    if (nftw(dir.c_str(), remove_below, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) {
        broken("cannot empty a folder of the simulated device");
    }
}

void remove_device() {
    if (!device_dir.empty()) {
        nftw(device_dir.c_str(), remove_all, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace

void broken(const char *what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

void make_scratch_device() {
    if (!device_dir.empty()) {
        return;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "lm48560-fuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so dir holds the real path from
    // here on.
    check(mkdtemp(dir.data()) != nullptr, "cannot make a temporary folder");
    device_dir = dir;
    check(setenv("LM48560_SIM_DIR", dir.c_str(), 1) == 0, "cannot set LM48560_SIM_DIR");
    std::atexit(remove_device);
}

void reset_scratch_device() {
    empty_folder(ram_dir());
    empty_folder(flash_dir());
    // The tool runs in this process, so without these resets one input's alarm state would carry
    // over into the next.
    sw_alarm_on = 0;
    do_pull_high = 0;
    dual_tone = 0;
    sw_alarm_freq = 0;
    sw_alarm_time = 0;
    sw_alarm_sleep_time = 0;
    sw_alarm_duration = 0;
    sw_alarm_switch_interval = 0;
    sw_alarm_freq1 = 0;
    sw_alarm_freq2 = 0;
}

std::string ram_dir() { return device_dir + "/ram"; }
std::string flash_dir() { return device_dir + "/flash"; }

bool read_file(const std::string &path, std::string &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    check(!out.fail(), "cannot write a file of the simulated device");
}

Arguments::Arguments(const char *program, const std::uint8_t *data, std::size_t size) {
    auto add = [this](const char *begin, std::size_t length) {
        // Growing words_ moves the owning pointers but not the blocks, so the addresses kept in
        // pointers_ stay valid.
        words_.emplace_back(new char[length + 1]);
        std::memcpy(words_.back().get(), begin, length);
        words_.back()[length] = '\0';
        pointers_.push_back(words_.back().get());
    };
    add(program, std::strlen(program));
    const auto *text = reinterpret_cast<const char *>(data);
    std::size_t start = 0;
    // start may equal size, so a trailing NUL gives a last empty word: the two bytes "a\0" yield
    // "a" at start 0, then "" at start 2.
    while (size > 0 && start <= size) {
        // words_ also counts the program's name, so with max_words at 8 this stops when a ninth
        // input word is due.
        if (words_.size() > max_words) {
            too_many_ = true;
            break;
        }
        const void *nul = std::memchr(text + start, '\0', size - start);
        const std::size_t end =
            nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - text) : size;
        add(text + start, end - start);
        start = end + 1;
    }
    // argv ends with a null pointer, which argc() leaves out of its count.
    pointers_.push_back(nullptr);
}

}  // namespace fuzz
