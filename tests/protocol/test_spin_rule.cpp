// The spin-then-block rule as a pure function: which waits spin, for how
// long, given the gaps the peer took.
#include "spin_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kUs = 1000;

struct Outcome {
    unsigned spins = 0;        // waits of the last `tail` that spun
    uint64_t spin_cost = 0;    // ns those waits spent spinning
    uint32_t last_window = 0;  // window_ns after the last wait
};

// Plays `waits` waits; gap(i) is when the peer's frame comes after ours
// (spinrule::kNone: not at all soon). A spin that runs out blocks: what it
// records is kNone, as the callers do. A blocked wait records the gap plus
// wake_ns, the wake-up a spin saves.
Outcome play(spinrule::State &s, unsigned waits, const std::function<uint64_t(unsigned)> &gap,
             uint64_t wake_ns, unsigned tail) {
    Outcome o;
    for (unsigned i = 0; i < waits; ++i) {
        const bool spun = spinrule::spin_now(s, i);
        const uint64_t g = gap(i);
        const uint32_t win = spinrule::window_ns(s);
        const bool counted = i >= waits - tail;
        if (spun) {
            const bool caught = g != spinrule::kNone && g <= win;
            if (counted) {
                ++o.spins;
                o.spin_cost += caught ? g : win;
            }
            spinrule::record(s, caught ? g : spinrule::kNone, true);
        } else {
            spinrule::record(s, g == spinrule::kNone ? g : g + wake_ns, false);
        }
    }
    o.last_window = spinrule::window_ns(s);
    return o;
}

struct Case {
    std::string name;
    uint32_t budget_us;
    std::function<uint64_t(unsigned)> gap;
    uint64_t wake_us;                 // what blocking adds to a gap
    unsigned min_spins, max_spins;    // of the last 160 waits of 2000
    uint32_t min_window, max_window;  // ns, after them
};

// Always spinning, or spinning only on the probes.
constexpr unsigned kAll = 160;
constexpr unsigned kProbes = 160 / spinrule::kProbeEvery;

TEST(SpinRule, DecisionsForPatternsOfGaps) {
    const uint64_t none = spinrule::kNone;
    const std::vector<Case> cases = {
        // Off: never spins, whatever the peer does.
        {"budget 0", 0, [](unsigned) { return 5 * kUs; }, 30, 0, 0, 0, 0},
        // A peer that answers at once: spin, for a few times its gap.
        {"peer answers in 5 us", 50, [](unsigned) { return 5 * kUs; }, 30, kAll - 1, kAll + 1,
         15 * kUs, 25 * kUs},
        // A bulk walk: nine quick answers, then the client is away. Spin on,
        // and a miss costs a small window, not the budget.
        {"nine hits, one miss", 50, [none](unsigned i) { return i % 10 == 9 ? none : 5 * kUs; }, 30,
         kAll - 1, kAll + 1, 15 * kUs, 25 * kUs},
        // A peer that never answers soon (one request per SNMP packet): block,
        // and spin only on one wait in kProbeEvery to look again.
        {"always late", 50, [](unsigned) { return 300 * kUs; }, 30, kProbes, kProbes + 1, 0,
         50 * kUs},
        // Half of the answers soon is still worth it: a hit saves the budget.
        {"every other late", 50, [none](unsigned i) { return i % 2 ? none : 4 * kUs; }, 30,
         kAll - 5, kAll + 1, 10 * kUs, 20 * kUs},
        // One soon answer in seven does not pay for six spins.
        {"one in seven soon", 50, [](unsigned i) { return i % 7 ? 300 * kUs : 3 * kUs; }, 30, 1, 40,
         0, 50 * kUs},
        // A peer that becomes slower: the window follows its pace, widening
        // through the answers that just missed it.
        {"peer slows from 5 to 10 us", 50, [](unsigned i) { return i < 1000 ? 5 * kUs : 10 * kUs; },
         30, kAll - 1, kAll + 1, 35 * kUs, 45 * kUs},
        // The window never passes the budget.
        {"window at the budget", 20, [](unsigned) { return 8 * kUs; }, 30, kAll - 1, kAll + 1,
         20 * kUs, 20 * kUs},
        // Below the least window a poll and a clock read are most of it.
        {"instant peer", 50, [](unsigned) { return 100; }, 30, kAll - 1, kAll + 1,
         spinrule::kMinWindowNs, spinrule::kMinWindowNs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spinrule::State s = spinrule::make(c.budget_us);
        const Outcome o = play(s, 2000, c.gap, c.wake_us * kUs, 160);
        EXPECT_GE(o.spins, c.min_spins);
        EXPECT_LE(o.spins, c.max_spins);
        EXPECT_GE(o.last_window, c.min_window);
        EXPECT_LE(o.last_window, c.max_window);
    }
}

// A bulk walk's misses cost far less than the budget each: the window
// follows the hits, not the budget.
TEST(SpinRule, MissesOfABulkWalkCostASmallWindow) {
    spinrule::State s = spinrule::make(50);
    const Outcome o = play(
        s, 2000, [](unsigned i) { return i % 10 == 9 ? spinrule::kNone : 5 * kUs; }, 30 * kUs,
        1000);
    // About 840 hits of 5 us and 100 misses of about 20 us, against
    // 100 x 50 us of misses alone with the budget as the window.
    EXPECT_LT(o.spin_cost, 900 * 5 * kUs + 100 * 25 * kUs);
}

// The pattern changes: a peer that was always late starts answering at
// once; a probe catches it and the wait spins again from then on.
TEST(SpinRule, SpinsAgainWhenThePeerComesBack) {
    spinrule::State s = spinrule::make(50);
    play(
        s, 500, [](unsigned) { return 300 * kUs; }, 30 * kUs, 0);
    EXPECT_FALSE(spinrule::spin_now(s, 1));
    const Outcome o = play(
        s, 200, [](unsigned) { return 4 * kUs; }, 30 * kUs, 100);
    EXPECT_EQ(o.spins, 100u);
}

// A slow peer is not worth a small budget: hits that take most of it pay
// for no misses.
TEST(SpinRule, HitsNearTheBudgetDoNotPayForMisses) {
    spinrule::State s = spinrule::make(20);
    const Outcome o = play(
        s, 2000, [](unsigned i) { return i % 2 ? spinrule::kNone : 18 * kUs; }, 30 * kUs, 160);
    EXPECT_LE(o.spins, 3 * kProbes);
}

// Two sides that both block (each one's probe alone finds the other asleep)
// probe on the same exchanges, whatever each one went through before, and
// so find each other spinning again.
TEST(SpinRule, TwoBlockingSidesMeetOnTheSameProbe) {
    spinrule::State client = spinrule::make(50);
    spinrule::State service = spinrule::make(50);
    const auto late = [](unsigned) { return spinrule::kNone; };
    play(client, 200, late, 0, 0);
    play(service, 205, late, 0, 0);
    unsigned both = 0;
    for (uint32_t seq = 1000; seq < 1200; ++seq) {
        const bool c = spinrule::spin_now(client, seq);
        const bool s = spinrule::spin_now(service, seq);
        if (c && s) {
            spinrule::record(client, 5 * kUs, true);
            spinrule::record(service, 5 * kUs, true);
            both += seq >= 1100;
        } else {
            // The one that blocks wakes late; the one that spins finds nothing.
            spinrule::record(client, c ? spinrule::kNone : 60 * kUs, c);
            spinrule::record(service, s ? spinrule::kNone : 60 * kUs, s);
        }
    }
    EXPECT_GE(both, 80u);
}

// A wait that blocked and still saw the peer's frame within the budget
// (its own wake-up included) says a spin could have caught it: such waits
// bring the spin back between probes, even past the window the last hits
// taught; a blocked wait past the budget does not, and no blocked wait
// teaches the window (its gap holds a wake-up).
TEST(SpinRule, BlockedWaitsWithinTheBudgetBringTheSpinBack) {
    struct BlockedCase {
        const char *name;
        uint64_t gap_us;  // the peer's answer as a blocked wait sees it
        bool spins;       // a wait between two probes spins again
    };
    const BlockedCase cases[] = {
        {"within the window", 10, true},
        {"past the window, within the budget", 30, true},
        {"past the budget", 60, false},
    };
    for (const BlockedCase &c : cases) {
        SCOPED_TRACE(c.name);
        spinrule::State s = spinrule::make(50);
        // A peer at 5 us teaches a window of 20 us; then it is away and the
        // waits block (probes alone spin).
        play(
            s, 200, [](unsigned) { return 5 * kUs; }, 30 * kUs, 0);
        play(
            s, 300, [](unsigned) { return spinrule::kNone; }, 30 * kUs, 0);
        const uint32_t window = spinrule::window_ns(s);
        ASSERT_EQ(window, 20 * kUs);
        ASSERT_FALSE(spinrule::spin_now(s, 1));
        spinrule::record(s, spinrule::kNone, false);
        // Between two probes (sequence numbers 2 to 15), the peer answers
        // after gap_us each time.
        unsigned spins = 0;
        for (uint32_t seq = 2; seq < spinrule::kProbeEvery; ++seq) {
            const bool spun = spinrule::spin_now(s, seq);
            ASSERT_FALSE(s.probe);
            if (spun) {
                ++spins;
                const bool caught = c.gap_us * kUs <= spinrule::window_ns(s);
                spinrule::record(s, caught ? c.gap_us * kUs : spinrule::kNone, true);
            } else {
                spinrule::record(s, c.gap_us * kUs, false);
                if (spins == 0) {
                    EXPECT_EQ(spinrule::window_ns(s), window);
                }
            }
        }
        EXPECT_EQ(spins > 0, c.spins) << spins << " spins";
    }
}

}  // namespace
