// SPDX-License-Identifier: MIT
// Every order of the steps of two (and three) of the tool's processes that
// switch the siren or write its register, on the model device (model.h): at
// the end of each, the outcome rule holds.
//
// The outcome rule:
// - bit 0 of register 0, the siren's record and "siren_signal" agree (no
//   "siren_signal": off, as "signal read" shows it);
// - a switch that exits 0 recorded its switch, and it stands unless a later
//   switch came (a record of another generation); a switch-on that exits 0
//   thus ends with a silent chip only after a later switch-off or its own
//   timed end;
// - no process waits for ever.
// A process waiting for a lock may also time out, as it does when the holder
// has been stopped past the limit and resumes later.
#include "model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Kind {
    const char *name;
    std::vector<std::string> args;
    const char *duration;
    bool stoppable;
};

// The tool's processes that reach register 0 or the siren's records; those
// marked stopped may be stopped past the lock limit while they hold a lock,
// so that the others go on without it, and resume later.
const Kind kinds[] = {
    {"signal on", {"signal", "on"}, "", false},
    {"timed signal on", {"signal", "on"}, "1", false},
    {"signal off", {"signal", "off"}, "", false},
    {"write shutdown 3", {"write", "shutdown", "3"}, "", false},
    {"write shutdown 2", {"write", "shutdown", "2"}, "", false},
    {"restore", {"restore"}, "", false},
    {"stopped signal on", {"signal", "on"}, "", true},
    {"stopped timed signal on", {"signal", "on"}, "1", true},
    {"stopped signal off", {"signal", "off"}, "", true},
    {"stopped write shutdown 3", {"write", "shutdown", "3"}, "", true},
};

bool is_switch(const model::Process &p) { return p.args[0] == "signal"; }

// The record as the chip layer reads it: -1 unreadable, 0 off or none, 1 on.
int record_on(const model::Device &d) {
    if (d.lock_file_size <= model::record_offset) {
        return 0;
    }
    if (d.lock_file_size < model::record_offset + model::record_size) {
        return -1;
    }
    return d.lock_file[model::record_offset + 8] == 1 ? 1 : 0;
}

std::uint64_t record_generation(const model::Device &d) {
    std::uint64_t generation = 0;
    for (std::size_t i = 8; i-- > 0;) {
        generation = (generation << 8) | d.lock_file[model::record_offset + i];
    }
    return generation;
}

// The outcome rule; an empty text when it holds.
std::string broken_rule(const model::Device &d, const std::vector<model::Process> &procs) {
    std::ostringstream out;
    const int on = record_on(d);
    const int bit0 = d.registers[0] & 1;
    const auto stored = d.store.find("siren_signal");
    const std::string signal = stored == d.store.end() ? "off" : stored->second;
    if (on < 0) {
        out << "the record cannot be read; ";
    } else if (bit0 != on) {
        out << "bit 0 is " << bit0 << ", the record says " << (on != 0 ? "on" : "off") << "; ";
    }
    if (signal != (bit0 != 0 ? "on" : "off")) {
        out << "siren_signal is " << signal << ", bit 0 is " << bit0 << "; ";
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const model::Process &p = procs[i];
        if (p.status == -2) {
            out << "process " << i << " waits for ever; ";
            continue;
        }
        if (p.status != 0 || !is_switch(p)) {
            continue;
        }
        if (p.records.empty()) {
            out << "process " << i << " exited 0 without recording its switch; ";
        } else if (p.records.back().first == record_generation(d) &&
                   p.records.back().second != (bit0 != 0)) {
            out << "process " << i << " exited 0, its switch stands, bit 0 is " << bit0 << "; ";
        }
    }
    return out.str();
}

std::string describe(const model::Device &d, const std::vector<model::Process> &procs) {
    std::ostringstream out;
    out << "register 0 = " << int{d.registers[0]} << ", record " << record_on(d) << "; ";
    for (const model::Process &p : procs) {
        for (const std::string &a : p.args) {
            out << a << ' ';
        }
        out << "-> " << p.status << "; ";
    }
    return out.str();
}

// The device as found: after a restart (nothing recorded, the chip at its
// power-up values), or with the siren sounding after a switch-on; a stored
// shutdown value for the restore either way.
model::Device fresh_device() {
    model::Device d;
    d.store["lm48560_shutdown"] = "0x6";
    return d;
}

model::Device sounding_device() {
    model::Device d = fresh_device();
    d.registers[0] = 0x01;
    model::put_record(d, 1, true);
    d.store["siren_signal"] = "on";
    return d;
}

class Interleavings : public ::testing::Test {
protected:
    // Explores `combination` from both devices; returns the totals.
    static model::Stats run(const std::vector<const Kind *> &combination,
                            const model::Limits &limits) {
        model::Stats total;
        for (const bool sounding : {false, true}) {
            std::vector<model::Process> procs;
            std::string names;
            for (const Kind *k : combination) {
                procs.push_back({k->args, k->duration, k->stoppable, -1, {}});
                names += std::string(names.empty() ? "" : " | ") + k->name;
            }
            names += sounding ? " (siren sounding)" : " (after a restart)";
            std::vector<std::string> broken_in;
            // The tool prints what it wrote: its standard output goes nowhere
            // while the orders run, and what the test reports comes after.
            std::fflush(stdout);
            FILE *saved = stdout;
            stdout = std::fopen("/dev/null", "w");
            const model::Stats s = model::explore(
                sounding ? sounding_device() : fresh_device(), procs, limits,
                [&](const model::Device &d, const std::vector<model::Process> &left) {
                    const std::string broken = broken_rule(d, left);
                    if (!broken.empty() && broken_in.size() < 2) {
                        broken_in.push_back(names + ": " + broken + describe(d, left) +
                                            "\nsteps:\n" + model::trace());
                    }
                });
            std::fclose(stdout);
            stdout = saved;
            if (!s.complete) {
                std::fprintf(stderr, "interleavings: %s: budget of %llu states reached\n",
                             names.c_str(), static_cast<unsigned long long>(limits.budget));
            }
            for (const std::string &text : broken_in) {
                ADD_FAILURE() << text;
            }
            total.runs += s.runs;
            total.states += s.states;
            total.finals += s.finals;
            total.complete = total.complete && s.complete;
        }
        return total;
    }

    static void summary(const char *what, const model::Stats &s) {
        std::fprintf(
            stderr, "interleavings: %s: %llu orders run (%llu to the end), %llu states%s\n", what,
            static_cast<unsigned long long>(s.runs), static_cast<unsigned long long>(s.finals),
            static_cast<unsigned long long>(s.states), s.complete ? "" : " (budget reached)");
    }
};

// How much to explore (LM48560_INTERLEAVINGS): "quick" (for the sanitizers
// and emulated machines: two processes only), the default, or "long".
enum class Mode : std::uint8_t { quick, normal, long_run };

Mode mode() {
    const char *env = std::getenv("LM48560_INTERLEAVINGS");
    const std::string text = env != nullptr ? env : "";
    return text == "quick" ? Mode::quick : text == "long" ? Mode::long_run : Mode::normal;
}

void add(model::Stats &total, const model::Stats &s) {
    total.runs += s.runs;
    total.states += s.states;
    total.finals += s.finals;
    total.complete = total.complete && s.complete;
}

// Two processes: every order. With a stopped holder, the other goes on
// without the lock and both run side by side, which multiplies the states:
// the largest combinations (a stopped timed switch-on against another timed
// one, some two million states) stop at a budget of states, but in the long
// run; the quick run takes at most two preemptions there instead.
TEST_F(Interleavings, EveryOrderOfTwoProcesses) {
    model::Stats every;
    model::Stats stopped;
    const std::size_t n = std::size(kinds);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a; b < n; ++b) {
            const bool with_stopped = kinds[a].stoppable || kinds[b].stoppable;
            model::Limits limits{};
            if (with_stopped && mode() == Mode::quick) {
                limits.preemptions = 2;
            } else if (with_stopped && mode() == Mode::normal) {
                limits.budget = 300000;
            }
            add(with_stopped ? stopped : every, run({&kinds[a], &kinds[b]}, limits));
        }
    }
    summary("two processes, every order", every);
    summary(mode() == Mode::quick ? "two processes, one stopped holder, at most two preemptions"
                                  : "two processes, one stopped holder, every order",
            stopped);
    EXPECT_GT(every.finals, 0U);
    EXPECT_GT(stopped.finals, 0U);
}

// Three processes: every order with at most two preemptions (switches away
// from a process that could go on), as CHESS bounds them; three in the long
// run, with a budget of states for each combination.
TEST_F(Interleavings, OrdersOfThreeProcessesWithFewPreemptions) {
    if (mode() == Mode::quick) {
        GTEST_SKIP() << "three processes: not in the quick run";
    }
    const bool long_run = mode() == Mode::long_run;
    const model::Limits limits{long_run ? 3 : 2, long_run ? 5000000U : 200000U};
    model::Stats total;
    const std::size_t n = std::size(kinds);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a; b < n; ++b) {
            for (std::size_t c = b; c < n; ++c) {
                const int stopped = (kinds[a].stoppable ? 1 : 0) + (kinds[b].stoppable ? 1 : 0) +
                                    (kinds[c].stoppable ? 1 : 0);
                if (stopped > 1) {
                    continue;  // one stopped holder at a time
                }
                add(total, run({&kinds[a], &kinds[b], &kinds[c]}, limits));
            }
        }
    }
    summary(long_run ? "three processes, at most three preemptions"
                     : "three processes, at most two preemptions",
            total);
    EXPECT_GT(total.finals, 0U);
}

}  // namespace
