// SPDX-License-Identifier: MIT
// The outcome rules of the siren's interleavings, checked at the end of each
// order the model runs (model.h):
// - no process waits for ever (a siren step never waits for the store);
// - the record reads "cannot tell" only after a failed write of it;
// - bit 0 of register 0 and the record agree, and "siren_signal" follows
//   them (a store step that failed or found the store held may leave it
//   behind); a failed write of register 0 after a chip step, a failed cut of
//   the record, or a death after writing the chip excuse that;
// - the latest request wins: bit 0 is as the switch with the latest ticket
//   that got past its chip step asked, unless an earlier one acted after
//   that switch's record failed (the record could not tell it), or a
//   process died after writing the chip, or a write after a chip step failed;
// - a switch that exits 0 recorded its switch, or was overtaken;
// - a timed switch-on that ends leaves no "on" of its own standing;
// - a restore that finds a record it cannot read leaves the siren alone.
#ifndef LM48560_TESTS_SIREN_RULES_H
#define LM48560_TESTS_SIREN_RULES_H

#include "model.h"

#include <string>
#include <vector>

namespace rules {

// The rules that an order broke, in a line; empty when they hold.
// `unreadable_at_start`: the device started with a record that cannot be read.
std::string broken_rule(const model::Device &d, const std::vector<model::Process> &procs,
                        const std::vector<model::Event> &events, bool unreadable_at_start);

// The chip, the record and each process's end, in a line.
std::string describe(const model::Device &d, const std::vector<model::Process> &procs);

}  // namespace rules

#endif
