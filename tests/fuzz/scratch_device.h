// SPDX-License-Identifier: MIT
// What the in-process fuzz targets share: a throw-away simulated device, and
// the words of an input as a program's arguments.
#ifndef LM48560_FUZZ_SCRATCH_DEVICE_H
#define LM48560_FUZZ_SCRATCH_DEVICE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

// Stops the process with a message: an invariant of the code under test does
// not hold. The fuzzer reports it as a crash.
[[noreturn]] void broken(const char *what);

inline void check(bool ok, const char *what) {
    if (!ok) {
        broken(what);
    }
}

// Makes a simulated device in a new temporary folder and points
// LM48560_SIM_DIR at it, before the platform first looks (it finds the folder
// once per process and keeps it). The folder is removed at exit.
void make_scratch_device();

// Back to a device fresh from the factory: ram/ and flash/ emptied (the
// folders themselves stay, as the platform keeps their names), and the
// alarm-state variables as at process start.
void reset_scratch_device();

// The simulated device's folders.
std::string ram_dir();
std::string flash_dir();

// A whole file's bytes, or false when it cannot be read.
bool read_file(const std::string &path, std::string &bytes);
// Writes a whole file, or stops the process.
void write_file(const std::string &path, const std::string &bytes);

// A program's arguments from fuzz input: argv[0] is `program`, and the input,
// split at each NUL byte, gives the words after it (an empty input none). Each
// word is a heap block of its own, so reading past its NUL is caught.
class Arguments {
public:
    Arguments(const char *program, const std::uint8_t *data, std::size_t size);
    // More than max_words words: argv() then holds only the first max_words.
    bool too_many() const { return too_many_; }
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char **argv() { return pointers_.data(); }

private:
    std::vector<std::unique_ptr<char[]>> words_;
    std::vector<char *> pointers_;
    bool too_many_ = false;
};

// The most words an input may give: beyond it the input is skipped.
inline constexpr std::size_t max_words = 8;

}  // namespace fuzz

#endif
