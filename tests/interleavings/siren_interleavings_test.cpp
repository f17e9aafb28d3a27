// SPDX-License-Identifier: MIT
// Every order of the steps of two (and three) of the tool's processes that
// switch the siren, write its register or restore it, on the model device
// (model.h), with steps that fail and processes that die: at the end of
// each, the outcome rules (siren_rules.h) hold.
#include "model.h"
#include "model_jobs.h"
#include "siren_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
    {"stopped write shutdown 2", {"write", "shutdown", "2"}, "", true},
    {"stopped restore", {"restore"}, "", true},
};

// The devices as found: after a restart (nothing recorded, the chip at its
// power-up values), with the siren sounding after a switch-on, or sounding
// with a record that cannot be read; a stored shutdown value for the restore.
enum class Start : std::uint8_t { restarted, sounding, unreadable };

model::Device device(Start start) {
    model::Device d;
    d.store["lm48560_shutdown"] = "0x6";
    if (start != Start::restarted) {
        d.registers[0] = 0x01;
        d.store["siren_signal"] = "on";
        model::put_record(d, 15, 1, true);
        if (start == Start::unreadable) {
            d.lock_file[20] = 0xFF;
        }
    }
    return d;
}

const char *start_name(Start start) {
    return start == Start::restarted  ? "after a restart"
           : start == Start::sounding ? "siren sounding"
                                      : "sounding, record unreadable";
}

const std::vector<Start> every_start = {Start::restarted, Start::sounding, Start::unreadable};

// Adds a job for `procs` from each start (those LM48560_INTERLEAVINGS_ONLY
// names, when set).
void add_jobs(std::vector<model::Job> &jobs, const std::string &names,
              const std::vector<model::Process> &procs, const model::Limits &limits,
              const std::vector<Start> &starts = every_start) {
    const char *only = std::getenv("LM48560_INTERLEAVINGS_ONLY");
    for (const Start start : starts) {
        std::string name = names + " (" + start_name(start) + ")";
        if (only == nullptr || name.find(only) != std::string::npos) {
            jobs.push_back(
                {std::move(name), device(start), procs, limits, start == Start::unreadable});
        }
    }
}

// Runs the jobs, reports what broke, and prints what they explored.
model::Stats run(const char *what, const std::vector<model::Job> &jobs) {
    const model::Outcome o = model::run_jobs(
        jobs, [](const model::Job &job, const model::Device &d,
                 const std::vector<model::Process> &left, const std::vector<model::Event> &events) {
            const std::string broken = rules::broken_rule(d, left, events, job.unreadable_at_start);
            return broken.empty() ? broken : broken + rules::describe(d, left);
        });
    for (const std::string &text : o.failures) {
        ADD_FAILURE() << text;
    }
    std::fprintf(stderr, "interleavings: %s: %llu orders run (%llu to the end), %llu states%s\n",
                 what, static_cast<unsigned long long>(o.stats.runs),
                 static_cast<unsigned long long>(o.stats.finals),
                 static_cast<unsigned long long>(o.stats.states),
                 o.stats.complete ? "" : " (a worker failed)");
    return o.stats;
}

model::Process process_of(const Kind &k) {
    model::Process p;
    p.args = k.args;
    p.duration = k.duration;
    p.stoppable = k.stoppable;
    return p;
}

// How much to explore (LM48560_INTERLEAVINGS): "quick" (for the sanitizers
// and emulated machines: two processes, no fault), the default (CI), or
// "long".
enum class Mode : std::uint8_t { quick, normal, long_run };

Mode mode() {
    const char *env = std::getenv("LM48560_INTERLEAVINGS");
    const std::string text = env != nullptr ? env : "";
    return text == "quick" ? Mode::quick : text == "long" ? Mode::long_run : Mode::normal;
}

// Two processes, every order, with one fault anywhere in it: a failed step
// or a death, or a lock holder stopped past the limit (the long run adds a
// failed step or a death to the stop). The quick run makes no fault but the
// stop, and a pair with a stopped holder takes at most two preemptions.
TEST(Interleavings, EveryOrderOfTwoProcessesWithAFault) {
    const bool quick = mode() == Mode::quick;
    const model::Limits limits{-1, quick ? 0 : 1};
    const model::Limits stopped_limits{quick ? 2 : -1, mode() == Mode::long_run ? 1 : 0};
    std::vector<model::Job> jobs;
    const std::size_t n = std::size(kinds);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a; b < n; ++b) {
            if (kinds[a].stoppable && kinds[b].stoppable) {
                continue;  // one stopped holder at a time
            }
            const bool stopped = kinds[a].stoppable || kinds[b].stoppable;
            add_jobs(jobs, std::string(kinds[a].name) + " | " + kinds[b].name,
                     {process_of(kinds[a]), process_of(kinds[b])},
                     stopped ? stopped_limits : limits);
        }
    }
    const model::Stats s =
        run(quick ? "two processes, every order, no fault (a stopped holder: at most two "
                    "preemptions)"
                  : "two processes, every order, one fault (a stopped holder counts as one)",
            jobs);
    EXPECT_TRUE(s.complete);
    EXPECT_GT(s.finals, 0U);
}

// The guardian of a timed switch-on whose caller died (or is stopped, and
// holds its slot) ends that switch beside each of the tool's processes, in
// every order, with one fault: a later request stands, an earlier switch is
// ended, and the records agree.
TEST(Interleavings, TheGuardianBesideEachProcess) {
    const bool quick = mode() == Mode::quick;
    std::vector<model::Job> jobs;
    for (const bool caller_stopped : {false, true}) {
        model::Process guard;
        guard.body = model::Body::guard;
        guard.guard_ticket = 1;  // the switch-on found recorded, in slot 15
        guard.guard_slot = 15;
        for (const Kind &k : kinds) {
            const model::Limits limits{k.stoppable && quick ? 2 : -1, quick || k.stoppable ? 0 : 1};
            const std::size_t first = jobs.size();
            add_jobs(jobs,
                     std::string(caller_stopped ? "guardian of a stopped caller | "
                                                : "guardian of a dead caller | ") +
                         k.name,
                     {guard, process_of(k)}, limits, {Start::sounding, Start::unreadable});
            for (std::size_t j = first; caller_stopped && j < jobs.size(); ++j) {
                jobs[j].initial.file_owner[model::slot_lock_byte + 15] =
                    99;  // the caller's hold of its slot
            }
        }
    }
    const model::Stats s = run("a guardian beside each process, every order, one fault", jobs);
    EXPECT_TRUE(s.complete);
    EXPECT_GT(s.finals, 0U);
}

// Two threads of one program: one holds register 0's lock and writes the
// register under it; the other switches the siren off meanwhile.
TEST(Interleavings, TwoThreadsOfOneProgram) {
    model::Process writer;
    writer.body = model::Body::raw_write;
    writer.program = 0;
    model::Process off;
    off.body = model::Body::off_call;
    off.program = 0;
    std::vector<model::Job> jobs;
    add_jobs(jobs, "writing thread | switching-off thread", {writer, off}, {-1, 1},
             {Start::restarted, Start::sounding});
    const model::Stats s = run("two threads of one program, one fault, every order", jobs);
    EXPECT_TRUE(s.complete);
    EXPECT_GT(s.finals, 0U);
}

// Three processes, no fault, every order with at most three preemptions
// (switches away from a process that could go on), as CHESS bounds them; in
// CI, a triple with a stopped holder takes at most two.
TEST(Interleavings, OrdersOfThreeProcesses) {
    if (mode() == Mode::quick) {
        GTEST_SKIP() << "three processes: not in the quick run";
    }
    const bool long_run = mode() == Mode::long_run;
    std::vector<model::Job> jobs;
    const std::size_t n = std::size(kinds);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a; b < n; ++b) {
            for (std::size_t c = b; c < n; ++c) {
                const int stopped = (kinds[a].stoppable ? 1 : 0) + (kinds[b].stoppable ? 1 : 0) +
                                    (kinds[c].stoppable ? 1 : 0);
                if (stopped > 1) {
                    continue;  // one stopped holder at a time
                }
                const model::Limits limits{stopped == 0 || long_run ? 3 : 2, 0};
                add_jobs(jobs,
                         std::string(kinds[a].name) + " | " + kinds[b].name + " | " + kinds[c].name,
                         {process_of(kinds[a]), process_of(kinds[b]), process_of(kinds[c])}, limits,
                         {Start::restarted, Start::sounding});
            }
        }
    }
    const model::Stats s =
        run(long_run ? "three processes, at most three preemptions"
                     : "three processes, at most three preemptions (a stopped holder: two)",
            jobs);
    EXPECT_TRUE(s.complete);
    EXPECT_GT(s.finals, 0U);
}

}  // namespace
