// SPDX-License-Identifier: MIT
// The search over the model's orders (model.h): a depth-first search over
// the scheduler's choices, with sleep sets and a cache of the states seen.
#include "model.h"

#include "model_internal.h"

#include <algorithm>
#include <unordered_map>

namespace model::internal {

namespace {

struct Choice {
    std::size_t proc;
    bool timeout;
    Fault fault;
    bool operator==(const Choice &) const = default;
};

// What a step reaches, for telling steps that commute: the object, and
// whether the step writes it. Two steps of different processes commute when
// they reach different objects, or both only read.
struct Footprint {
    int object = -1;  // -1: nothing shared; -2: everything (a death, a timeout)
    bool writes = false;
};

Footprint footprint_of(const Choice &c) {
    const Proc &p = *procs[c.proc];
    if (c.timeout) {
        return {-2, true};
    }
    if (c.fault == Fault::kill) {
        return {-3, true};  // drops the program's locks, stops the process
    }
    switch (p.op) {
    case Op::hold:
        return {1000 + (p.program * 100) + p.arg, true};
    case Op::wait_lock:
    case Op::try_lock:
    case Op::unlock:
        return {p.arg, true};
    case Op::read_bytes:
        return {200, false};
    case Op::write_bytes:
    case Op::cut:
        return {200, true};
    case Op::reg_get:
        return {300 + p.arg, false};
    case Op::reg_set:
        return {300 + p.arg, true};
    case Op::store_get:
        return p.arg == 2 ? Footprint{} : Footprint{400 + p.arg, false};
    case Op::store_set:
        return {400 + p.arg, true};
    case Op::ticket:
        return {500, true};
    case Op::timed_wait:
    case Op::stuck:
        return {};
    }
    return {-2, true};
}

bool is_lock(const Footprint &f) { return f.object < 100 || f.object >= 1000; }

bool independent(const Footprint &a, const Footprint &b) {
    if (a.object == -2 || b.object == -2) {
        return false;
    }
    if (a.object == -3 || b.object == -3) {
        const Footprint &other = a.object == -3 ? b : a;
        return other.object != -3 && other.object != -1 ? !is_lock(other) : other.object == -1;
    }
    return a.object == -1 || b.object == -1 || a.object != b.object || (!a.writes && !b.writes);
}

std::vector<Choice> enabled(int fault_limit) {
    std::vector<Choice> choices;
    std::vector<Choice> faulty;
    const bool may_fault = faults_used < fault_limit;
    for (std::size_t i = 0; i < procs.size(); ++i) {
        const Proc &p = *procs[i];
        if (!live(p)) {
            continue;
        }
        if (may_fault) {
            faulty.push_back({i, false, Fault::kill});
        }
        if (waits_to_start(p) || p.op == Op::stuck) {
            continue;
        }
        if (p.op == Op::hold || p.op == Op::wait_lock) {
            if (lock_free(p, i)) {
                choices.push_back({i, false, Fault::none});
            } else if (holder_stopped(p)) {
                choices.push_back({i, true, Fault::none});
            }
            continue;
        }
        choices.push_back({i, false, Fault::none});
        for (const Fault f : {Fault::fail, Fault::busy}) {
            if (may_fault && (p.may_fail & bit(f)) != 0) {
                faulty.push_back({i, false, f});
            }
        }
    }
    if (choices.empty()) {
        return choices;  // the order is over: every process ended or waits
    }
    choices.insert(choices.end(), faulty.begin(), faulty.end());
    return choices;
}

struct Level {
    std::vector<Choice> options;
    std::vector<Footprint> footprints;  // of each option, in the level's state
    std::vector<Choice> sleep;          // explored elsewhere: not to be taken here
    std::vector<Footprint> sleep_footprints;
    std::size_t next = 0;
};

// The depth-first search over the scheduler's choices.
struct Search {
    Limits limits;
    std::vector<Level> levels;  // the choices of the current order, and which is taken
    // The states seen, each with the sleep set it was explored with.
    std::unordered_map<std::uint64_t, std::vector<Choice>> visited;
    // Under a bound on preemptions: the states seen, each with the fewest
    // preemptions spent to reach it.
    std::unordered_map<std::uint64_t, int> fewest;
    bool sleep_sets = true;
    std::size_t depth = 0;
    std::size_t last = 0;  // the process that took the last step
    int preemptions = 0;
    bool cut = false;  // this order reached a state seen before
};

Search *current = nullptr;  // while an order runs

// The sleep set of a level below `parent`, which took its option `next`:
// the parent's sleeping steps and the options it explored before, each
// while it commutes with the step taken.
void inherit_sleep(const Level &parent, Level &child) {
    const Footprint &taken = parent.footprints[parent.next];
    const Choice &chosen_here = parent.options[parent.next];
    auto keep = [&](const Choice &c, const Footprint &f) {
        if (c.proc != chosen_here.proc && independent(f, taken)) {
            child.sleep.push_back(c);
            child.sleep_footprints.push_back(f);
        }
    };
    for (std::size_t i = 0; i < parent.sleep.size(); ++i) {
        keep(parent.sleep[i], parent.sleep_footprints[i]);
    }
    for (std::size_t i = 0; i < parent.next; ++i) {
        keep(parent.options[i], parent.footprints[i]);
    }
}

void keep_only(Level &level, const std::vector<Choice> &common) {
    Level kept;
    for (std::size_t i = 0; i < level.sleep.size(); ++i) {
        if (std::find(common.begin(), common.end(), level.sleep[i]) != common.end()) {
            kept.sleep.push_back(level.sleep[i]);
            kept.sleep_footprints.push_back(level.sleep_footprints[i]);
        }
    }
    level.sleep = std::move(kept.sleep);
    level.sleep_footprints = std::move(kept.sleep_footprints);
}

}  // namespace

// Chooses the process that takes the next step: its index, or -1 when the
// order is over (every process ended or waits, or the state was seen before).
// A death is a choice too: the process dies before its step, and the choice
// goes on.
int decide() {
    Search &s = *current;
    for (;;) {
        std::vector<Choice> options = enabled(s.limits.faults);
        if (options.empty()) {
            return -1;
        }
        // A switch away from a process that could go on is a preemption.
        const std::size_t last = s.last;
        const bool last_can_go_on = std::any_of(
            options.begin(), options.end(),
            [last](const Choice &c) { return c.proc == last && c.fault != Fault::kill; });
        if (s.limits.preemptions >= 0 && last_can_go_on && s.preemptions >= s.limits.preemptions) {
            std::erase_if(options, [last](const Choice &c) {
                return c.proc != last && c.fault != Fault::kill;
            });
        }
        // The process that took the last step goes on first: no switch.
        std::stable_partition(options.begin(), options.end(),
                              [last](const Choice &c) { return c.proc == last; });
        if (s.depth == s.levels.size()) {
            const std::uint64_t h = state_hash();
            if (s.limits.preemptions >= 0) {
                // Under a bound, a state (with the process that took the
                // last step) reached before with no more preemptions spent
                // explored all that this visit can.
                const auto [seen, fresh] = s.fewest.try_emplace(mix(h, last), s.preemptions);
                if (!fresh && seen->second <= s.preemptions) {
                    s.cut = true;
                    return -1;
                }
                seen->second = s.preemptions;
            }
            Level level;
            if (s.sleep_sets && !s.levels.empty()) {
                inherit_sleep(s.levels.back(), level);
            }
            const auto [seen, fresh] = s.sleep_sets ? s.visited.try_emplace(h, level.sleep)
                                                    : std::pair{s.visited.end(), true};
            if (!fresh) {
                // Seen with sleep set Z: what it explored covers this visit
                // when Z holds no more than this one's. Else this visit
                // explores with the two sets' common part.
                std::vector<Choice> common;
                for (const Choice &z : seen->second) {
                    if (std::find(level.sleep.begin(), level.sleep.end(), z) != level.sleep.end()) {
                        common.push_back(z);
                    }
                }
                if (common.size() == seen->second.size()) {
                    s.cut = true;
                    return -1;
                }
                seen->second = common;
                keep_only(level, common);
            }
            std::erase_if(options, [&level](const Choice &c) {
                return std::find(level.sleep.begin(), level.sleep.end(), c) != level.sleep.end();
            });
            if (options.empty()) {
                s.cut = true;  // every step from here was explored elsewhere
                return -1;
            }
            for (const Choice &c : options) {
                level.footprints.push_back(footprint_of(c));
            }
            level.options = std::move(options);
            s.levels.push_back(std::move(level));
        }
        const Level &level = s.levels[s.depth];
        const Choice c = level.options[level.next];
        ++s.depth;
        if (c.fault == Fault::kill) {
            ++faults_used;
            kill_program(procs[c.proc]->program);
            continue;
        }
        if (last_can_go_on && c.proc != last) {
            ++s.preemptions;
        }
        s.last = c.proc;
        Proc &p = *procs[c.proc];
        p.timeout = c.timeout;
        p.fault = c.fault;
        if (c.fault != Fault::none) {
            ++faults_used;
        }
        return static_cast<int>(c.proc);
    }
}

}  // namespace model::internal

namespace model {

using namespace internal;

Stats explore(const Device &initial, const std::vector<Process> &processes, const Limits &limits,
              const std::function<void(const Device &, const std::vector<Process> &,
                                       const std::vector<Event> &)> &check) {
    Search search;
    search.limits = limits;
    // A bound on preemptions and sleep sets do not go together: a step left
    // asleep may be the one the bound still allows.
    search.sleep_sets = limits.preemptions < 0;
    Stats stats;
    for (;;) {
        start(initial, processes);
        ++stats.runs;
        search.depth = 0;
        search.last = procs.size();
        search.preemptions = 0;
        search.cut = false;
        current = &search;
        searching = true;
        for (int next = decide(); next >= 0;) {
            give_turn(static_cast<std::size_t>(next));
            // Back here when the process ended, or chose another to go on (a
            // process that died chose it before it died).
            next = procs[static_cast<std::size_t>(turn_ended)]->finished ? decide() : chosen;
        }
        searching = false;
        current = nullptr;
        if (!search.cut) {
            ++stats.finals;
            std::vector<Process> left;
            for (const auto &p : procs) {
                left.push_back(p->process);
                if (live(*p)) {
                    left.back().status = -2;  // waiting for ever: the check reports it
                }
            }
            check(dev, left, events);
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
    }
    stats.states = search.visited.size() + search.fewest.size();
    return stats;
}

}  // namespace model
