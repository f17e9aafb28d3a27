// SPDX-License-Identifier: MIT
// Explorations of the model (model.h) spread over the machine's processors:
// each job is one explore() from one device with one set of processes, and
// a pool of forked workers takes the jobs one at a time, the next free worker
// the next job, so that a long job does not hold the short ones back.
#ifndef LM48560_TESTS_MODEL_JOBS_H
#define LM48560_TESTS_MODEL_JOBS_H

#include "model.h"

#include <functional>
#include <string>
#include <vector>

namespace model {

struct Job {
    std::string name;
    Device initial;
    std::vector<Process> processes;
    Limits limits;
    bool unreadable_at_start = false;  // for the check: the device's record starts unreadable
};

// What an order broke, from the device, the processes and the events at its
// end; empty when the rules hold.
using Rules = std::function<std::string(const Job &, const Device &, const std::vector<Process> &,
                                        const std::vector<Event> &)>;

struct Outcome {
    Stats stats;                        // summed over the jobs
    std::vector<std::string> failures;  // at most two a job: what broke, and the steps of its order
};

// Runs every job (on LM48560_INTERLEAVINGS_JOBS workers, else one for each
// processor online). With LM48560_INTERLEAVINGS_EACH set, prints each job's
// states as it ends.
Outcome run_jobs(const std::vector<Job> &jobs, const Rules &rules);

}  // namespace model

#endif
