/*
 * When a wait for the peer's next frame spins before it blocks, and for how
 * long. Shared by the client (waiting for a reply) and the service (waiting
 * for the next request after a reply); pure, no clock and no system call,
 * so that the decision can be tested as a table of gaps.
 *
 * The rule weighs the CPU a spin takes against the CPU the wake-up it saves
 * would have taken, both measured on this process: a blocked wait reports
 * the CPU time this thread spent in it (going to sleep and being woken),
 * which is what a spin that catches the peer saves; a spin that catches the
 * peer after H costs H, one that misses costs its whole window and the
 * wake-up as well. So:
 *  - the window is a small multiple of the gap recent hits took (a peer that
 *    answers in 5 us is not waited for 50 us when it does not), at most the
 *    budget and at most the measured wake-up (a spin longer than that costs
 *    more than it can save); but the wait after a miss is wide, as long as
 *    a blocked wait's gap (at most the budget): our miss means we blocked,
 *    so the peer is waking up from its own, and without waiting for that
 *    each side's miss makes the other's until the rule gives up;
 *  - a wait spins only while the last kHistory waits (fewer at first) pay:
 *    hits x (wake - H) > misses x window; otherwise it blocks;
 *  - while blocking, one exchange in every kProbeEvery (by sequence number,
 *    the same on both sides) spins anyway, wide: a peer that sleeps too is
 *    caught only after its own wake-up, far longer than the gap of a peer
 *    that spins. A probe that hits starts the count anew;
 *  - what a block costs is measured (on one blocked wait in kMeasureEvery:
 *    the measure is a system call): the budget stands for it only until
 *    the first wait that blocks, and while spinning one exchange in
 *    kProbeEvery blocks to measure it again (it changes with the machine's
 *    load);
 *  - a wait that follows a gap longer than kIdleGapNs (the peer was idle: a
 *    manager polling now and then) neither spins nor probes.
 * A gap is the time from our frame to the peer's, measured whether the wait
 * spun or not; a blocked wait's gap holds our own wake-up too.
 */
#ifndef BOOTVAR_SPIN_RULE_H
#define BOOTVAR_SPIN_RULE_H

#include <stdint.h>

namespace spinrule {

// BOOTVAR_SPIN_US, the budget, of both sides: on by default (0 blocks).
constexpr uint32_t kDefaultBudgetUs = 50;
constexpr uint32_t kMaxBudgetUs = 1000;

constexpr uint32_t kHistory = 16;        // waits the hit rate is taken over
constexpr uint32_t kWindowOverGap = 4;   // window: this many times the hits' gap
constexpr uint32_t kMinWindowNs = 2000;  // below this a poll and a clock read are most of it
constexpr uint32_t kProbeEvery = 128;    // while blocking, probes come once in this many
constexpr uint32_t kMeasureSlot = kProbeEvery / 2;  // while spinning, this one blocks
// Reading a thread's CPU time is a system call (about 1.25 us here, four
// per exchange for both sides): one blocked wait in this many is measured.
constexpr uint32_t kMeasureEvery = 16;
constexpr uint64_t kIdleGapNs = 1000000;  // a gap past this: the peer was idle
constexpr uint64_t kNone = UINT64_MAX;    // no frame came in the spin and none since

struct State {
    uint32_t budget_ns = 0;       // 0: never spin
    uint32_t gap_ns = 0;          // estimate of a hit's gap
    uint32_t wake_ns = 0;         // measured CPU of a blocked wait; the budget until measured
    uint32_t blocked_gap_ns = 0;  // mean gap of blocked waits (a probe's window)
    uint32_t hits = 0;            // bit i set: the wait i waits ago came within its window
    uint32_t seen = 0;            // waits recorded, at most kHistory
    bool probe = false;           // the current spin is a probe
    bool wide = false;            // the current spin lasts as long as a blocked gap
    bool taught = false;          // gap_ns comes from a hit, not from the budget
    bool measured = false;        // wake_ns comes from a blocked wait
    bool idle = false;            // the last gap was past kIdleGapNs
};

inline State make(uint32_t budget_us) {
    State s;
    s.budget_ns = budget_us * 1000u;
    s.gap_ns = s.budget_ns / kWindowOverGap;  // the first window is the budget
    s.wake_ns = s.budget_ns;                  // replaced by the first wait's
    s.blocked_gap_ns = s.budget_ns;
    return s;
}

// How long a spin of this wait may last, in ns.
inline uint32_t window_ns(const State &s) {
    if (s.budget_ns == 0) return 0;
    uint64_t w = s.wide ? s.blocked_gap_ns : uint64_t{s.gap_ns} * kWindowOverGap;
    const uint32_t cap = s.wide || s.wake_ns > s.budget_ns ? s.budget_ns : s.wake_ns;
    if (w > cap) w = cap;
    return w < kMinWindowNs ? kMinWindowNs : static_cast<uint32_t>(w);
}

inline uint32_t count_bits(uint32_t v) {
    uint32_t n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// Whether the CPU a block of this wait takes is to be measured (and passed
// to record): until the first measure, then one wait in kMeasureEvery.
inline bool measure_now(const State &s, uint32_t seq) {
    return s.budget_ns != 0 && (!s.measured || seq % kMeasureEvery == 0);
}

// Whether the next wait spins (for window_ns). seq: the sequence number of
// the request of this exchange (the client's next, the one the service
// expects next); both sides probe on the same exchanges, so that two
// processes that both block find each other spinning.
inline bool spin_now(State &s, uint32_t seq) {
    s.probe = s.wide = false;
    if (s.budget_ns == 0 || s.idle) return false;
    const uint32_t slot = seq % kProbeEvery;
    // Over the waits seen since the count began (at most kHistory): a
    // first wait spins, a first miss already counts against the next.
    const uint32_t mask = s.seen >= 32 ? ~0u : (1u << s.seen) - 1;
    const uint32_t hits = count_bits(s.hits & mask);
    const uint64_t gain = s.wake_ns > s.gap_ns ? s.wake_ns - s.gap_ns : 0;
    if (s.seen == 0 || hits * gain > uint64_t{s.seen - hits} * window_ns(s)) {
        // After a miss the peer is likely being woken by us: wait for that,
        // or each side's miss makes the other's.
        s.wide = s.seen > 0 && (s.hits & 1u) == 0;
        return slot != kMeasureSlot;
    }
    s.probe = s.wide = slot == 0;
    return s.probe;
}

// The peer's frame came gap_ns after ours (kNone: not yet when the wait
// ended). spun: the wait spun. block_cpu_ns: the CPU time this thread spent
// in the wait's blocking part, 0 when it did not block or was not measured.
inline void record(State &s, uint64_t gap_ns, bool spun, uint32_t block_cpu_ns = 0) {
    if (s.budget_ns == 0) return;
    const uint32_t win = window_ns(s);
    if (block_cpu_ns) {
        // Running mean over about eight blocked waits, the first replacing
        // the guess.
        s.wake_ns = s.measured ? s.wake_ns - s.wake_ns / 8 + block_cpu_ns / 8 : block_cpu_ns;
        s.measured = true;
    }
    s.idle = gap_ns > kIdleGapNs;  // kNone too: the wait ended without the peer
    // A blocked wait's gap holds our own wake-up as well: one within the
    // budget says a spin could have caught the peer.
    const bool hit = gap_ns <= (spun ? win : s.budget_ns);
    if (!hit && !s.idle) {
        // Running mean over about eight waits that blocked, of a busy peer:
        // how long a peer takes that has to be woken.
        const uint32_t g = static_cast<uint32_t>(gap_ns);
        s.blocked_gap_ns = s.blocked_gap_ns - s.blocked_gap_ns / 8 + g / 8;
    }
    s.hits = ((s.hits << 1) | (hit ? 1u : 0u)) & ((1u << kHistory) - 1);
    if (s.seen < kHistory) ++s.seen;
    if (hit && spun && s.probe) s.seen = 1;  // the probe's hit opens the new count
    const bool wide = s.wide;
    s.probe = s.wide = false;
    if (hit) {
        // Running mean over about eight hits, the first replacing the
        // guess. Only a spin's gap teaches it (a blocked wait's gap holds
        // our own wake-up), and not a wide one's (it waited for a peer
        // being woken, not for one at its pace).
        if (spun && !wide) {
            const uint32_t g = static_cast<uint32_t>(gap_ns);
            s.gap_ns = s.taught ? s.gap_ns - s.gap_ns / 8 + g / 8 : g;
            s.taught = true;
        }
    } else if (spun && !wide && gap_ns <= uint64_t{win} * 2) {
        // Just missed: the peer has become slower; widen by an eighth.
        const uint32_t more = s.gap_ns / 8 + 1;
        s.gap_ns = s.gap_ns + more > s.budget_ns ? s.budget_ns : s.gap_ns + more;
    }
}

}  // namespace spinrule

#endif
