/*
 * When a wait for the peer's next frame spins before it blocks, and for how
 * long. Shared by the client (waiting for a reply) and the service (waiting
 * for the next request after a reply); pure, no clock and no system call,
 * so that the decision can be tested as a table of gaps.
 *
 * A spin that catches its peer saves a wake-up, which the budget says is
 * worth budget_ns, and costs the gap H it waited; one that misses costs its
 * whole window. (What a blocked wait takes cannot stand in for the
 * wake-up's worth: while the peer blocks too, each side sees only the
 * other's wake-up, and both would keep blocking.) So:
 *  - the window is a small multiple of the gap recent hits took (a peer that
 *    answers in 5 us is not waited for 50 us when it does not), at most the
 *    budget;
 *  - a wait spins only while the last kHistory waits (fewer at first) pay:
 *    hits x (budget - H) > misses x window; otherwise it blocks, and every
 *    kProbeEvery-th exchange (by sequence number, the same on both sides)
 *    spins anyway, and a probe that hits starts the count anew (the pattern
 *    of the peer came back).
 * A gap is the time from our frame to the peer's, measured whether the wait
 * spun or not.
 */
#ifndef BOOTVAR_SPIN_RULE_H
#define BOOTVAR_SPIN_RULE_H

#include <stdint.h>

namespace spinrule {

constexpr uint32_t kHistory = 16;        // waits the hit rate is taken over
constexpr uint32_t kWindowOverGap = 4;   // window: this many times the hits' gap
constexpr uint32_t kMinWindowNs = 2000;  // below this a poll and a clock read are most of it
constexpr uint32_t kProbeEvery = 16;     // while blocking, one wait in this many spins
constexpr uint64_t kNone = UINT64_MAX;   // no frame came in the spin and none since

struct State {
    uint32_t budget_ns = 0;  // 0: never spin
    uint32_t gap_ns = 0;     // estimate of a hit's gap
    uint32_t hits = 0;       // bit i set: the wait i waits ago came within its window
    uint32_t seen = 0;       // waits recorded, at most kHistory
    bool probe = false;      // the current spin is a probe
    bool taught = false;     // gap_ns comes from a hit, not from the budget
};

inline State make(uint32_t budget_us) {
    State s;
    s.budget_ns = budget_us * 1000u;
    s.gap_ns = s.budget_ns / kWindowOverGap;  // the first window is the budget
    return s;
}

// How long a spin of this wait may last, in ns.
inline uint32_t window_ns(const State &s) {
    if (s.budget_ns == 0) return 0;
    uint64_t w = uint64_t{s.gap_ns} * kWindowOverGap;
    if (w < kMinWindowNs) w = kMinWindowNs;
    return w > s.budget_ns ? s.budget_ns : static_cast<uint32_t>(w);
}

inline uint32_t count_bits(uint32_t v) {
    uint32_t n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// Whether the next wait spins (for window_ns). seq: the sequence number of
// the request of this exchange (the client's next, the one the service
// expects next); both sides probe on the same exchanges, so that two
// processes that both block find each other spinning.
inline bool spin_now(State &s, uint32_t seq) {
    if (s.budget_ns == 0) return false;
    // Over the waits seen since the count began (at most kHistory): a
    // first wait spins, a first miss already counts against the next.
    const uint32_t mask = s.seen >= 32 ? ~0u : (1u << s.seen) - 1;
    const uint32_t hits = count_bits(s.hits & mask);
    const uint64_t gain = s.budget_ns > s.gap_ns ? s.budget_ns - s.gap_ns : 0;
    bool spin = s.seen == 0 || hits * gain > uint64_t{s.seen - hits} * window_ns(s);
    const uint32_t slot = seq % kProbeEvery;
    s.probe = !spin && slot == 0;
    if (s.probe) spin = true;
    return spin;
}

// The peer's frame came gap_ns after ours (kNone: not yet when the wait
// ended). spun: the wait spun.
inline void record(State &s, uint64_t gap_ns, bool spun) {
    if (s.budget_ns == 0) return;
    const uint32_t win = window_ns(s);
    // A blocked wait's gap holds our own wake-up as well: one within the
    // budget says a spin could have caught the peer (both sides blocking
    // would otherwise never learn that they could spin).
    const bool hit = gap_ns <= (spun ? win : s.budget_ns);
    s.hits = ((s.hits << 1) | (hit ? 1u : 0u)) & ((1u << kHistory) - 1);
    if (s.seen < kHistory) ++s.seen;
    if (hit && spun && s.probe) s.seen = 1;  // the probe's hit opens the new count
    s.probe = false;
    if (hit) {
        // Running mean over about eight hits, the first hit replacing the
        // guess; only a spin's gap teaches it (a blocked wait's gap holds
        // our own wake-up).
        if (spun) {
            const uint32_t g = static_cast<uint32_t>(gap_ns);
            s.gap_ns = s.taught ? s.gap_ns - s.gap_ns / 8 + g / 8 : g;
            s.taught = true;
        }
    } else if (spun && gap_ns <= uint64_t{win} * 2) {
        // Just missed: the peer has become slower; widen by an eighth.
        const uint32_t more = s.gap_ns / 8 + 1;
        s.gap_ns = s.gap_ns + more > s.budget_ns ? s.budget_ns : s.gap_ns + more;
    }
}

}  // namespace spinrule

#endif
