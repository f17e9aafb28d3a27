// SPDX-License-Identifier: MIT
// The model device, its scheduler and the search over its orders (model.h);
// the platform's calls, the siren's system steps and the tool's reporting as
// steps of the model.
#include "model.h"

#include "cli.h"
#include "platform.h"
#include "shared/errors.h"
#include "siren_steps.h"

#include <ucontext.h>
#include <algorithm>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>

namespace model {

namespace {

enum class Op : std::uint8_t {
    wait_lock,
    try_lock,
    unlock,
    share,
    ask_shared,
    read_bytes,
    write_bytes,
    reg_get,
    reg_set,
    store_get,
    store_set,
    timed_wait,
};

struct AlarmVars {
    std::int32_t on, pull_high, dual, freq, time, sleep, duration, interval;
    std::uint8_t freq1, freq2;
};

struct Proc {
    Process process;  // as given, and what its run left
    std::vector<std::string> words;
    std::vector<char *> argv;
    ucontext_t context{};
    bool finished = false;
    Op op = Op::unlock;
    int arg = 0;
    bool timeout = false;  // the scheduler's choice for a wait_lock
    int holds = 0;         // locks taken so far
    std::uint64_t history = 0;
    AlarmVars alarm{};
    siren::ThreadState layer;  // the chip layer's state of this process
    std::string returned;      // what its last store get returned
};

// Each process runs on a stack of its own, in turns with the scheduler on
// one thread (ucontext): the scheduler's choice alone decides what runs.
constexpr std::size_t stack_size = std::size_t{1} << 20;
std::vector<std::unique_ptr<char[]>> stacks;
ucontext_t scheduler{};
Device dev;
std::vector<std::unique_ptr<Proc>> procs;
int self = -1;
struct Search;
Search *searching = nullptr;  // while an order runs
int chosen = -1;              // the process that a process chose to go on
int turn_ended = -1;          // the process whose turn came back to the scheduler
int decide();
// Which hold of a lock the stoppable process was stopped in (its count of
// locks taken then; -1: not yet): it is stopped once, and whoever waits for
// it meanwhile may give up.
int stopped_in = -1;
struct Taken {
    int proc;
    Op op;
    int arg;
    std::int64_t result;
    bool timeout;
};
std::vector<Taken> steps_taken;
siren::ThreadState scheduler_layer;

const char *op_name(Op op) {
    constexpr std::array names{"wait_lock",  "try_lock",   "unlock",      "share",
                               "ask_shared", "read_bytes", "write_bytes", "reg_get",
                               "reg_set",    "store_get",  "store_set",   "timed_wait"};
    return names[static_cast<std::size_t>(op)];
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    hash ^= value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDULL;
}

std::uint64_t mix_text(std::uint64_t hash, const std::string &text) {
    for (const char c : text) {
        hash = mix(hash, static_cast<unsigned char>(c));
    }
    return mix(hash, text.size());
}

Proc &me() { return *procs[static_cast<std::size_t>(self)]; }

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
    swapcontext(&scheduler, &procs[index]->context);
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void to_scheduler(Proc &p) {
#ifdef __SANITIZE_ADDRESS__
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, scheduler_bottom, scheduler_size);
#endif
    swapcontext(&p.context, &scheduler);
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_finish_switch_fiber(fake, &scheduler_bottom, &scheduler_size);
#endif
}

// Hands the turn back to the scheduler before step `op`. A step that no
// other process of the model can see (`visible` false: registers 1 to 3,
// their free locks, the other keys) goes on without a turn, since no order
// of it against the others' steps changes what any of them sees.
void step(Op op, int arg, bool visible = true) {
    Proc &p = me();
    p.op = op;
    p.arg = arg;
    if (!visible) {
        p.timeout = false;
        return;
    }
    if (searching == nullptr) {  // starting: each runs up to its first step
        to_scheduler(p);
        return;
    }
    // The process chooses the next step itself, and goes on without a switch
    // when the choice is its own.
    chosen = decide();
    if (chosen != self) {
        to_scheduler(p);
    }
}

bool siren_key(const char *key) {
    return std::strcmp(key, "siren_signal") == 0 || std::strcmp(key, "lm48560_shutdown") == 0;
}

// Generations by the record write that made them (process and count), so
// that two orders in which the same writes came, with other clock values,
// are one state: only which write a generation came from tells.
std::map<std::uint64_t, std::uint64_t> writes_of;

std::uint64_t decode_generation(const unsigned char *bytes) {
    std::uint64_t generation = 0;
    for (std::size_t i = 8; i-- > 0;) {
        generation = (generation << 8) | bytes[i];
    }
    return generation;
}

// The record as the chip layer tells records apart: none, short, garbled,
// or the write it came from and its state.
std::uint64_t record_seen(const unsigned char *bytes, std::size_t size) {
    if (size < record_size) {
        return size;
    }
    std::uint32_t hash = 2166136261U;
    for (std::size_t i = 0; i < 9; ++i) {
        hash = (hash ^ bytes[i]) * 16777619U;
    }
    std::uint32_t stored = 0;
    for (std::size_t i = 4; i-- > 0;) {
        stored = (stored << 8) | bytes[9 + i];
    }
    if (stored != hash || bytes[8] > 2) {
        return 100;
    }
    const std::uint64_t generation = decode_generation(bytes);
    const auto found = writes_of.find(generation);
    return mix(mix(200, found != writes_of.end() ? found->second : generation), bytes[8]);
}

// What the step read: it decides what the process does next.
void saw(std::int64_t result) {
    Proc &p = me();
    steps_taken.push_back({self, p.op, p.arg, result, p.timeout});
    p.history = mix(
        mix(mix(p.history, static_cast<std::uint64_t>(p.op)), static_cast<std::uint64_t>(p.arg)),
        static_cast<std::uint64_t>(result));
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

// Runs process `index` up to its next step, or to its end.
void give_turn(std::size_t index) {
    Proc &p = *procs[index];
    self = static_cast<int>(index);
    load_alarm(p.alarm);
    to_process(index);
    p.alarm = save_alarm();
    turn_ended = self;
    self = -1;
}

void body(int index) {
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_finish_switch_fiber(nullptr, &scheduler_bottom, &scheduler_size);
#endif
    Proc &p = *procs[static_cast<std::size_t>(index)];
    p.process.status = run_tool(static_cast<int>(p.argv.size() - 1), p.argv.data());
    p.finished = true;
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_start_switch_fiber(nullptr, scheduler_bottom, scheduler_size);
#endif
}

void start(const Device &initial, const std::vector<Process> &processes) {
    dev = initial;
    stopped_in = -1;
    writes_of.clear();
    steps_taken.clear();
    procs.clear();
    while (stacks.size() < processes.size()) {
        stacks.push_back(std::make_unique<char[]>(stack_size));
    }
    for (std::size_t i = 0; i < processes.size(); ++i) {
        auto p = std::make_unique<Proc>();
        p->process = processes[i];
        p->words.emplace_back("lm48560");
        p->words.insert(p->words.end(), p->process.args.begin(), p->process.args.end());
        for (std::string &word : p->words) {
            p->argv.push_back(word.data());
        }
        p->argv.push_back(nullptr);
        getcontext(&p->context);
        p->context.uc_stack.ss_sp = stacks[i].get();
        p->context.uc_stack.ss_size = stack_size;
        p->context.uc_link = &scheduler;
        // makecontext passes int arguments to a function of unspecified
        // parameters, as its interface has it.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
        makecontext(&p->context, reinterpret_cast<void (*)()>(body), 1, static_cast<int>(i));
        procs.push_back(std::move(p));
    }
    // Each runs up to its first step, one after the other.
    for (std::size_t i = 0; i < procs.size(); ++i) {
        give_turn(i);
    }
}

// A run cut short leaves its processes' stacks as they are: the tool and the
// chip layer keep nothing there that needs undoing (they allocate nothing),
// and each run makes its contexts anew.
void stop() { procs.clear(); }

struct Choice {
    std::size_t proc;
    bool timeout;
};

std::vector<Choice> enabled() {
    std::vector<Choice> choices;
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const Proc &p = *procs[i];
        if (p.finished) {
            continue;
        }
        if (p.op == Op::wait_lock) {
            const int holder = dev.owner[static_cast<std::size_t>(p.arg)];
            if (holder == -1 || holder == static_cast<int>(i)) {
                choices.push_back({i, false});
            } else if (const Proc &h = *procs[static_cast<std::size_t>(holder)];
                       h.process.stoppable && (stopped_in == -1 || stopped_in == h.holds)) {
                choices.push_back({i, true});
            }
            continue;
        }
        choices.push_back({i, false});
    }
    return choices;
}

std::uint64_t state_hash() {
    std::uint64_t h = 0;
    for (const std::uint8_t r : dev.registers) {
        h = mix(h, r);
    }
    for (std::size_t i = 0; i < std::min(dev.lock_file_size, record_offset); ++i) {
        h = mix(h, dev.lock_file[i]);
    }
    h = mix(h, dev.lock_file_size);
    if (dev.lock_file_size > record_offset) {
        h = mix(h, record_seen(dev.lock_file.data() + record_offset,
                               dev.lock_file_size - record_offset));
    }
    for (const int o : dev.owner) {
        h = mix(h, static_cast<std::uint64_t>(o + 1));
    }
    h = mix(h, dev.sharers);
    h = mix(h, static_cast<std::uint64_t>(stopped_in + 1));
    for (const auto &[key, value] : dev.store) {
        h = mix_text(mix_text(h, key), value);
    }
    for (const auto &p : procs) {
        h = mix(h, p->finished ? 1 : 0);
        h = mix(h, static_cast<std::uint64_t>(p->process.status + 2));
        h = mix(h, static_cast<std::uint64_t>(p->op));
        h = mix(h, static_cast<std::uint64_t>(p->arg));
        h = mix(h, p->history);
        // The running process's own memory is live, not yet saved.
        const bool running = self >= 0 && p.get() == procs[static_cast<std::size_t>(self)].get();
        h = mix(h, static_cast<std::uint64_t>(running ? sw_alarm_on : p->alarm.on));
    }
    return h;
}

struct Level {
    std::vector<Choice> options;
    std::size_t next = 0;
};

// The depth-first search over the scheduler's choices.
struct Search {
    Limits limits;
    std::vector<Level> levels;  // the choices of the current order, and which is taken
    std::unordered_set<std::uint64_t> visited;
    std::size_t depth = 0;
    std::size_t last = 0;  // the process that took the last step
    int preemptions = 0;
    bool cut = false;  // this order reached a state seen before
};

// Chooses the process that takes the next step: its index, or -1 when the
// order is over (every process ended or waits, or the state was seen before).
int decide() {
    Search &s = *searching;
    std::vector<Choice> options = enabled();
    if (options.empty()) {
        return -1;
    }
    // A switch away from a process that could go on is a preemption.
    const std::size_t last = s.last;
    const bool last_can_go_on = std::any_of(options.begin(), options.end(),
                                            [last](const Choice &c) { return c.proc == last; });
    if (s.limits.preemptions >= 0 && last_can_go_on && s.preemptions >= s.limits.preemptions) {
        std::erase_if(options, [last](const Choice &c) { return c.proc != last; });
    }
    // The process that took the last step goes on first: no switch.
    std::stable_partition(options.begin(), options.end(),
                          [last](const Choice &c) { return c.proc == last; });
    if (s.depth == s.levels.size()) {
        std::uint64_t h = state_hash();
        if (s.limits.preemptions >= 0) {
            h = mix(mix(h, last), static_cast<std::uint64_t>(s.preemptions));
        }
        if (!s.visited.insert(h).second) {
            s.cut = true;
            return -1;
        }
        s.levels.push_back({std::move(options), 0});
    }
    const Level &level = s.levels[s.depth];
    const Choice c = level.options[level.next];
    ++s.depth;
    if (last_can_go_on && c.proc != last) {
        ++s.preemptions;
    }
    s.last = c.proc;
    procs[c.proc]->timeout = c.timeout;
    return static_cast<int>(c.proc);
}

}  // namespace

std::string trace() {
    std::string text;
    for (const Taken &t : steps_taken) {
        text += std::to_string(t.proc) + " " + op_name(t.op) + " " + std::to_string(t.arg) +
                " -> " + std::to_string(t.result) + (t.timeout ? " (timed out)" : "") + "\n";
    }
    return text;
}

void put_record(Device &device, std::uint64_t generation, bool on) {
    unsigned char *b = device.lock_file.data() + record_offset;
    for (std::size_t i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>((generation >> (8 * i)) & 0xFFU);
    }
    b[8] = on ? 1 : 0;
    std::uint32_t hash = 2166136261U;
    for (std::size_t i = 0; i < 9; ++i) {
        hash = (hash ^ b[i]) * 16777619U;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        b[9 + i] = static_cast<unsigned char>((hash >> (8 * i)) & 0xFFU);
    }
    device.lock_file_size = std::max(device.lock_file_size, record_offset + record_size);
}

Stats explore(const Device &initial, const std::vector<Process> &processes, const Limits &limits,
              const std::function<void(const Device &, const std::vector<Process> &)> &check) {
    Search search;
    search.limits = limits;
    Stats stats;
    for (;;) {
        start(initial, processes);
        ++stats.runs;
        search.depth = 0;
        search.last = procs.size();
        search.preemptions = 0;
        search.cut = false;
        searching = &search;
        for (int next = decide(); next >= 0;) {
            give_turn(static_cast<std::size_t>(next));
            // Back here when the process ended, or chose another to go on.
            next = procs[static_cast<std::size_t>(turn_ended)]->finished ? decide() : chosen;
        }
        searching = nullptr;
        if (!search.cut) {
            ++stats.finals;
            std::vector<Process> left;
            bool stuck = false;
            for (const auto &p : procs) {
                left.push_back(p->process);
                stuck = stuck || !p->finished;
            }
            if (stuck) {
                for (Process &p : left) {
                    p.status = -2;  // waiting for ever: the check reports it
                }
            }
            check(dev, left);
        }
        stop();
        std::vector<Level> &levels = search.levels;
        while (!levels.empty() && levels.back().next + 1 >= levels.back().options.size()) {
            levels.pop_back();
        }
        if (levels.empty()) {
            break;
        }
        ++levels.back().next;
        if (limits.budget != 0 && search.visited.size() >= limits.budget) {
            stats.complete = false;
            break;
        }
    }
    stats.states = search.visited.size();
    return stats;
}

}  // namespace model

// ---- The siren's system steps, as steps of the model ----------------------

namespace siren::steps {

int wait_lock(int byte) {
    using namespace model;
    const int holder = dev.owner[static_cast<std::size_t>(byte)];
    step(Op::wait_lock, byte, byte == 0 || byte >= 4 || (holder != -1 && holder != self));
    Proc &p = me();
    if (p.timeout) {
        const int now_held_by = dev.owner[static_cast<std::size_t>(byte)];
        stopped_in = procs[static_cast<std::size_t>(now_held_by)]->holds;
        saw(-EAGAIN);
        return -EAGAIN;
    }
    dev.owner[static_cast<std::size_t>(byte)] = self;
    ++p.holds;
    saw(0);
    return 0;
}

int try_lock(int byte) {
    using namespace model;
    step(Op::try_lock, byte, byte == 0 || byte >= 4);
    int &owner = dev.owner[static_cast<std::size_t>(byte)];
    const int rc = owner == -1 || owner == self ? 0 : -EAGAIN;
    if (rc == 0) {
        owner = self;
        ++me().holds;
    }
    saw(rc);
    return rc;
}

void unlock(int byte) {
    using namespace model;
    step(Op::unlock, byte, byte == 0 || byte >= 4);
    if (byte == unlocked_byte) {
        dev.sharers &= ~(1U << self);
    } else if (dev.owner[static_cast<std::size_t>(byte)] == self) {
        dev.owner[static_cast<std::size_t>(byte)] = -1;
    }
    saw(0);
}

int share_unlocked() {
    using namespace model;
    step(Op::share, unlocked_byte);
    dev.sharers |= 1U << self;
    saw(0);
    return 0;
}

int unlocked_by_other() {
    using namespace model;
    step(Op::ask_shared, unlocked_byte);
    const int held = (dev.sharers & ~(1U << self)) != 0 ? 1 : 0;
    saw(held);
    return held;
}

long read_bytes(std::size_t offset, unsigned char *bytes, std::size_t size) {
    using namespace model;
    step(Op::read_bytes, static_cast<int>(offset));
    const std::size_t end = std::min(offset + size, dev.lock_file_size);
    const std::size_t n = end > offset ? end - offset : 0;
    std::memcpy(bytes, dev.lock_file.data() + offset, n);
    std::uint64_t seen = n;
    if (offset == record_offset) {
        seen = record_seen(bytes, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            seen = mix(seen, bytes[i]);
        }
    }
    saw(static_cast<std::int64_t>(seen));
    return static_cast<long>(n);
}

int write_bytes(std::size_t offset, const unsigned char *bytes, std::size_t size) {
    using namespace model;
    step(Op::write_bytes, static_cast<int>(offset));
    std::memcpy(dev.lock_file.data() + offset, bytes, size);
    dev.lock_file_size = std::max(dev.lock_file_size, offset + size);
    if (offset == record_offset) {
        const std::uint64_t generation = decode_generation(bytes);
        Proc &p = me();
        p.process.records.emplace_back(generation, bytes[8] == 1);
        writes_of[generation] = mix(static_cast<std::uint64_t>(self) + 1, p.process.records.size());
    }
    saw(0);
    return 0;
}

std::uint64_t now_ns() { return ++model::dev.clock; }

ThreadState &thread_state() {
    using namespace model;
    return self >= 0 ? me().layer : scheduler_layer;
}

bool watch_signals(const sigset_t & /*signals*/) { return true; }
void unwatch_signals() {}
int caught_signal() { return 0; }
void end_by_signal(int /*sig*/, const sigset_t & /*program_mask*/) {}

int wait_until(std::uint64_t /*deadline*/) {
    using namespace model;
    step(Op::timed_wait, 0);
    saw(0);
    return 0;
}

}  // namespace siren::steps

// ---- The platform, as steps of the model ---------------------------------

extern "C" int i2cget_lm48560(int reg) {
    using namespace model;
    step(Op::reg_get, reg, reg == 0);
    const int value = dev.registers[static_cast<std::size_t>(reg)];
    saw(value);
    return value;
}

extern "C" int i2cset_lm48560(int reg, uint8_t value) {
    using namespace model;
    step(Op::reg_set, reg, reg == 0);
    dev.registers[static_cast<std::size_t>(reg)] = value;
    saw(0);
    return 0;
}

extern "C" const char *zemoNvramConfig_get(const char *key) {
    using namespace model;
    step(Op::store_get, 0, siren_key(key));
    Proc &p = me();
    errno = 0;
    const std::string name = key;
    // The switch-off duration is each process's own: whether a switch-on is
    // timed is not what the order of the steps decides.
    if (name == "siren_duration") {
        saw(p.process.duration.empty() ? 0 : 1);
        if (p.process.duration.empty()) {
            return nullptr;
        }
        p.returned = p.process.duration;
        return p.returned.c_str();
    }
    const auto found = dev.store.find(name);
    if (found == dev.store.end()) {
        saw(0);
        return nullptr;
    }
    p.returned = found->second;
    saw(static_cast<std::int64_t>(mix_text(1, p.returned)));
    return p.returned.c_str();
}

extern "C" int zemoNvramConfig_set(const char *key, const char *value) {
    using namespace model;
    step(Op::store_set, 0, siren_key(key));
    dev.store[key] = value;
    saw(0);
    return 0;
}

extern "C" int lm48560_chip_lock_file(void) { return -ENOSYS; }

// ---- The tool's reporting and commit: nothing to see here ------------------

int fail(int /*status*/, const char * /*format*/, ...) { return exit_failed; }
int report(int /*status*/, const char * /*format*/, ...) { return exit_failed; }
int usage_error(const char * /*progname*/, const char * /*format*/, ...) { return exit_usage; }
const char *lock_hint(int /*locked*/) { return ""; }
const char *chip_lock_path() { return "lm48560.lock"; }
int commit_store() { return 0; }

namespace platform {
const char *describe(int /*status*/) { return ""; }
}  // namespace platform

// ---- Signals: no process of the model gets one ---------------------------

sigset_t siren::ending_signals() {
    sigset_t none;
    sigemptyset(&none);
    return none;
}

sigset_t siren::hold_signals(const sigset_t &signals) { return signals; }

void siren::release_signals(const sigset_t & /*old*/) {}
