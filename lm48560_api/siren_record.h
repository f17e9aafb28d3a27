// The siren's record in the chip lock file (lm48560_lock.cpp): which switch
// of the siren came last, device-wide. A timed switch-on ends only a siren
// that no later switch has taken over.
#ifndef LM48560_SIREN_RECORD_H
#define LM48560_SIREN_RECORD_H

#include <cstdint>

namespace siren {

struct Record {
    std::uint64_t generation = 0;  // 0: no switch recorded since the restart
    bool on = false;
};

// Reads the record, without a lock. Returns 0 or a negative errno.
int read_record(Record &record);

// Under register 0's lock: raises the generation and records `on`. Returns 0
// and the new generation, or a negative errno and generation 0.
int raise_record(bool on, std::uint64_t &generation);

}  // namespace siren

#endif
