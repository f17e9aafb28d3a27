// SPDX-License-Identifier: MIT
// The outcome rules (siren_rules.h).
#include "siren_rules.h"

#include <cstdint>
#include <cstring>
#include <sstream>

namespace rules {

namespace {

bool is_switch(const model::Process &p) {
    return p.body == model::Body::off_call || (!p.args.empty() && p.args[0] == "signal");
}

// The record as the chip layer reads it, but for its check that bytes 16 to
// 63 are zero: a start whose record the chip layer cannot read may read as
// sound here.
struct Seen {
    int found = 0;  // 0 none, 1 sound, -1 unreadable
    std::uint64_t ticket = 0;
    int state = 0;  // 1 on, 0 off, 2 restart
};

Seen record_of(const model::Device &d) {
    Seen seen;
    if (d.lock_file_size <= 16) {
        return seen;
    }
    seen.found = -1;
    const unsigned char *f = d.lock_file.data();
    if (d.lock_file_size < model::slots_offset ||
        std::memcmp(f + model::record_mark_offset, model::record_mark.data(),
                    model::record_mark.size()) != 0) {
        return seen;
    }
    int best = -1;
    for (int i = 0; i < model::record_slots; ++i) {
        const unsigned char *slot =
            f + model::slots_offset + (model::slot_size * static_cast<std::size_t>(i));
        const std::uint64_t ticket = model::load_le(slot, 8);
        if (ticket != 0 && (best < 0 || ticket >= seen.ticket)) {
            best = i;
            seen.ticket = ticket;
            seen.state = slot[16];
        }
    }
    seen.found = best < 0 ? 0 : 1;
    return seen;
}

bool any(const std::vector<model::Event> &events, model::Event::Kind kind, int state = -1) {
    for (const model::Event &e : events) {
        if (e.kind == kind && (state < 0 || e.state == state)) {
            return true;
        }
    }
    return false;
}

// The latest request: the switch (or a program's write under its lock) with
// the latest ticket that got past its chip step, and whether an earlier one
// acted after that one's record failed, and whether it was a program's own
// write. Its state, or -1 when none came.
int latest_request(const std::vector<model::Event> &events, bool &excused, bool &raw) {
    using model::Event;
    std::uint64_t latest = 0;
    int state = -1;
    std::size_t at = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        const bool attempt = (e.kind == Event::slot_written || e.kind == Event::slot_failed ||
                              e.kind == Event::raw_write) &&
                             e.state >= 0;
        if (attempt && e.ticket >= latest) {
            latest = e.ticket;
            state = e.state == 1 ? 1 : 0;
            at = i;
            raw = e.kind == Event::raw_write;
        }
    }
    excused = false;
    bool failed = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        failed = failed || (e.kind == Event::slot_failed && e.ticket == latest);
        if (failed && i > at && e.kind == Event::slot_written && e.ticket < latest) {
            excused = true;
        }
    }
    return state;
}

}  // namespace

std::string broken_rule(const model::Device &d, const std::vector<model::Process> &procs,
                        const std::vector<model::Event> &events, bool unreadable_at_start) {
    using model::Event;
    std::ostringstream out;
    const Seen record = record_of(d);
    const int bit0 = d.registers[0] & 1;
    const auto stored = d.store.find("siren_signal");
    const std::string signal = stored == d.store.end() ? "off" : stored->second;
    const bool died_on_chip = any(events, Event::died, 1);
    const bool excused =
        died_on_chip || any(events, Event::cut_failed) || any(events, Event::chip_failed, 1);
    bool overtaken_by_older = false;
    bool raw_last = false;
    const int latest = latest_request(events, overtaken_by_older, raw_last);
    // A cut that came after a later switch had recorded (the cut's own check
    // of the record came before that switch) loses that switch to the record:
    // what follows may stand against it.
    bool cut_lost_later = false;
    std::uint64_t recorded_ticket = 0;
    for (const Event &e : events) {
        if (e.kind == Event::slot_written && e.ticket > recorded_ticket) {
            recorded_ticket = e.ticket;
        }
        cut_lost_later = cut_lost_later || (e.kind == Event::cut && e.ticket < recorded_ticket);
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
        if (procs[i].status == -2) {
            out << "process " << i << " waits for ever; ";
        }
    }
    // A guardian ends its switch in that switch's place in the order: with
    // a ticket of its own it would stand against requests that came after
    // the switch.
    for (const Event &e : events) {
        const model::Process &p = procs[static_cast<std::size_t>(e.proc)];
        if (p.body == model::Body::guard &&
            (e.kind == Event::slot_written || e.kind == Event::slot_failed) && e.state >= 0 &&
            e.ticket != p.guard_ticket) {
            out << "guardian " << e.proc << " wrote ticket " << e.ticket << ", not its switch's "
                << p.guard_ticket << "; ";
        }
    }
    // A death between a first slot and its mark leaves "cannot tell" too.
    if (record.found < 0 && !any(events, Event::slot_failed) && !any(events, Event::died) &&
        !unreadable_at_start) {
        out << "the record cannot be read, yet no write of it failed; ";
    }
    const int recorded = record.found == 1 && record.state == 1 ? 1 : 0;
    // A program's own write of register 0, outside the record, stands
    // against it until the next switch.
    if (record.found >= 0 && !excused && !raw_last && !cut_lost_later && bit0 != recorded) {
        out << "bit 0 is " << bit0 << ", the record says " << recorded << "; ";
    }
    const bool store_excused =
        excused || cut_lost_later || any(events, Event::store_failed) || any(events, Event::died);
    if (record.found >= 0 && !store_excused && signal != (recorded != 0 ? "on" : "off")) {
        out << "siren_signal is " << signal << ", the record says " << recorded << "; ";
    }
    // A latest switch whose record failed leaves "cannot tell": nothing to
    // hold the chip to once another process has written register 0 since
    // (a holder stopped past the limit, say). Until then its chip step
    // stands: the switch itself never undoes it.
    bool latest_unrecorded = cut_lost_later;
    for (const Event &failed : events) {
        if (failed.kind != Event::slot_failed || record.found >= 0 || latest < 0) {
            continue;
        }
        for (const Event &e : events) {
            latest_unrecorded = latest_unrecorded || (e.kind == Event::chip_after_unrecorded &&
                                                      e.ticket == failed.ticket);
        }
    }
    if (latest >= 0 && !excused && !overtaken_by_older && !latest_unrecorded && bit0 != latest) {
        out << "bit 0 is " << bit0 << ", the latest request asked " << latest << "; ";
    }
    bool switched = false;
    for (const Event &e : events) {
        switched = switched || e.kind == Event::slot_failed ||
                   ((e.kind == Event::slot_written || e.kind == Event::raw_write) &&
                    (e.state == 0 || e.state == 1));
    }
    if (unreadable_at_start && !switched && bit0 != 1 && !excused) {
        out << "the siren was silenced, with a record that could not tell and no switch; ";
    }
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const model::Process &p = procs[i];
        if (p.killed || p.status == -2 || !is_switch(p)) {
            continue;
        }
        bool wrote = false;
        bool own_on_stands = false;
        bool chip_failed = false;
        for (const Event &e : events) {
            const bool own = e.proc == static_cast<int>(i) && e.kind == Event::slot_written;
            chip_failed =
                chip_failed || (e.proc == static_cast<int>(i) && e.kind == Event::chip_failed);
            wrote = wrote || own;
            own_on_stands = own_on_stands || (own && record.found == 1 &&
                                              e.ticket == record.ticket && record.state == 1);
        }
        if (p.status == 0 && !p.overtaken && !wrote) {
            out << "process " << i << " exited 0 without recording its switch; ";
        }
        if (!p.duration.empty() && own_on_stands && !chip_failed) {
            out << "timed switch-on " << i << " ended, its own on standing; ";
        }
    }
    return out.str();
}

std::string describe(const model::Device &d, const std::vector<model::Process> &procs) {
    std::ostringstream out;
    const Seen record = record_of(d);
    out << "register 0 = " << int{d.registers[0]} << ", record " << record.found << "/"
        << record.state << " ticket " << record.ticket << "; ";
    for (const model::Process &p : procs) {
        for (const std::string &a : p.args) {
            out << a << ' ';
        }
        out << "-> " << p.status << (p.killed ? " (killed)" : "") << "; ";
    }
    return out.str();
}

}  // namespace rules
