// SPDX-License-Identifier: MIT
// Device-wide register locks, and the siren's record of the last switch.
//
// Both live in the platform's chip lock file (siren_steps.cpp). Byte r is
// register r's lock, byte 4 the lock of register 0's stored value, byte 8
// the share of switches without register 0's lock. Bytes 8 to 15 count those
// switches (u64 LE; a lock and data may share bytes: the locks are advisory).
// Bytes 16 to 28 are the siren's record: a generation
// (u64 LE) that no two switches share, the state it switched to (1 on, 0
// off; 2 off by the start-up restore, which is no switch), and an FNV-1a checksum (u32 LE) of those
// nine bytes. A file that ends before byte 16 holds no record (no switch since the restart); one
// that ends inside it, or whose checksum or state does not add up, cannot be read.
#include "lm48560_api.h"
#include "platform.h"
#include "siren.h"
#include "siren_steps.h"

#include <array>
#include <cerrno>
#include <cstdint>

namespace {

// The lock byte of register 0's stored value, past the register locks.
constexpr int shutdown_value_byte = 4;

constexpr std::size_t unlocked_count_offset = 8;
constexpr std::size_t record_offset = 16;
constexpr std::size_t record_size = 13;
constexpr std::size_t checked_size = 9;

// The record's fields and the count are little-endian, whatever the CPU.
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

}  // namespace

int lm48560_lock_register(int reg) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return -EINVAL;
    }
    const int rc = siren::steps::wait_lock(reg);
    if (rc == 0 && reg == LM48560_REG_SHUTDOWN) {
        siren::steps::thread_state().holding_shutdown = true;
    }
    return rc;
}

void lm48560_unlock_register(int reg) {
    if (reg < 0 || reg >= LM48560_REGISTER_COUNT) {
        return;
    }
    if (reg == LM48560_REG_SHUTDOWN) {
        siren::steps::thread_state().holding_shutdown = false;
    }
    siren::steps::unlock(reg);
}

namespace siren {

int lock_shutdown() { return lm48560_lock_register(LM48560_REG_SHUTDOWN); }

void unlock_shutdown() { lm48560_unlock_register(LM48560_REG_SHUTDOWN); }

int lock_shutdown_value() { return steps::wait_lock(shutdown_value_byte); }

void unlock_shutdown_value() { steps::unlock(shutdown_value_byte); }

bool holds_shutdown() { return steps::thread_state().holding_shutdown; }

int try_lock_shutdown() {
    const int rc = steps::try_lock(LM48560_REG_SHUTDOWN);
    if (rc == 0) {
        siren::steps::thread_state().holding_shutdown = true;
    }
    return rc;
}

Record read_record() {
    std::array<unsigned char, record_size> bytes{};
    const long n = steps::read_bytes(record_offset, bytes.data(), bytes.size());
    Record record;
    if (n == 0) {
        return record;  // no switch since the restart
    }
    record.found = Found::unreadable;
    record.error = n < 0 ? static_cast<int>(n) : -EBADMSG;
    if (n != static_cast<long>(record_size) || bytes[8] > 2) {
        return record;
    }
    if (load_le(bytes.data() + checked_size, record_size - checked_size) !=
        checksum(bytes.data(), checked_size)) {
        return record;
    }
    record.generation = load_le(bytes.data(), 8);
    record.on = bytes[8] == 1;
    record.restart = bytes[8] == 2;
    record.found = Found::sound;
    record.error = 0;
    return record;
}

int write_record(const Record &record) {
    std::array<unsigned char, record_size> bytes{};
    store_le(record.generation, bytes.data(), 8);
    bytes[8] = record.on ? 1 : (record.restart ? 2 : 0);
    store_le(checksum(bytes.data(), checked_size), bytes.data() + checked_size,
             record_size - checked_size);
    return steps::write_bytes(record_offset, bytes.data(), bytes.size());
}

std::uint64_t unlocked_switches() {
    std::array<unsigned char, 8> bytes{};
    const long n = steps::read_bytes(unlocked_count_offset, bytes.data(), bytes.size());
    if (n < 0) {
        return UINT64_MAX;  // cannot tell: never equal to a count read before
    }
    return load_le(bytes.data(), bytes.size());
}

void count_unlocked_switch() {
    std::array<unsigned char, 8> bytes{};
    store_le(unlocked_switches() + 1, bytes.data(), bytes.size());
    steps::write_bytes(unlocked_count_offset, bytes.data(), bytes.size());
}

std::uint64_t next_generation(const Record &current) {
    // The clock's stamp, past every generation made before it; one more than
    // the current one should two switches come within its resolution. Never
    // a wrap back to an earlier number.
    const std::uint64_t stamp = steps::now_ns();
    if (current.found == Found::sound && current.generation != UINT64_MAX &&
        current.generation >= stamp) {
        return current.generation + 1;
    }
    return stamp;
}

}  // namespace siren
