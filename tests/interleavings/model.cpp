// SPDX-License-Identifier: MIT
// The model device's scheduler: its processes and their turns, the state of
// each step and its events (model.h); the search over the orders is in
// model_search.cpp.
#include "model.h"

#include "lm48560_api.h"
#include "model_internal.h"
#include "platform.h"
#include "siren.h"

#include <algorithm>
#include <cstring>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

int run_tool(int argc, char **argv);

namespace model::internal {

Device dev;
std::vector<std::array<int, lock_bytes>> thread_owners;
std::vector<std::unique_ptr<Proc>> procs;
std::vector<Event> events;
int self = -1;
// Which hold of a lock the stoppable process was stopped in (its count of
// locks taken then; -1: not yet): it is stopped once, and whoever waits for
// it meanwhile may give up.
int stopped_in = -1;
std::uint64_t ticket_counter = 0;
bool searching = false;
int chosen = -1;
int turn_ended = -1;
int faults_used = 0;

namespace {

// Each process runs on a stack of its own, in turns with the scheduler on
// one thread (model_context.h): the scheduler's choice alone decides what
// runs.
constexpr std::size_t stack_size = std::size_t{1} << 20;
std::vector<std::unique_ptr<char[]>> stacks;
Context scheduler;
std::uint64_t events_digest = 0;
std::vector<AlarmVars> alarms;  // each program's alarm-state variables
struct Taken {
    int proc;
    Op op;
    int arg;
    std::int64_t result;
    bool timeout;
    Fault fault;
};
std::vector<Taken> steps_taken;

const char *op_name(Op op) {
    constexpr std::array names{"hold",        "wait_lock",  "try_lock", "unlock",  "read_bytes",
                               "write_bytes", "cut",        "reg_get",  "reg_set", "store_get",
                               "store_set",   "timed_wait", "ticket",   "stuck"};
    return names[static_cast<std::size_t>(op)];
}

// Stack switches, told to AddressSanitizer when it watches the stacks.
#ifdef __SANITIZE_ADDRESS__
const void *scheduler_bottom = nullptr;
std::size_t scheduler_size = 0;
#endif

void to_process(std::size_t index) {
#ifdef __SANITIZE_ADDRESS__
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stacks[index].get(), stack_size);
#endif
    switch_context(scheduler, procs[index]->context);
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void to_scheduler(Proc &p) {
#ifdef __SANITIZE_ADDRESS__
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, scheduler_bottom, scheduler_size);
#endif
    switch_context(p.context, scheduler);
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_finish_switch_fiber(fake, &scheduler_bottom, &scheduler_size);
#endif
}

AlarmVars save_alarm() {
    return {sw_alarm_on,    do_pull_high,        dual_tone,         sw_alarm_freq,
            sw_alarm_time,  sw_alarm_sleep_time, sw_alarm_duration, sw_alarm_switch_interval,
            sw_alarm_freq1, sw_alarm_freq2};
}

void load_alarm(const AlarmVars &a) {
    sw_alarm_on = a.on;
    do_pull_high = a.pull_high;
    dual_tone = a.dual;
    sw_alarm_freq = a.freq;
    sw_alarm_time = a.time;
    sw_alarm_sleep_time = a.sleep;
    sw_alarm_duration = a.duration;
    sw_alarm_switch_interval = a.interval;
    sw_alarm_freq1 = a.freq1;
    sw_alarm_freq2 = a.freq2;
}

}  // namespace

void give_turn(std::size_t index) {
    Proc &p = *procs[index];
    self = static_cast<int>(index);
    AlarmVars &alarm = alarms[static_cast<std::size_t>(p.program)];
    load_alarm(alarm);
    to_process(index);
    alarm = save_alarm();
    turn_ended = self;
    self = -1;
}

namespace {

int run_body(Proc &p) {
    switch (p.process.body) {
    case Body::tool:
        return run_tool(static_cast<int>(p.argv.size() - 1), p.argv.data());
    case Body::raw_write: {
        const int rc = lm48560_lock_register(0);
        if (rc == 0) {
            p.ticket = siren::take_ticket();
            i2cset_lm48560(0, 0x07);
            note(Event::raw_write, p.ticket, 1);
            lm48560_unlock_register(0);
        }
        return rc;
    }
    case Body::off_call:
        return lm48560_set_signal_off(0);
    case Body::guard:
        siren::clear_failure();
        return siren::end_switch(siren::Place{p.process.guard_ticket, p.process.guard_slot}, true);
    }
    return -1;
}

void body(int index) {
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_finish_switch_fiber(nullptr, &scheduler_bottom, &scheduler_size);
#endif
    Proc &p = *procs[static_cast<std::size_t>(index)];
    p.process.status = run_body(p);
    p.process.overtaken = p.layer.overtaken;
    p.finished = true;
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_start_switch_fiber(nullptr, scheduler_bottom, scheduler_size);
#endif
    switch_context(p.context, scheduler);  // for good: the process ended
}

}  // namespace

void start(const Device &initial, const std::vector<Process> &processes) {
    dev = initial;
    stopped_in = -1;
    ticket_counter = 1;  // past the ticket of a switch found recorded
    faults_used = 0;
    events_digest = 0;
    events.clear();
    steps_taken.clear();
    procs.clear();
    alarms.assign(processes.size() * 2, AlarmVars{});
    std::array<int, lock_bytes> none{};
    none.fill(-1);
    thread_owners.assign(processes.size() * 2, none);
    while (stacks.size() < processes.size()) {
        stacks.push_back(std::make_unique<char[]>(stack_size));
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
        auto p = std::make_unique<Proc>();
        p->process = processes[i];
        p->program =
            p->process.program >= 0 ? p->process.program : static_cast<int>(processes.size() + i);
        p->words.emplace_back("lm48560");
        p->words.insert(p->words.end(), p->process.args.begin(), p->process.args.end());
        for (std::string &word : p->words) {
            p->argv.push_back(word.data());
        }
        p->argv.push_back(nullptr);
        make_context(p->context, stacks[i].get(), stack_size, body, static_cast<int>(i));
        procs.push_back(std::move(p));
    }
    // Each runs up to its first step, one after the other.
    for (std::size_t i = 0; i < procs.size(); ++i) {
        give_turn(i);
    }
}

void stop() { procs.clear(); }

void kill_program(int program) {
    for (std::size_t i = 0; i < procs.size(); ++i) {
        Proc &p = *procs[i];
        if (p.program != program || !live(p)) {
            continue;
        }
        p.process.killed = true;
        events.push_back({Event::died, static_cast<int>(i), p.ticket, p.wrote_chip ? 1 : 0});
        events_digest += mix(mix(99, i), p.wrote_chip ? 1 : 0);
        for (int &owner : thread_owners[static_cast<std::size_t>(program)]) {
            owner = owner == static_cast<int>(i) ? -1 : owner;
        }
    }
    for (int &owner : dev.file_owner) {
        owner = owner == program ? -1 : owner;
    }
}

bool lock_free(const Proc &p, std::size_t i) {
    const auto byte = static_cast<std::size_t>(p.arg);
    if (p.op == Op::hold) {
        const int holder = thread_owners[static_cast<std::size_t>(p.program)][byte];
        return holder == -1 || holder == static_cast<int>(i);
    }
    const int holder = dev.file_owner[byte];
    return holder == -1 || holder == p.program;
}

bool holder_stopped(const Proc &p) {
    const auto byte = static_cast<std::size_t>(p.arg);
    int holder = -1;
    if (p.op == Op::hold) {
        holder = thread_owners[static_cast<std::size_t>(p.program)][byte];
    } else {
        for (std::size_t j = 0; j < procs.size(); ++j) {
            if (procs[j]->program == dev.file_owner[byte] && holder == -1) {
                holder = static_cast<int>(j);
            }
        }
    }
    if (holder < 0) {
        return false;
    }
    const Proc &h = *procs[static_cast<std::size_t>(holder)];
    return h.process.stoppable && (stopped_in == -1 || stopped_in == h.holds);
}

bool waits_to_start(const Proc &p) {
    // A thread that calls the library while another thread of its program
    // holds register 0's lock: it starts once that holder has its lock.
    if (p.started || p.process.body != Body::off_call) {
        return false;
    }
    return std::none_of(procs.begin(), procs.end(), [&p](const auto &other) {
        return other->program == p.program && other->process.body == Body::raw_write &&
               other->ticket != 0;
    });
}

namespace {

std::uint64_t mix_text(std::uint64_t hash, const std::string &text) {
    for (const char c : text) {
        hash = mix(hash, static_cast<unsigned char>(c));
    }
    return mix(hash, text.size());
}

}  // namespace

std::uint64_t state_hash() {
    std::uint64_t h = 0;
    h = mix_bytes(h, dev.registers.data(), dev.registers.size());
    h = mix_bytes(h, dev.lock_file.data(), dev.lock_file_size);
    h = mix_bytes(h, dev.file_owner.data(), sizeof dev.file_owner);
    for (const auto &owners : thread_owners) {
        h = mix_bytes(h, owners.data(), sizeof owners);
    }
    h = mix(h, static_cast<std::uint64_t>(stopped_in + 1));
    h = mix(h, static_cast<std::uint64_t>(faults_used));
    h = mix(h, events_digest);
    h = mix(h, ticket_counter);
    for (const auto &[key, value] : dev.store) {
        h = mix_text(mix_text(h, key), value);
    }
    for (const auto &p : procs) {
        h = mix(h,
                (p->finished ? 1U : 0U) | (p->process.killed ? 2U : 0U) | (p->started ? 4U : 0U));
        h = mix(h, static_cast<std::uint64_t>(p->process.status + 2));
        h = mix(h, p->process.overtaken ? 1U : 0U);
        // Of a process that ended or died, the check reads only what it
        // left (its status, and its events, hashed above): how it got there
        // no longer decides anything.
        if (live(*p)) {
            h = mix(h, static_cast<std::uint64_t>(p->op));
            h = mix(h, static_cast<std::uint64_t>(p->arg));
            h = mix(h, p->history);
        }
    }
    // The running process's own memory is live, not yet saved.
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        const bool running =
            self >= 0 && procs[static_cast<std::size_t>(self)]->program == static_cast<int>(i);
        h = mix(h, static_cast<std::uint64_t>(running ? sw_alarm_on : alarms[i].on));
    }
    return h;
}

Proc &me() { return *procs[static_cast<std::size_t>(self)]; }

void step(Op op, int arg, bool visible, int may_fail) {
    Proc &p = me();
    p.op = op;
    p.arg = arg;
    p.may_fail = may_fail;
    p.timeout = false;
    p.fault = Fault::none;
    if (!visible) {
        return;
    }
    if (!searching) {  // starting: each runs up to its first step
        to_scheduler(p);
        p.started = true;
        return;
    }
    // The process chooses the next step itself, and goes on without a switch
    // when the choice is its own.
    chosen = decide();
    if (chosen != self) {
        to_scheduler(p);
    }
    p.started = true;
}

void saw(std::int64_t result) {
    Proc &p = me();
    steps_taken.push_back({self, p.op, p.arg, result, p.timeout, p.fault});
    p.history = mix(
        mix(mix(p.history, static_cast<std::uint64_t>(p.op)), static_cast<std::uint64_t>(p.arg)),
        static_cast<std::uint64_t>(result));
}

// The events go into the state as a set (a sum of their hashes), so that
// two orders whose events came in another order meet again; of their order,
// the check reads only whether a slot was written after a later ticket's
// write had failed, which goes into that slot's hash.
void note(Event::Kind kind, std::uint64_t ticket, int state) {
    bool after_failed = false;
    if (kind == Event::slot_written) {
        for (const Event &e : events) {
            after_failed = after_failed || (e.kind == Event::slot_failed && e.ticket > ticket);
        }
    }
    events.push_back({kind, self, ticket, state});
    events_digest += mix(mix(mix(mix(mix(0, kind), static_cast<std::uint64_t>(self)), ticket),
                             static_cast<std::uint64_t>(state)),
                         after_failed ? 1 : 0);
}

void note_chip_after_unrecorded() {
    std::vector<std::uint64_t> failed;
    for (const Event &e : events) {
        if (e.kind == Event::slot_failed && e.proc != self) {
            failed.push_back(e.ticket);
        }
    }
    for (const std::uint64_t ticket : failed) {
        bool noted = false;
        for (const Event &e : events) {
            noted = noted || (e.kind == Event::chip_after_unrecorded && e.proc == self &&
                              e.ticket == ticket);
        }
        if (!noted) {
            note(Event::chip_after_unrecorded, ticket);
        }
    }
}

}  // namespace model::internal

namespace model {

using namespace internal;

std::string trace() {
    std::string text;
    for (const Taken &t : steps_taken) {
        text += std::to_string(t.proc) + " " + op_name(t.op) + " " + std::to_string(t.arg) +
                " -> " + std::to_string(t.result) + (t.timeout ? " (timed out)" : "") +
                (t.fault == Fault::fail   ? " (failed)"
                 : t.fault == Fault::busy ? " (busy)"
                                          : "") +
                "\n";
    }
    for (const Event &e : events) {
        if (e.kind == Event::died) {
            text += std::to_string(e.proc) + " died\n";
        }
    }
    return text;
}

}  // namespace model

namespace model {

void put_record(Device &device, int slot, std::uint64_t ticket, bool on) {
    std::copy(record_mark.begin(), record_mark.end(), device.lock_file.data() + record_mark_offset);
    unsigned char *b =
        device.lock_file.data() + slots_offset + (slot_size * static_cast<std::size_t>(slot));
    for (std::size_t i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>((ticket >> (8 * i)) & 0xFFU);
    }
    b[16] = on ? 1 : 0;
    std::uint32_t hash = 2166136261U;
    for (std::size_t i = 0; i < 28; ++i) {
        hash = (hash ^ b[i]) * 16777619U;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        b[28 + i] = static_cast<unsigned char>((hash >> (8 * i)) & 0xFFU);
    }
    device.lock_file_size = std::max(
        device.lock_file_size, slots_offset + (slot_size * (static_cast<std::size_t>(slot) + 1)));
}

}  // namespace model
