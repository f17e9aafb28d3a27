// SPDX-License-Identifier: MIT
// Device-wide register locks, and the siren's record of the switches.
//
// Both live in the platform's chip lock file (siren_steps.cpp). Locks are
// bytes' record locks: byte r is register r's lock, byte 4 the lock of
// register 0's stored value, byte 32 + i the lock of the record's slot i. A
// lock is taken within the process first, then in the file, so that it
// excludes the threads of one program as it excludes processes.
//
// The record starts at byte 16. Bytes 16 to 63 are zero; bytes 64 to 71 hold
// a mark ("LM48560" and a version byte 1), 72 to 95 are zero, and from 96 come
// the slots, 32 bytes each: a ticket (u64 LE), a deadline (u64 LE, 0: none),
// the state (1 on, 0 off, 2 off by the start-up restore, which is no switch),
// eleven zero bytes, and an FNV-1a checksum (u32 LE) of the 28 bytes before.
// A slot of zeros is empty. A file that ends at byte 16 or before holds no
// record (no switch since the restart). One cut short of the mark, or whose
// mark, zeros or a slot do not add up, cannot be read: a switch whose slot
// cannot be written cuts the file at byte 17, and its mark comes back only
// with a switch that found no record it could read (a write of a switch that
// read the old record before the cut leaves the mark away).
#include "lm48560_api.h"
#include "platform.h"
#include "siren.h"
#include "siren_steps.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The lock byte of register 0's stored value, past the register locks.
constexpr int shutdown_value_byte = 4;
constexpr int slot_lock_byte = 32;

constexpr std::size_t record_offset = 16;
constexpr std::size_t mark_offset = 64;
constexpr std::size_t slots_offset = 96;
constexpr std::size_t slot_size = 32;
constexpr std::size_t checked_size = 28;
constexpr std::size_t record_end = slots_offset + (siren::record_slots * slot_size);
constexpr std::array<unsigned char, 8> mark{'L', 'M', '4', '8', '5', '6', '0', 1};

std::uint64_t load_le(const unsigned char *bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void store_le(std::uint64_t value, unsigned char *bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFFU);
    }
}

std::uint32_t checksum(const unsigned char *bytes, std::size_t size) {
    std::uint32_t hash = 2166136261U;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 16777619U;
    }
    return hash;
}

bool zeros(const unsigned char *bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// One slot: false when it does not add up; `empty` when it holds nothing.
bool decode_slot(const unsigned char *bytes, bool &empty, siren::Record &slot) {
    empty = zeros(bytes, slot_size);
    if (empty) {
        return true;
    }
    if (bytes[16] > 2 || !zeros(bytes + 17, checked_size - 17) ||
        load_le(bytes + checked_size, 4) != checksum(bytes, checked_size)) {
        return false;
    }
    slot.found = siren::Found::sound;
    slot.ticket = load_le(bytes, 8);
    slot.deadline = load_le(bytes + 8, 8);
    slot.on = bytes[16] == 1;
    slot.restart = bytes[16] == 2;
    return true;
}

// A lock of `byte`, within the process and then in the file, waited for at
// most LM48560_LOCK_WAIT_MS (`wait`), or only when free at once.
int take(int byte, bool wait) {
    const std::uint64_t deadline =
        wait ? siren::steps::now_ns() + (std::uint64_t{LM48560_LOCK_WAIT_MS} * 1000000U) : 0;
    int rc = siren::steps::hold_in_process(byte, deadline);
    if (rc == 0) {
        rc = siren::steps::wait_lock(byte, deadline);
        if (rc != 0) {
            siren::steps::release_in_process(byte);
        }
    }
    return rc;
}

// Another thread's lock is not this thread's to drop.
void give_back(int byte) {
    if (siren::steps::release_in_process(byte)) {
        siren::steps::unlock(byte);
    }
}

}  // namespace

int lm48560_lock_register(int reg) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return -EINVAL;
    }
    return take(reg, true);
}

void lm48560_unlock_register(int reg) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return;
    }
    give_back(reg);
}

namespace siren {

int lock_shutdown() { return lm48560_lock_register(LM48560_REG_SHUTDOWN); }

void unlock_shutdown() { lm48560_unlock_register(LM48560_REG_SHUTDOWN); }

int lock_shutdown_value() { return take(shutdown_value_byte, true); }

void unlock_shutdown_value() { give_back(shutdown_value_byte); }

int try_lock_shutdown() { return take(LM48560_REG_SHUTDOWN, false); }

bool later(const Record &record, const Place &place) {
    return record.found == Found::sound &&
           (record.ticket > place.ticket ||
            (record.ticket == place.ticket && record.slot > place.slot));
}

Record read_record() {
    std::array<unsigned char, record_end - record_offset> bytes{};
    const long n = steps::read_bytes(record_offset, bytes.data(), bytes.size());
    Record record;
    if (n == 0) {
        return record;  // no switch since the restart
    }
    record.found = Found::unreadable;
    record.error = n < 0 ? static_cast<int>(n) : -EBADMSG;
    const unsigned char *at_mark = bytes.data() + (mark_offset - record_offset);
    if (n < static_cast<long>(slots_offset - record_offset) ||
        !zeros(bytes.data(), mark_offset - record_offset) ||
        std::memcmp(at_mark, mark.data(), mark.size()) != 0 ||
        !zeros(at_mark + mark.size(), slots_offset - mark_offset - mark.size())) {
        return record;
    }
    Record latest;
    for (int i = 0; i < record_slots; ++i) {
        const unsigned char *at = bytes.data() + (slots_offset - record_offset) +
                                  (static_cast<std::size_t>(i) * slot_size);
        bool empty = false;
        Record slot;
        if (!decode_slot(at, empty, slot)) {
            return record;
        }
        slot.slot = i;
        if (!empty &&
            (latest.found == Found::none || later(slot, Place{latest.ticket, latest.slot}))) {
            latest = slot;
        }
    }
    return latest;
}

int write_slot(const Place &place, bool on, bool restart, std::uint64_t deadline) {
    if (place.slot < 0 || place.slot >= record_slots) {
        return place.slot < -1 ? place.slot : -EBUSY;  // claim_slot's failure
    }
    std::array<unsigned char, slot_size> bytes{};
    store_le(place.ticket, bytes.data(), 8);
    store_le(deadline, bytes.data() + 8, 8);
    bytes[16] = on ? 1 : (restart ? 2 : 0);
    store_le(checksum(bytes.data(), checked_size), bytes.data() + checked_size, 4);
    return steps::write_bytes(slots_offset + (static_cast<std::size_t>(place.slot) * slot_size),
                              bytes.data(), bytes.size());
}

int write_mark() {
    // From byte 16: whatever an earlier format or a stray write left before
    // the slots goes with it.
    std::array<unsigned char, slots_offset - record_offset> bytes{};
    std::memcpy(bytes.data() + (mark_offset - record_offset), mark.data(), mark.size());
    return steps::write_bytes(record_offset, bytes.data(), bytes.size());
}

int cut_record() { return steps::cut_file(record_offset + 1); }

std::uint64_t take_ticket() { return steps::ticket(); }

int claim_slot(std::uint64_t ticket) {
    int rc = -EBUSY;
    for (int i = 0; i < record_slots; ++i) {
        const int byte = slot_lock_byte + i;
        const int taken = take(byte, false);
        if (taken != 0) {
            rc = taken == -EAGAIN ? rc : taken;
            continue;
        }
        // A slot that a later switch left holds the record: not to be
        // written over by an earlier one.
        std::array<unsigned char, 8> held{};
        const long n = steps::read_bytes(slots_offset + (static_cast<std::size_t>(i) * slot_size),
                                         held.data(), held.size());
        if (n >= 0 && load_le(held.data(), held.size()) <= ticket) {
            return i;
        }
        give_back(byte);
    }
    return rc;
}

int hold_slot(const Place &place) {
    if (place.slot < 0 || place.slot >= record_slots) {
        return -ESTALE;
    }
    const int byte = slot_lock_byte + place.slot;
    const int taken = take(byte, false);
    if (taken != 0) {
        return taken;
    }
    std::array<unsigned char, 8> held{};
    const long n =
        steps::read_bytes(slots_offset + (static_cast<std::size_t>(place.slot) * slot_size),
                          held.data(), held.size());
    if (n == 0 || (n == static_cast<long>(held.size()) &&
                   load_le(held.data(), held.size()) <= place.ticket)) {
        return 0;  // its own, or still empty or older: its switch died before its write
    }
    give_back(byte);
    return n < 0 ? static_cast<int>(n) : -ESTALE;
}

void release_slot(int slot) {
    if (slot >= 0 && slot < record_slots) {
        give_back(slot_lock_byte + slot);
    }
}

}  // namespace siren
