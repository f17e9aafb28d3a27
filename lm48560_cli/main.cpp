// lm48560: reads and writes the siren's LM48560 registers by name, keeping
// each written value in the NVRAM store, and switches the siren.
#include "cli.h"

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

// Standard output gets a buffer of ours: stdio would take one from the heap.
std::array<char, 4096> stdout_buffer{};

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, stdout_buffer.data(), _IOFBF, stdout_buffer.size());
    const int status = run_tool(argc, argv);
    if (std::fflush(stdout) != 0) {
        return fail(-errno, "cannot write the standard output");
    }
    return status;
}
