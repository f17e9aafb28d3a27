// SPDX-License-Identifier: MIT
// Fuzz target: the nvram command's argument handling. Each input is one run
// of nvram_main (nvram/nvram.h), in this process: the input, split at NUL
// bytes, gives the words after "nvram" ("set\0k=v" is "nvram set k=v").
//
// Each run starts from the same device: the two committed copies (the newer
// holding two keys) and a working copy holding one more, so that get, unset,
// show, commit and revert have something to act on. After it, the exit
// status is 0, 1 or 2 (3 is for a damaged store, and nothing here damages
// it) and the store reads back undamaged.
#include "nvram.h"
#include "scratch_device.h"
#include "store/store.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace {

using fuzz::check;

std::string working_copy;
std::array<std::string, 2> committed_copies;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    fuzz::make_scratch_device();
    fuzz::reset_scratch_device();
    check(nvram::set("lm48560_gain", "0x1F") == 0 && nvram::commit() == 0 &&
              nvram::set("siren_signal", "off") == 0 && nvram::commit() == 0 &&
              nvram::set("siren_duration", "30") == 0,
          "cannot fill the store");
    check(fuzz::read_file(fuzz::ram_dir() + "/nvram", working_copy) &&
              fuzz::read_file(fuzz::flash_dir() + "/nvram.0", committed_copies[0]) &&
              fuzz::read_file(fuzz::flash_dir() + "/nvram.1", committed_copies[1]),
          "cannot read the store's files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Arguments args("nvram", data, size);
    if (args.too_many()) {
        return 0;
    }
    fuzz::reset_scratch_device();
    fuzz::write_file(fuzz::ram_dir() + "/nvram", working_copy);
    fuzz::write_file(fuzz::flash_dir() + "/nvram.0", committed_copies[0]);
    fuzz::write_file(fuzz::flash_dir() + "/nvram.1", committed_copies[1]);

    const int status = nvram_main(args.argc(), args.argv());
    check(status >= 0 && status <= 2, "nvram returned an unexpected exit status");
    std::span<const char> payload;
    check(nvram::load(nvram::Level::working, payload) == 0 &&
              nvram::load(nvram::Level::committed, payload) == 0,
          "a run left the store unreadable");
    return 0;
}
