// The spin-then-block rule as a pure function: which waits spin, for how
// long, given the gaps the peer took.
#include "spin_rule.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <functional>
#include <sstream>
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
// (spinrule::kNone: not at all soon). A spin that runs out blocks, as a
// wait that does not spin: it records the gap plus wake_ns, our wake-up,
// and block_cpu_ns, the CPU the block took (what a spin saves).
Outcome play(spinrule::State &s, unsigned waits, const std::function<uint64_t(unsigned)> &gap,
             uint64_t wake_ns, unsigned tail, uint32_t block_cpu_ns = 50000) {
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
            if (caught) {
                spinrule::record(s, g, true);
                continue;
            }
        }
        spinrule::record(s, g == spinrule::kNone ? g : g + wake_ns, spun,
                         spinrule::measure_now(s, i) ? block_cpu_ns : 0);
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
    uint32_t block_cpu_us = 50;       // what a block costs this process
};

// Always spinning, or spinning only on the probes.
constexpr unsigned kAll = 160;
constexpr unsigned kProbes = 160 / spinrule::kProbeEvery;
// While spinning, the waits that block to measure a block's cost anew.
constexpr unsigned kMeasures = 160 / spinrule::kProbeEvery + 1;
// A manager's gap between two packets: long against an exchange, short of idle.
constexpr uint64_t kAway = 300 * kUs;

TEST(SpinRule, DecisionsForPatternsOfGaps) {
    const std::vector<Case> cases = {
        // Off: never spins, whatever the peer does.
        {"budget 0", 0, [](unsigned) { return 5 * kUs; }, 30, 0, 0, 0, 0},
        // A peer that answers at once: spin, for a few times its gap.
        {"peer answers in 5 us", 50, [](unsigned) { return 5 * kUs; }, 30, kAll - kMeasures,
         kAll + 1, 15 * kUs, 25 * kUs},
        // A bulk walk: nine quick answers, then the client is away. Spin on,
        // and a miss costs a small window, not the budget.
        {"nine hits, one miss", 50, [](unsigned i) { return i % 10 == 9 ? kAway : 5 * kUs; }, 30,
         kAll - kMeasures, kAll + 1, 15 * kUs, 25 * kUs},
        // A peer that never answers soon (one request per SNMP packet): block,
        // and spin only on one wait in kProbeEvery to look again.
        {"always late", 50, [](unsigned) { return 300 * kUs; }, 30, kProbes, kProbes + 1, 0,
         50 * kUs},
        // Half of the answers soon is still worth it: a hit saves the budget.
        {"every other late", 50, [](unsigned i) { return i % 2 ? kAway : 4 * kUs; }, 30, kAll - 5,
         kAll + 1, 10 * kUs, 20 * kUs},
        // One soon answer in seven does not pay for six spins.
        {"one in seven soon", 50, [](unsigned i) { return i % 7 ? 300 * kUs : 3 * kUs; }, 30, 1, 40,
         0, 50 * kUs},
        // A peer that becomes slower: the window follows its pace, widening
        // through the answers that just missed it.
        {"peer slows from 5 to 10 us", 50, [](unsigned i) { return i < 1000 ? 5 * kUs : 10 * kUs; },
         30, kAll - kMeasures, kAll + 1, 35 * kUs, 45 * kUs},
        // The window never passes the budget.
        {"window at the budget", 20, [](unsigned) { return 8 * kUs; }, 30, kAll - kMeasures,
         kAll + 1, 20 * kUs, 20 * kUs},
        // Below the least window a poll and a clock read are most of it.
        {"instant peer", 50, [](unsigned) { return 100; }, 30, kAll - kMeasures, kAll + 1,
         spinrule::kMinWindowNs, spinrule::kMinWindowNs},
        // The measured cost decides: a peer that takes 15 us is not worth a
        // spin where a block costs 9 us of CPU (as measured here), and is
        // where it costs 30 us; the window is never longer than a block.
        {"peer slower than a block's CPU", 50, [](unsigned) { return 15 * kUs; }, 30, kProbes,
         kProbes + 1, 0, 50 * kUs, 9},
        {"same peer, dear wake-up", 50, [](unsigned) { return 15 * kUs; }, 30, kAll - kMeasures,
         kAll + 1, 30 * kUs, 30 * kUs, 30},
        // A manager that polls once a second: no spin between its polls,
        // not even a probe.
        {"polling manager", 50, [](unsigned) { return 1000000 * kUs; }, 30, 0, 0, 0, 50 * kUs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spinrule::State s = spinrule::make(c.budget_us);
        const Outcome o = play(s, 2000, c.gap, c.wake_us * kUs, 160, c.block_cpu_us * kUs);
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
        s, 2000, [](unsigned i) { return i % 10 == 9 ? kAway : 5 * kUs; }, 30 * kUs, 1000);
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
    EXPECT_GE(o.spins, 100u - 100u / spinrule::kProbeEvery - 1);
}

// A peer slower than our wake-up is cheap: hits that take most of what a
// block costs this process pay for no misses.
TEST(SpinRule, HitsNearTheWakeUpsCostDoNotPayForMisses) {
    spinrule::State s = spinrule::make(50);
    const Outcome o = play(
        s, 2000, [](unsigned i) { return i % 2 ? kAway : 18 * kUs; }, 30 * kUs, 160, 20 * kUs);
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

// Reading the CPU a block took is a system call: every blocked wait until
// the first measure, then one in kMeasureEvery; none with the spin off.
TEST(SpinRule, MeasuresOneBlockInSoMany) {
    spinrule::State off = spinrule::make(0);
    EXPECT_FALSE(spinrule::measure_now(off, 0));
    spinrule::State s = spinrule::make(50);
    EXPECT_TRUE(spinrule::measure_now(s, 7));  // nothing measured yet
    spinrule::record(s, 300 * kUs, false, 0);  // a block not measured teaches nothing
    EXPECT_TRUE(spinrule::measure_now(s, 7));
    spinrule::record(s, 300 * kUs, false, 9 * kUs);
    unsigned measured = 0;
    for (uint32_t seq = 1; seq <= 1600; ++seq) measured += spinrule::measure_now(s, seq);
    EXPECT_EQ(measured, 1600 / spinrule::kMeasureEvery);
}

// Both sides of a walk's exchanges, each with its own rule: the service
// waits for the next request after its reply, the client for the reply.
// A side that blocks costs block_cpu of CPU and wakes wake_ns after the
// peer's frame came; the peer's frame comes after the peer's work (work_*),
// or after the peer's own wake-up too when the peer blocked.
struct Pair {
    uint64_t wake_ns, block_cpu_ns, work_client_ns, work_service_ns;
};

struct PairOutcome {
    unsigned both_spun = 0;    // exchanges of the tail where both sides caught the peer
    uint64_t cpu_ns = 0;       // CPU over the tail, both sides: work, spins and blocks
    uint64_t blocking_ns = 0;  // the same had both always blocked
};

PairOutcome play_pair(const Pair &p, unsigned exchanges, unsigned tail) {
    spinrule::State client = spinrule::make(50);
    spinrule::State service = spinrule::make(50);
    PairOutcome o;
    bool client_caught = false;  // the client caught the last reply spinning (is awake)
    for (uint32_t seq = 1; seq <= exchanges; ++seq) {
        const bool counted = seq > exchanges - tail;
        // The service waits for request seq.
        const bool s_spin = spinrule::spin_now(service, seq);
        const uint32_t s_win = spinrule::window_ns(service);
        const uint64_t s_gap = p.work_client_ns + (client_caught ? 0 : p.wake_ns);
        const bool s_caught = s_spin && s_gap <= s_win;
        if (s_caught)
            spinrule::record(service, s_gap, true);
        else
            spinrule::record(service, s_gap + p.wake_ns, s_spin,
                             spinrule::measure_now(service, seq) ? p.block_cpu_ns : 0);
        // The client waits for reply seq.
        const bool c_spin = spinrule::spin_now(client, seq);
        const uint32_t c_win = spinrule::window_ns(client);
        const uint64_t c_gap = p.work_service_ns + (s_caught ? 0 : p.wake_ns);
        client_caught = c_spin && c_gap <= c_win;
        if (client_caught)
            spinrule::record(client, c_gap, true);
        else
            spinrule::record(client, c_gap + p.wake_ns, c_spin,
                             spinrule::measure_now(client, seq) ? p.block_cpu_ns : 0);
        if (counted) {
            o.both_spun += s_caught && client_caught;
            o.cpu_ns += s_caught ? s_gap : (s_spin ? s_win : 0) + p.block_cpu_ns;
            o.cpu_ns += client_caught ? c_gap : (c_spin ? c_win : 0) + p.block_cpu_ns;
            const uint64_t work = p.work_client_ns + p.work_service_ns;
            o.cpu_ns += work;
            o.blocking_ns += work + 2 * p.block_cpu_ns;
        }
    }
    return o;
}

// Why the rule used to switch itself off: once both sides block, each one's
// gap holds the other's wake-up (40 us here), and a probe that spins only a
// few times the gap of the days they both spun never catches a sleeping
// peer; and any one miss (a block to measure, a packet's first exchange)
// makes the other side's, and so on, until both give up. Whether a run
// ends up there depends on a few gaps, hence walks of two speeds. Wide
// waits, as long as a blocked gap, after a miss and for a probe, bring
// both back where spinning pays.
TEST(SpinRule, TwoSidesThatBothBlockFindEachOtherWhereSpinningPays) {
    const PairOutcome o = play_pair({40 * kUs, 20 * kUs, 5 * kUs, 3 * kUs}, 4000, 640);
    EXPECT_GE(o.both_spun, 640u * 9 / 10);
    EXPECT_LT(o.cpu_ns, o.blocking_ns / 2);
}

// And where it does not pay (the work of each side, 15 and 22 us, is more
// than the 9 us of CPU a block costs, as measured on this machine), the
// probes cost little against blocking: CPU per exchange within 1.10 x.
TEST(SpinRule, WhereSpinningCostsMoreThanBlockingItStaysBlocking) {
    const PairOutcome o = play_pair({40 * kUs, 9 * kUs, 22 * kUs, 15 * kUs}, 4000, 640);
    EXPECT_LE(o.both_spun, 640u / spinrule::kProbeEvery);
    EXPECT_LE(o.cpu_ns, o.blocking_ns * 110 / 100);
}

// One wait of a recorded trace (the decision log's line, spin_log.h).
struct Wait {
    uint32_t seq;
    uint64_t gap;  // kNone: none came
    uint32_t cpu;  // the CPU the block took; 0 when the recorded wait caught the peer
};

// The waits of one side (client or service) of a recorded trace.
std::vector<Wait> read_trace(const std::string &file, const std::string &side) {
    std::ifstream in(std::string(SPIN_TRACE_DIR) + "/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<Wait> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        char who[16], how[16];
        unsigned seq, window, cpu;
        long long gap;
        if (sscanf(line.c_str(), "spin %15s seq %u %15s window %u gap %lld cpu %u", who, &seq, how,
                   &window, &gap, &cpu) != 6) {
            ADD_FAILURE() << file << ": not a wait: " << line;
            continue;
        }
        if (side == who) out.push_back({seq, gap < 0 ? spinrule::kNone : uint64_t(gap), cpu});
    }
    return out;
}

struct Replay {
    uint64_t cpu_ns = 0;       // of the waits as the rule decides them
    uint64_t blocking_ns = 0;  // of the same waits, all blocked
    unsigned spins = 0, hits = 0;
    unsigned spins_after_idle = 0;  // waits that spun after a gap past kIdleGapNs
};

// Replays a recorded side through the rule: the peer's frame comes when it
// came (a blocked wait's gap holds our own wake-up as well, so a spin may
// look later than it would be), a block costs what the recorded one took
// (the last one measured when the recorded wait spun and caught). The
// first kHistory waits only teach the rule: a process's start (a first
// spin of up to the budget) is not what a walk costs.
Replay replay(const std::vector<Wait> &trace) {
    spinrule::State s = spinrule::make(50);
    Replay r;
    uint32_t cpu = 0;
    bool after_idle = false;
    for (size_t i = 0; i < trace.size(); ++i) {
        const Wait &w = trace[i];
        if (i == spinrule::kHistory) r = Replay();
        if (w.cpu) cpu = w.cpu;
        const bool spun = spinrule::spin_now(s, w.seq);
        const uint32_t win = spinrule::window_ns(s);
        const bool caught = spun && w.gap <= win;
        r.spins += spun;
        r.hits += caught;
        r.spins_after_idle += spun && after_idle;
        if (caught) {
            spinrule::record(s, w.gap, true);
            r.cpu_ns += w.gap;
        } else {
            spinrule::record(s, w.gap, spun, cpu);
            r.cpu_ns += (spun ? win : 0) + cpu;
        }
        r.blocking_ns += cpu;
        after_idle = w.gap > spinrule::kIdleGapNs;
    }
    return r;
}

// Gap traces of real walks, both sides, on this machine without the bench's
// load and with it: the spin never costs more than 1.10 x the CPU the waits
// take blocked, it never spins right after the peer was idle, and with the
// blocks measured at about 9 us of CPU against peers that take 15 to
// 60 us even when both spin, it mostly blocks (probes and the first waits).
TEST(SpinRule, RecordedTracesOfWalks) {
    for (const char *file : {"spin_trace_quiet.txt", "spin_trace_loaded.txt"}) {
        for (const char *side : {"client", "service"}) {
            SCOPED_TRACE(std::string(file) + " " + side);
            const std::vector<Wait> trace = read_trace(file, side);
            ASSERT_EQ(trace.size(), 200u);
            const Replay r = replay(trace);
            EXPECT_LE(r.cpu_ns, r.blocking_ns * 110 / 100);
            EXPECT_EQ(r.spins_after_idle, 0u);
            EXPECT_LE(r.spins, 200u / 10);
        }
    }
}

// A recorded manager that polls (a get every 10 ms: each pause is past the
// idle gap, as one a second is): the service never spins in the pause
// between two gets, not even on the exchanges where it would probe; the
// agent, whose wait for a reply follows a wake-up of the service, spins
// only on its probes, and the waits cost what they cost blocked.
TEST(SpinRule, RecordedTraceOfPolling) {
    const std::vector<Wait> service = read_trace("spin_trace_polling.txt", "service");
    ASSERT_EQ(service.size(), 300u);
    unsigned probes = 0;
    for (size_t i = spinrule::kHistory; i < service.size(); ++i)
        probes += service[i].seq % spinrule::kProbeEvery == 0;
    ASSERT_GE(probes, 1u);  // the trace holds exchanges where a probe would fall
    const Replay s = replay(service);
    EXPECT_EQ(s.spins, 0u);
    EXPECT_EQ(s.spins_after_idle, 0u);
    EXPECT_LE(s.cpu_ns, s.blocking_ns);

    const std::vector<Wait> client = read_trace("spin_trace_polling.txt", "client");
    ASSERT_EQ(client.size(), 300u);
    const Replay c = replay(client);
    EXPECT_LE(c.spins, 300u / spinrule::kProbeEvery + 1);
    EXPECT_LE(c.cpu_ns, c.blocking_ns * 110 / 100);
}

}  // namespace
