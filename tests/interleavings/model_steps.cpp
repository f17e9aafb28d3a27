// SPDX-License-Identifier: MIT
// The platform's calls, the siren's system steps and the tool's reporting as
// steps of the model (model.h).
#include "cli.h"
#include "model_internal.h"
#include "platform.h"
#include "shared/errors.h"
#include "signals.h"
#include "siren_steps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using namespace model;
using namespace model::internal;

// A read from here is a read of the record; a write of a slot's size in the
// slots (model.h) is a switch's slot. Each process claims a slot's lock of
// its own, so no order of their steps changes what another sees.
constexpr std::size_t record_offset = 16;

// Whether a step on lock byte `byte` is one the others can see: register 0's
// lock and its stored value's, or a lock another holds; registers 1 to 3, the
// slots and their free locks are each process's own in the model.
bool visible_lock(int byte, bool contended) {
    return byte < slot_lock_byte && (byte == 0 || byte == 4 || contended);
}

bool siren_key(const char *key) {
    return std::strcmp(key, "siren_signal") == 0 || std::strcmp(key, "lm48560_shutdown") == 0;
}

// The key a store step reaches, for the search's footprint of the step: 0
// siren_signal, 1 lm48560_shutdown, 2 siren_duration (each process's own), 3
// any other.
int key_id(const char *key) {
    return std::strcmp(key, "siren_signal") == 0       ? 0
           : std::strcmp(key, "lm48560_shutdown") == 0 ? 1
           : std::strcmp(key, "siren_duration") == 0   ? 2
                                                       : 3;
}

int &thread_owner(int byte) {
    return thread_owners[static_cast<std::size_t>(me().program)][static_cast<std::size_t>(byte)];
}

// Whether the running process shares its program with another thread: only
// then can another see its holds within the program.
bool threaded() {
    const Proc &p = me();
    for (const auto &other : procs) {
        if (other.get() != &p && other->program == p.program) {
            return true;
        }
    }
    return false;
}
int &file_owner(int byte) { return dev.file_owner[static_cast<std::size_t>(byte)]; }

// A wait that the scheduler ended because the holder was stopped past the
// limit.
int timed_out(int holder_holds) {
    stopped_in = holder_holds;
    saw(-EAGAIN);
    return -EAGAIN;
}

int holds_of_thread(int byte) {
    const int holder = thread_owner(byte);
    return holder >= 0 ? procs[static_cast<std::size_t>(holder)]->holds : 0;
}

int holds_of_program(int byte) {
    for (const auto &p : procs) {
        if (p->program == file_owner(byte)) {
            return p->holds;
        }
    }
    return 0;
}

}  // namespace

// ---- The siren's system steps, as steps of the model ----------------------

namespace siren::steps {

int hold_in_process(int byte, std::uint64_t deadline) {
    const bool waits = deadline != 0;
    step(waits ? Op::hold : Op::try_lock, byte, threaded() && visible_lock(byte, false));
    Proc &p = me();
    if (p.timeout) {
        return timed_out(holds_of_thread(byte));
    }
    const int now = thread_owner(byte);
    if (now != -1 && now != self) {
        saw(-EAGAIN);
        return -EAGAIN;
    }
    thread_owner(byte) = self;
    saw(0);
    return 0;
}

bool release_in_process(int byte) {
    step(Op::unlock, byte, threaded() && visible_lock(byte, false));
    const bool mine = thread_owner(byte) == self;
    if (mine) {
        thread_owner(byte) = -1;
    }
    saw(mine ? 1 : 0);
    return mine;
}

int wait_lock(int byte, std::uint64_t deadline) {
    const bool waits = deadline != 0;
    const int holder = file_owner(byte);
    const bool contended = holder != -1 && holder != me().program;
    step(waits ? Op::wait_lock : Op::try_lock, byte, visible_lock(byte, contended));
    Proc &p = me();
    if (p.timeout) {
        return timed_out(holds_of_program(byte));
    }
    const int now = file_owner(byte);
    if (now != -1 && now != p.program) {
        saw(-EAGAIN);
        return -EAGAIN;
    }
    file_owner(byte) = p.program;
    ++p.holds;
    saw(0);
    return 0;
}

void unlock(int byte) {
    step(Op::unlock, byte, visible_lock(byte, false));
    if (file_owner(byte) == me().program) {
        file_owner(byte) = -1;
    }
    saw(0);
}

long read_bytes(std::size_t offset, unsigned char *bytes, std::size_t size) {
    step(Op::read_bytes, static_cast<int>(offset), offset == record_offset);
    const std::size_t end = std::min(offset + size, dev.lock_file_size);
    const std::size_t n = end > offset ? end - offset : 0;
    std::memcpy(bytes, dev.lock_file.data() + offset, n);
    saw(static_cast<std::int64_t>(mix_bytes(0, bytes, n)));
    return static_cast<long>(n);
}

int write_bytes(std::size_t offset, const unsigned char *bytes, std::size_t size) {
    step(Op::write_bytes, static_cast<int>(offset), true, bit(Fault::fail));
    Proc &p = me();
    const bool slot = offset >= slots_offset && size == slot_size;
    if (slot) {
        p.last_slot_ticket = load_le(bytes, 8);
    }
    if (p.fault == Fault::fail) {
        if (slot) {
            note(Event::slot_failed, p.last_slot_ticket, bytes[16]);
        } else if (p.process.body != Body::guard && p.chip_bit >= 0) {
            // The mark before a switch's first slot: that switch, as its
            // chip step asked, is what could not be recorded.
            note(Event::slot_failed, p.ticket, p.chip_bit);
        } else {
            note(Event::slot_failed, p.last_slot_ticket, -1);
        }
        saw(-EIO);
        return -EIO;
    }
    std::memcpy(dev.lock_file.data() + offset, bytes, size);
    dev.lock_file_size = std::max(dev.lock_file_size, offset + size);
    if (slot) {
        note(Event::slot_written, p.last_slot_ticket, bytes[16]);
    }
    saw(0);
    return 0;
}

int cut_file(std::size_t size) {
    step(Op::cut, static_cast<int>(size), true, bit(Fault::fail));
    if (me().fault == Fault::fail) {
        note(Event::cut_failed);
        saw(-EIO);
        return -EIO;
    }
    std::fill(dev.lock_file.begin() + static_cast<std::ptrdiff_t>(size), dev.lock_file.end(), 0);
    dev.lock_file_size = size;
    note(Event::cut, me().ticket);
    saw(0);
    return 0;
}

std::uint64_t now_ns() { return self >= 0 ? me().clock : 1; }

std::uint64_t ticket() {
    step(Op::ticket, 0);
    me().ticket = ++ticket_counter;
    saw(static_cast<std::int64_t>(ticket_counter));
    return ticket_counter;
}

ThreadState &thread_state() {
    static ThreadState scheduler_layer;
    return self >= 0 ? me().layer : scheduler_layer;
}

// One nap takes the whole wait: the others' steps meanwhile are the
// scheduler's to order.
void nap(std::uint64_t deadline) {
    step(Op::timed_wait, 0);
    saw(0);
    me().clock = deadline;
}

// The guardian is a process of its own in the model (Body::guard), started
// there rather than here.
int start_guard(std::uint64_t /*ticket*/, int /*slot*/, std::uint64_t /*deadline*/) { return 0; }
void stop_guard(int /*pid*/) {}
int forbid_cancel() { return 0; }
void allow_cancel(int /*old*/) {}

}  // namespace siren::steps

// ---- The platform, as steps of the model ---------------------------------

extern "C" int i2cget_lm48560(int reg) {
    step(Op::reg_get, reg, reg == 0);
    const int value = dev.registers[static_cast<std::size_t>(reg)];
    saw(value);
    return value;
}

extern "C" int i2cset_lm48560(int reg, uint8_t value) {
    step(Op::reg_set, reg, reg == 0, reg == 0 ? bit(Fault::fail) : 0);
    Proc &p = me();
    if (p.fault == Fault::fail) {
        note(Event::chip_failed, 0, p.layer.settling ? 1 : 0);
        saw(-EIO);
        return -EIO;
    }
    dev.registers[static_cast<std::size_t>(reg)] = value;
    p.wrote_chip = p.wrote_chip || reg == 0;
    if (reg == 0) {
        p.chip_bit = value & 1;
        note_chip_after_unrecorded();
    }
    saw(0);
    return 0;
}

extern "C" const char *zemoNvramConfig_get(const char *key) {
    const bool duration = std::strcmp(key, "siren_duration") == 0;
    step(Op::store_get, key_id(key), siren_key(key) || duration, duration ? bit(Fault::fail) : 0);
    Proc &p = me();
    errno = 0;
    // The switch-off duration is each process's own: whether a switch-on is
    // timed is not what the order of the steps decides.
    if (duration) {
        if (p.fault == Fault::fail) {
            p.duration_failed = true;
            note(Event::duration_failed);
            errno = EUCLEAN;
            saw(-1);
            return nullptr;
        }
        saw(p.process.duration.empty() ? 0 : 1);
        if (p.process.duration.empty()) {
            return nullptr;
        }
        p.returned = p.process.duration;
        return p.returned.c_str();
    }
    const auto found = dev.store.find(key);
    if (found == dev.store.end()) {
        saw(0);
        return nullptr;
    }
    p.returned = found->second;
    saw(static_cast<std::int64_t>(mix(1, std::hash<std::string>{}(p.returned))));
    return p.returned.c_str();
}

// A failed read of the working copy fails here too: the model's fault is
// one that neither copy survives.
extern "C" const char *zemoNvramConfig_get_committed(const char *key) {
    Proc &p = me();
    errno = p.duration_failed ? EIO : 0;
    if (p.duration_failed || std::strcmp(key, "siren_duration") != 0 ||
        p.process.duration.empty()) {
        return nullptr;
    }
    return p.process.duration.c_str();
}

// A store held by a process that is stopped: a step that waits for it, as
// this one does, waits as long as that process stays stopped (here: for
// ever). The siren's own steps take the store only when it is free.
extern "C" int zemoNvramConfig_set(const char *key, const char *value) {
    const bool signal = std::strcmp(key, "siren_signal") == 0;
    step(Op::store_set, key_id(key), siren_key(key), signal ? bit(Fault::busy) : 0);
    if (me().fault == Fault::busy) {
        note(Event::store_failed);
        step(Op::stuck, 0);
    }
    dev.store[key] = value;
    saw(0);
    return 0;
}

extern "C" int zemoNvramConfig_set_nowait(const char *key, const char *value) {
    step(Op::store_set, key_id(key), siren_key(key), bit(Fault::fail) | bit(Fault::busy));
    const Fault fault = me().fault;
    if (fault != Fault::none) {
        note(Event::store_failed);
        saw(fault == Fault::busy ? -EWOULDBLOCK : -EIO);
        return fault == Fault::busy ? -EWOULDBLOCK : -EIO;
    }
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

// ---- The tool's signals: no process of the model gets one -------------------

namespace tool_signals {

sigset_t ending() {
    sigset_t none;
    sigemptyset(&none);
    return none;
}

sigset_t hold(const sigset_t &signals) { return signals; }

void release(const sigset_t & /*old*/) {}

const volatile std::sig_atomic_t *catch_ending() {
    static volatile std::sig_atomic_t never = 0;
    return &never;
}

}  // namespace tool_signals
