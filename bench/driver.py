#!/usr/bin/python3
"""Drives the benchmarks: starts the service, the host agent with the module,
the host agent with the floor module and a stock snmpd with the pass_persist
peer, all on loopback, measures, and prints one table against the targets.
Called by bench/run after the release build; see docs/performance.md
section for what each figure means.
"""
import argparse
import atexit
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")

# The daemons start and stop through the tests' harness.
sys.path.insert(0, os.path.join(TOP, "tests", "support"))
import bvdaemons  # noqa: E402
import bvwire  # noqa: E402
sys.path.insert(0, HERE)
import load  # noqa: E402

TABLE_OID = "." + bvwire.oid("oeExtConfigRegTable")
EMPTY_OID = "." + bvwire.ROOT + ".7"      # nothing is registered here
KICKSTART_COL = "." + bvwire.CONF + ".%d" % bvwire.KICKSTART
COLUMNS = len(bvwire.CONF_COLUMNS)         # varbinds per row of a walk

# Targets of the benchmark, as ratios measured in one run.
WALK_OVER_LIMIT = 1.3       # walk per varbind <= 1.3 x (floor + bare round trip)
PEER_SPEEDUP = 3.5          # >= 3.5 x faster than the pass_persist peer
LINEAR_10K_OVER_1K = 11.0   # 10,000 rows cost <= 11 x 1,000 rows
SET_OVER_COMMIT = 2.0       # durable set <= 2 x smallest durable SQLite commit
INSTR_PER_GET = 2000        # module instructions per get outside the exchange
RSS_GROWTH_KIB = 1024       # resident growth over one million requests
# Targets of the spin-then-block round.
PEER_SPEEDUP_BULK = 2.0     # snmpbulkwalk >= 2 x faster than the pass_persist peer
PEER_SPEEDUP_WALK = 1.3     # snmpwalk >= 1.3 x faster than the pass_persist peer
WALK_OVER_SPIN_RTT = 1.5    # bulk walk per varbind <= floor + 1.5 x the machine's spinning round trip
LINEAR_100K_OVER_1K = 110.0 # 100,000 rows cost <= 110 x 1,000 rows
SPIN_US = 50                # bench_pingpong's spin, the machine's own spinning round trip
# Targets of the spin-by-default round: the default against both sides blocking.
TIME_OVER_BLOCK = 1.05      # every row's time <= 1.05 x blocking's
CPU_OVER_BLOCK = 1.10       # and its CPU per varbind (or per get) <= 1.10 x
PEER_SPEEDUP_MIN = 3.0      # 1,000-row bulk walk >= 3 x faster than pass_persist in every run
SPREAD_MAX = 1.3            # max / min of the 1,000-row bulk walk over SPREAD_RUNS runs
SPREAD_RUNS = 10
P99_OVER_IDLE = 3.0         # snmpget p99 during a 100,000-row bulk walk <= 3 x idle
POLL_COUNT, POLL_MS = 60, 1000   # the polling monitor: one get a second for a minute
POLL_ROUNDS = 2             # rounds of it, the order of default and blocking swapped
BIG_N = 50000               # from this size on: the module's two setups, snmpbulkwalk only
IMPORT_CHUNK = 10000        # the service takes at most this many rows per import

def idle_cpus(count, window=0.5):
    """The count CPUs that were idlest over a short window (the machine is
    shared: a pinned server must not land on a CPU someone else keeps busy)."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"^cpu(\d+)\s+(.*)$", line)
                if m:
                    v = [int(x) for x in m.group(2).split()]
                    out[int(m.group(1))] = v[3] + (v[4] if len(v) > 4 else 0)
        return out
    a = sample()
    time.sleep(window)
    b = sample()
    allowed = os.sched_getaffinity(0)
    ranked = sorted((c for c in b if c in a and c in allowed), key=lambda c: a[c] - b[c])
    return ranked[:count] if len(ranked) >= count else (ranked * count)[:count]


def private_snmp_env(base, directory):
    """base with Net-SNMP's configuration search path and persistent state in
    directory and no MIBs loaded: nothing reads or writes /etc/snmp,
    /var/lib/snmp or ~/.snmp."""
    return bvdaemons.private_snmp_env(base, directory, mibs=False)


_SNMP_TOOLS_DIR = tempfile.mkdtemp(prefix="bootvar-bench-snmp-")
atexit.register(shutil.rmtree, _SNMP_TOOLS_DIR, True)
SNMP_ENV = private_snmp_env(os.environ, _SNMP_TOOLS_DIR)


def log(msg):
    print("bench: " + msg, flush=True)


free_port = bvdaemons.free_port


def Daemon(name, argv, env, logdir):
    """A process of the benchmark, its output in logdir/NAME.log."""
    return bvdaemons.Daemon(name, argv, env, os.path.join(logdir, name + ".log"), truncate=True)


def child_pids(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def schedstat(pid):
    """CPU time (ns) and context switches (voluntary + not) of a process so far."""
    with open("/proc/%d/schedstat" % pid) as f:
        cpu = int(f.read().split()[0])
    ctx = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                ctx += int(line.split()[1])
    return cpu, ctx


def rss_kib(pid):
    v = bvdaemons.status_field(pid, "VmRSS")
    return -1 if v is None else v


def snmp_cmd(tool, port, community, oid):
    return [tool, "-v2c", "-c", community, "-On", "-r0", "-t", "10",
            "udp:127.0.0.1:%d" % port, oid]


def run_walk(tool, port, community, oid):
    t0 = time.perf_counter()
    p = subprocess.run(snmp_cmd(tool, port, community, oid), env=SNMP_ENV,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
    dt = time.perf_counter() - t0
    lines = [l for l in p.stdout.splitlines() if l.startswith(TABLE_OID + ".")]
    return dt, lines, p


def wait_ready(port, community, what, daemon, timeout=20.0):
    def answers():
        p = subprocess.run(snmp_cmd("snmpgetnext", port, community, TABLE_OID), env=SNMP_ENV,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return p.stdout.startswith(TABLE_OID + ".")
    try:
        daemon.wait_until(answers, "answer on udp:127.0.0.1:%d" % port, timeout, step=0.2)
    except bvdaemons.DaemonError as e:
        raise RuntimeError("%s: %s" % (what, str(e).splitlines()[0])) from None


def wait_socket(path, daemon, timeout=20.0):
    try:
        daemon.wait_until(lambda: os.path.exists(path), "socket " + path, timeout)
    except bvdaemons.DaemonError as e:
        raise RuntimeError(str(e).splitlines()[0]) from None


def make_rows(n, path):
    with open(path, "w") as f:
        for i in range(1, n + 1):
            f.write("%d\tbootflash:/sys-image-%d.bin\tbootflash:/ks-image-%d.bin\n" % (i, i, i))


def find_indexes(obj, out):
    if isinstance(obj, dict):
        if "index" in obj and isinstance(obj["index"], int):
            out.append(obj["index"])
        for v in obj.values():
            find_indexes(v, out)
    elif isinstance(obj, list):
        for v in obj:
            find_indexes(v, out)


class Setup:
    """One table size: the service with N rows and the SNMP servers (the agent with the
    module, and a second service and agent with the spin off on both sides, the floor
    and the pass_persist peer). From BIG_N rows on only the module's two."""

    def __init__(self, args, n, work):
        self.args = args
        self.n = n
        self.big = n >= BIG_N
        self.tools = ("snmpbulkwalk",) if self.big else ("snmpbulkwalk", "snmpwalk")
        self.dir = os.path.join(work, "n%d" % n)
        os.makedirs(self.dir)
        self.logdir = os.path.join(RESULTS, "logs")
        self.state = os.path.join(self.dir, "state")
        self.sock = os.path.join(self.state, "bootvard.sock")
        self.state_block = os.path.join(self.dir, "state-block")
        self.sock_block = os.path.join(self.state_block, "bootvard.sock")
        self.rows = os.path.join(self.dir, "rows.tsv")
        self.daemons = []
        # The floor module reads its rows from the file the service was loaded from.
        self.env = dict(private_snmp_env(os.environ, self.dir), BOOTVAR_STATE_DIR=self.state,
                        BOOTVAR_SOCKET=self.sock, BENCH_FLOOR_ROWS_FILE=self.rows)
        for k in ("BOOTVAR_TRACE_HISTORY_LEVEL", "BOOTVAR_TRACE_DEBUG_LEVEL", "BOOTVAR_TEST_DELAY_MS",
                  "BOOTVAR_SPIN_US", "BOOTVAR_WRAP_CACHE"):
            self.env.pop(k, None)
        # Both sides blocking (BOOTVAR_SPIN_US=0; the default spins): the
        # second service and whoever asks it.
        self.env_block = dict(self.env, BOOTVAR_STATE_DIR=self.state_block,
                              BOOTVAR_SOCKET=self.sock_block, BOOTVAR_SPIN_US="0")
        self.bin = os.path.join(args.build, "bin")
        self.lib = os.path.join(args.build, "lib")

    def ctl(self, *words, stdin=None, sock=None):
        return subprocess.run([os.path.join(self.bin, "bootvarctl"), "--socket", sock or self.sock] + list(words),
                              env=self.env, stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=1800)

    def start_service(self, name, state, sock, env):
        d = Daemon(name, [os.path.join(self.bin, "bootvard"), "--state-dir", state, "--socket", sock],
                   env, self.logdir)
        self.daemons.append(d)
        wait_socket(sock, d)
        # Start from an empty table: the store's first-start rows go first.
        p = self.ctl("--json", "list", sock=sock)
        if p.returncode != 0:
            raise RuntimeError("bootvarctl list failed: " + p.stderr.strip())
        idx = []
        find_indexes(json.loads(p.stdout) if p.stdout.strip() else [], idx)
        for i in sorted(set(idx)):
            self.ctl("remove", str(i), sock=sock)
        # In pieces: the service takes at most IMPORT_CHUNK rows per import.
        with open(self.rows) as f:
            lines = f.readlines()
        for at in range(0, len(lines), IMPORT_CHUNK):
            piece = os.path.join(self.dir, "rows-piece.tsv")
            with open(piece, "w") as f:
                f.writelines(lines[at:at + IMPORT_CHUNK])
            with open(piece) as f:
                p = self.ctl("import", stdin=f, sock=sock)
            if p.returncode != 0:
                raise RuntimeError("bootvarctl import failed: " + (p.stderr or p.stdout).strip())
        return d

    def start_agent(self, name, conf, module, port, env, persist):
        """bootvar-agent with one module on udp:127.0.0.1:port, its Net-SNMP
        state in persist/ of this size's directory; not waited for."""
        d = Daemon(name, [os.path.join(self.bin, "bootvar-agent"), "-f", "-C", "-c", conf,
                          "-m", module, "udp:127.0.0.1:%d" % port],
                   dict(env, SNMP_PERSISTENT_DIR=os.path.join(self.dir, persist)), self.logdir)
        self.daemons.append(d)
        return d

    def start(self):
        make_rows(self.n, self.rows)
        self.service = self.start_service("bootvard-n%d" % self.n, self.state, self.sock, self.env)
        self.service_block = self.start_service("bootvard-block-n%d" % self.n, self.state_block,
                                                  self.sock_block, self.env_block)

        conf = os.path.join(self.dir, "agent.conf")
        with open(conf, "w") as f:
            f.write("rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n")
        self.port_module = free_port()
        self.agent = self.start_agent("agent-module-n%d" % self.n, conf, self.args.module,
                                      self.port_module, self.env, "persist-a")

        # The same agent with the message-service client's spin off,
        # asking the service whose spin is off.
        self.port_block = free_port()
        self.agent_block = self.start_agent("agent-module-block-n%d" % self.n, conf,
                                              self.args.module, self.port_block, self.env_block,
                                              "persist-n")
        # CPU of both processes behind each of the module's servers.
        self.procs = {"module": (self.agent.proc.pid, self.service.proc.pid),
                      "module-block": (self.agent_block.proc.pid, self.service_block.proc.pid)}
        if self.big:
            wait_ready(self.port_module, "public", "bootvar-agent with the module", self.agent)
            wait_ready(self.port_block, "public", "bootvar-agent with the module, blocking", self.agent_block)
            self.floor = self.peer = None
            self.servers = [("module", self.port_module), ("module-block", self.port_block)]
            return

        self.port_floor = free_port()
        floor = self.start_agent("agent-floor-n%d" % self.n, conf,
                                 os.path.join(self.lib, "libbenchfloor.so"), self.port_floor,
                                 self.env, "persist-f")

        self.port_peer = free_port()
        pconf = os.path.join(self.dir, "snmpd.conf")
        with open(pconf, "w") as f:
            f.write("rocommunity public 127.0.0.1\n")
            f.write("pass_persist %s /usr/bin/python3 %s %s\n"
                    % (TABLE_OID, os.path.join(HERE, "passpersist.py"), self.rows))
        name = "snmpd-passpersist-n%d" % self.n
        peer = bvdaemons.start_snmpd(pconf, ["udp:127.0.0.1:%d" % self.port_peer], self.dir,
                                     args=("-p", os.path.join(self.dir, "snmpd.pid")),
                                     env=dict(self.env, SNMP_PERSISTENT_DIR=os.path.join(self.dir, "persist-s")),
                                     log=os.path.join(self.logdir, name + ".log"), name=name, truncate=True)
        self.daemons.append(peer)

        wait_ready(self.port_module, "public", "bootvar-agent with the module", self.agent)
        wait_ready(self.port_block, "public", "bootvar-agent with the module, blocking", self.agent_block)
        wait_ready(self.port_floor, "public", "bootvar-agent with the floor module", floor)
        wait_ready(self.port_peer, "public", "snmpd with the pass_persist peer", peer)
        self.floor, self.peer = floor, peer
        self.servers = [("module", self.port_module), ("module-block", self.port_block),
                        ("floor", self.port_floor), ("passpersist", self.port_peer)]

    def pair(self, cpus):
        """The agents of both module setups on cpus[0], their services on
        cpus[1]: the default and blocking then run on the same two CPUs (left
        to the scheduler, each pair kept its own placement for minutes, and
        that moved one pair against the other by a tenth, either way). Done
        after the first exchange, so the rule's check of the affinity at
        start (one CPU: no spin) saw every CPU, as an unpinned process does."""
        self.home = {self.agent.proc.pid: {cpus[0]}, self.agent_block.proc.pid: {cpus[0]},
                     self.service.proc.pid: {cpus[1]}, self.service_block.proc.pid: {cpus[1]}}
        for pid, cpu in self.home.items():
            os.sched_setaffinity(pid, cpu)

    def pin(self, on):
        """Each server and the process it asks on one CPU of its own (on), or
        back where they were. A request then wakes its peer on the same CPU."""
        every = os.sched_getaffinity(0)
        cpus = idle_cpus(3) if on else [None] * 3
        self.service_cpu = cpus[0]
        groups = [([self.agent.proc.pid, self.agent_block.proc.pid, self.service.proc.pid,
                    self.service_block.proc.pid], cpus[0]),
                  ([self.peer.proc.pid] + child_pids(self.peer.proc.pid), cpus[1]),
                  ([self.floor.proc.pid], cpus[2])]
        home = getattr(self, "home", {})
        for pids, cpu in groups:
            for pid in pids:
                os.sched_setaffinity(pid, {cpu} if on else home.get(pid, every))
        return cpus

    def stop(self):
        for d in reversed(self.daemons):
            d.stop()


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def walk_runs(n, runs):
    """Runs of a walk of n rows. The rows that decide get more: a short
    walk is over in milliseconds, so one preemption moves it by a half
    (more runs show how often), and the largest walk drifts with the
    machine by a fifth over minutes (runs taken in turns, ABBA, cancel that)."""
    if n >= BIG_N:
        return runs + 4
    if n <= 100:
        return 5 * runs
    if n <= 1000:
        return 3 * runs
    return runs


def measure_walks(setups, runs, notes):
    """Walk times per size, server and tool: medians of runs interleaved
    across every size and server, so that a change in the machine's load
    falls on all of them alike (the ratios between sizes included); every
    other run takes the servers in the reverse order, so that a drift over
    the runs does not favour the one that goes first."""
    res = {s.n: {} for s in setups}
    ref = {}
    for tool in ("snmpbulkwalk", "snmpwalk"):
        # One walk each first: it starts the pass_persist script, fills caches,
        # and gives the contents to compare.
        for s in setups:
            if tool not in s.tools:
                continue
            for name, port in s.servers:
                dt, lines, p = run_walk(tool, port, "public", TABLE_OID)
                if len(lines) != COLUMNS * s.n:
                    notes.append("N=%d %s %s: %d varbinds, expected %d (%s)"
                                 % (s.n, tool, name, len(lines), COLUMNS * s.n,
                                    p.stderr.strip()[:200]))
                ref[(s.n, tool, name)] = lines
        mine = [s for s in setups if tool in s.tools]
        times = {(s.n, name): [] for s in mine for name, _ in s.servers}
        empty = {k: [] for k in times}
        cpu = {k: [] for k in times}   # (agent + service CPU ns, context switches) per walk
        for i in range(max(walk_runs(s.n, runs) for s in mine)):
            for s in mine:
                if i >= walk_runs(s.n, runs):
                    continue
                for name, port in (s.servers if i % 2 == 0 else s.servers[::-1]):
                    dt, _, _ = run_walk(tool, port, "public", EMPTY_OID)
                    empty[(s.n, name)].append(dt)
                    pids = s.procs.get(name)
                    before = [schedstat(p) for p in pids] if pids else None
                    dt, _, _ = run_walk(tool, port, "public", TABLE_OID)
                    times[(s.n, name)].append(dt)
                    if pids:
                        after = [schedstat(p) for p in pids]
                        cpu[(s.n, name)].append((sum(a[0] - b[0] for a, b in zip(after, before)),
                                                 sum(a[1] - b[1] for a, b in zip(after, before))))
        for s in mine:
            for name, _ in s.servers:
                k = (s.n, name)
                nv = len(ref[(s.n, tool, name)])
                r = {"walk_s": median(times[k]), "empty_s": median(empty[k]), "varbinds": nv, "runs": times[k]}
                if cpu[k] and nv:
                    r["cpu_runs"] = [c / 1e3 / nv for c, _ in cpu[k]]
                    r["cpu_us_per_vb"] = median(r["cpu_runs"])
                    r["ctx_per_vb"] = median([x / nv for _, x in cpu[k]])
                res[s.n][(tool, name)] = r
    for s in setups:
        for tool in s.tools:
            mine = ref[(s.n, tool, "module")]
            for other, _ in s.servers[1:]:
                theirs = ref[(s.n, tool, other)]
                if theirs != mine:
                    diff = next((i for i, (x, y) in enumerate(zip(theirs, mine)) if x != y), min(len(theirs), len(mine)))
                    notes.append("N=%d %s: the %s walk differs from the module's (first difference at line %s)"
                                 % (s.n, tool, other, diff))
    return res


def per_varbind_us(r):
    """Walk time less the tool's own start (a walk of an empty subtree), per varbind."""
    if not r["varbinds"]:
        return float("nan")
    return (r["walk_s"] - r["empty_s"]) / r["varbinds"] * 1e6


def parse_kv(text):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([-0-9.]+)", text)}


def run_tool(argv, env=None, timeout=900, cpu=None):
    pre = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout, preexec_fn=pre)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (os.path.basename(argv[0]), p.returncode,
                                                   (p.stderr or p.stdout).strip()[:300]))
    return parse_kv(p.stdout), p.stdout.strip()


def measure_rtt(setup, rounds, cpu=None):
    """The bare exchange, and beside it the machine's own process round trip.
    With cpu, both run on that CPU (the service is pinned there too)."""
    meds, pings, raw = [], [], []
    spin_pings, spun = [], []
    for _ in range(rounds):
        kv, out = run_tool([os.path.join(setup.bin, "bench_pingpong"), "20000"], cpu=cpu)
        pings.append(kv["median_us"])
        raw.append("pingpong: " + out)
        kv, out = run_tool([os.path.join(setup.bin, "bench_pingpong"), "20000", str(SPIN_US)], cpu=cpu)
        spin_pings.append(kv["median_us"])
        raw.append("pingpong, %d us spin: " % SPIN_US + out)
        kv, out = run_tool([os.path.join(setup.bin, "bench_msg_rtt"), "get", "20000", str(setup.n)],
                           env=setup.env, cpu=cpu)
        meds.append(kv["median_us"])
        raw.append("msg_transact GET_REQ: " + out)
        kv, out = run_tool([os.path.join(setup.bin, "bench_msg_rtt"), "get", "20000", str(setup.n)],
                           env=setup.env_block, cpu=cpu)
        spun.append(kv["median_us"])
        raw.append("msg_transact GET_REQ, both sides blocking: " + out)
    return median(meds), raw, median(pings), median(spin_pings), median(spun)


def measure_sets(setup, rounds, count):
    """Durable sets through SNMP, the service's own update, the SQLite floor."""
    sets, updates, commits, raw, spun = [], [], [], [], []
    rows = str(min(setup.n, 200))
    for _ in range(rounds):
        kv, out = run_tool([os.path.join(setup.bin, "bench_sqlite_commit"), setup.state, "300"])
        commits.append(kv["median_us"])
        raw.append("sqlite commit: " + out)
        kv, out = run_tool([os.path.join(setup.bin, "bench_msg_rtt"), "set", str(count), rows],
                           env=setup.env)
        updates.append(kv["median_us"])
        raw.append("msg_transact SET_REQ: " + out)
        kv, out = run_tool([os.path.join(setup.bin, "bench_snmp"), "set", "udp:127.0.0.1:%d" % setup.port_module,
                            "private", KICKSTART_COL, rows, str(count)], env=SNMP_ENV)
        sets.append(kv["median_us"])
        raw.append("snmpset: " + out)
        kv, out = run_tool([os.path.join(setup.bin, "bench_snmp"), "set", "udp:127.0.0.1:%d" % setup.port_block,
                            "private", KICKSTART_COL, rows, str(count)], env=SNMP_ENV)
        spun.append(kv["median_us"])
        raw.append("snmpset, both sides blocking: " + out)
    return median(sets), median(commits), raw, median(updates), median(spun)


def cpu_of(pids):
    return sum(schedstat(p)[0] for p in pids)


def measure_polling(setup):
    """The polling monitor: one get a second for a minute against each of
    the module's agents (both at once, half a second apart), POLL_ROUNDS
    times, the one that goes first swapped each round. CPU of agent and
    service per get, and the gets' latency over all rounds."""
    oid = KICKSTART_COL + ".1"
    servers = [("module", setup.port_module), ("module-block", setup.port_block)]
    samples = {name: [] for name, _ in servers}
    cpu_ns = {name: 0 for name, _ in servers}
    for r in range(POLL_ROUNDS):
        procs = []
        for name, port in (servers if r % 2 == 0 else servers[::-1]):
            before = cpu_of(setup.procs[name])
            procs.append((name, before, subprocess.Popen(
                [os.path.join(setup.bin, "bench_snmp"), "poll", "udp:127.0.0.1:%d" % port, "public", oid,
                 str(POLL_COUNT), str(POLL_MS)], env=SNMP_ENV, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)))
            time.sleep(POLL_MS / 2000.0)
        for name, before, p in procs:
            out, err = p.communicate(timeout=POLL_COUNT * POLL_MS / 1000.0 + 120)
            if p.returncode != 0:
                raise RuntimeError("bench_snmp poll failed: " + (err or out).strip()[:300])
            cpu_ns[name] += cpu_of(setup.procs[name]) - before
            line = next((l for l in out.splitlines() if l.startswith("samples_us")), "")
            samples[name] += [float(x) for x in line.split()[1:]]
    res = {}
    for name, xs in samples.items():
        if not xs:
            raise RuntimeError("bench_snmp poll printed no samples")
        res[name] = {"min_us": min(xs), "median_us": median(xs), "max_us": max(xs), "gets": len(xs),
                     "cpu_us_per_get": cpu_ns[name] / 1e3 / len(xs), "samples": xs}
    return res


def measure_spread(setup, runs):
    """The 1,000-row bulk walk, runs times, interleaved: the default, the
    pass_persist peer, blocking. Each run's walk time (s)."""
    out = {"module": [], "passpersist": [], "module-block": []}
    ports = {"module": setup.port_module, "passpersist": setup.port_peer, "module-block": setup.port_block}
    for _ in range(runs):
        for name in out:
            dt, lines, p = run_walk("snmpbulkwalk", ports[name], "public", TABLE_OID)
            if len(lines) != 4 * setup.n:
                raise RuntimeError("%s: %d varbinds" % (name, len(lines)))
            out[name].append(dt)
    return out


def measure_p99(setup, count=200, interval_ms=10):
    """A get by another manager while a bulk walk of every row runs, against
    the same agent idle: p99 latency of each, per module setup."""
    oid = KICKSTART_COL + ".1"
    res = {}
    for name, port in (("module", setup.port_module), ("module-block", setup.port_block)):
        poll = [os.path.join(setup.bin, "bench_snmp"), "poll", "udp:127.0.0.1:%d" % port, "public", oid,
                str(count), str(interval_ms)]
        idle, _ = run_tool(poll, env=SNMP_ENV)
        walk = subprocess.Popen(snmp_cmd("snmpbulkwalk", port, "public", TABLE_OID), env=SNMP_ENV,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # the walk is under way
        busy, _ = run_tool(poll, env=SNMP_ENV)
        during = walk.poll() is None
        walk.wait(timeout=900)
        res[name] = {"idle": idle, "busy": busy, "walk_outlasted": during}
    return res


def measure_memory(setup, requests, clients=8):
    pid = setup.agent.proc.pid
    oid = KICKSTART_COL + ".1"
    client = os.path.join(setup.bin, "bench_snmp")
    target = "udp:127.0.0.1:%d" % setup.port_module
    run_tool([client, "load", target, "public", oid, "20000"], env=SNMP_ENV)
    before = rss_kib(pid)
    series = [(0.0, before)]
    share = requests // clients
    t0 = time.time()
    procs = [subprocess.Popen([client, "load", target, "public", oid, str(share + (requests % clients if i == 0 else 0))],
                              env=SNMP_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(clients)]
    while any(p.poll() is None for p in procs):
        time.sleep(2.0)
        series.append((time.time() - t0, rss_kib(pid)))
    outs = [p.communicate() for p in procs]
    failed = [o[1].strip()[:200] for p, o in zip(procs, outs) if p.returncode != 0]
    after = rss_kib(pid)
    elapsed = time.time() - t0
    return before, after, series, elapsed, failed


def measure_module_cost(args, iters=1000):
    """Callgrind counts of the module in its cost host, minus the host's doubles."""
    host = os.path.join(args.build, "bin", "bench_module_cost")
    lib = os.path.join(args.build, "lib", "libbootvarsnmp.so")
    outdir = os.path.join(RESULTS, "callgrind")
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    out = os.path.join(outdir, "callgrind.out")
    env = dict(os.environ)
    for k in ("BOOTVAR_TRACE_HISTORY_LEVEL", "BOOTVAR_TRACE_DEBUG_LEVEL"):
        env.pop(k, None)
    env["BOOTVAR_STATE_DIR"] = os.path.join(outdir, "state")
    p = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                        "--callgrind-out-file=" + out, host, lib, str(iters)],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
    if p.returncode != 0:
        why = [l for l in (p.stderr + p.stdout).splitlines() if l.strip() and not l.startswith("==")]
        raise RuntimeError("bench_module_cost under callgrind failed: " + " / ".join(why)[-400:])
    info = parse_kv(p.stdout)
    dumps = {}
    for fn in sorted(os.listdir(outdir)):
        path = os.path.join(outdir, fn)
        if not fn.startswith("callgrind.out."):
            continue
        with open(path) as f:
            head = f.read(4096)
        m = re.search(r"^desc: Trigger: Client Request: (\S+)", head, re.M)
        if m:
            dumps[m.group(1)] = path
    result = {"iterations": iters, "info": info}
    for name, entry_fns in (("getnext", ["get_oeExtConfigRegTable"]),
                            ("get", ["get_oeExtConfigRegTable"]),
                            ("set", ["get_oeExtConfigRegTable", "set_oeExtKickstartImageList"])):
        path = dumps.get(name)
        if not path:
            raise RuntimeError("no callgrind dump for " + name)
        ann = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout
        with open(path + ".annotated.txt", "w") as f:
            f.write(ann)
        incl = {}
        total = None
        for line in ann.splitlines():
            m = re.match(r"^\s*([0-9,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$", line)
            if not m:
                continue
            cost = int(m.group(1).replace(",", ""))
            rest = m.group(2)
            if "PROGRAM TOTALS" in rest:
                total = cost
                continue
            fm = re.match(r"^(?:\S*:)?([A-Za-z_][\w]*)\b", rest.split(" [")[0].split(":")[-1])
            if fm:
                incl[fm.group(1)] = max(incl.get(fm.group(1), 0), cost)
        entry = sum(incl.get(fn, 0) for fn in entry_fns)
        exch = incl.get("msg_transact", 0)
        # The host's doubles of the agent's calls are the host's, not the module's.
        agent_calls = sum(incl.get(fn, 0) for fn in ("agent_session_id", "agent_user_name",
                                                     "agent_log_error"))
        result[name] = {"total": total, "entry_inclusive": entry, "msg_transact_inclusive": exch,
                        "agent_calls_inclusive": agent_calls,
                        "module_per_call": (entry - exch - agent_calls) / iters,
                        "total_per_call": (total or 0) / iters}
    # Where the module's own cost goes, by object, self cost (get).
    ann = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", dumps["get"]],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout
    with open(dumps["get"] + ".self.txt", "w") as f:
        f.write(ann)
    return result


def attempt(notes, what, fn, *a):
    """Runs one measurement; a failure becomes a note and leaves the rest."""
    try:
        return fn(*a)
    except Exception as e:
        notes.append("%s not measured: %s" % (what, e))
        log("%s failed: %s" % (what, e))
        return None


def machine_text():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    fs = subprocess.run(["findmnt", "-no", "FSTYPE,SOURCE", "-T", TOP], stdout=subprocess.PIPE,
                        text=True).stdout.strip()
    fs = " ".join(fs.split())
    return "%s, %d CPUs, %.0f GiB RAM, Linux %s, store on %s" % (cpu, os.cpu_count(), mem,
                                                                 platform.release(), fs or "?")


def fmt(x, digits=1):
    if x is None or x != x:
        return "n/a"
    return "%.*f" % (digits, x)


def write_plot(walks, sizes):
    dat = os.path.join(RESULTS, "walk.dat")
    with open(dat, "w") as f:
        f.write("# N  module_bulk_ms floor_bulk_ms passpersist_bulk_ms module_walk_ms floor_walk_ms passpersist_walk_ms\n")
        for n in sizes:
            w = walks[n]
            f.write("%d %s\n" % (n, " ".join(("%.3f" % (w[(t, s)]["walk_s"] * 1e3)) if (t, s) in w else "?"
                                              for t in ("snmpbulkwalk", "snmpwalk")
                                              for s in ("module", "floor", "passpersist"))))
    png = os.path.join(RESULTS, "walk.png")
    script = """
set terminal pngcairo size 900,600 font ",11" noenhanced
set datafile missing "?"
set output '%s'
set title 'Walk of the configuration table (%d columns x N rows) on loopback'
set xlabel 'rows N'
set ylabel 'walk time (ms, median)'
set logscale xy
set key top left
set grid
plot '%s' using 1:2 with linespoints lw 2 lc rgb '#c0392b' pt 7 title 'agent + module (snmpbulkwalk)', \\
     '' using 1:4 with linespoints lw 2 lc rgb '#2471a3' pt 5 title 'pass_persist peer (snmpbulkwalk)', \\
     '' using 1:3 with linespoints lw 2 lc rgb '#229954' pt 9 title 'floor (snmpbulkwalk)', \\
     '' using 1:5 with linespoints dt 2 lc rgb '#c0392b' pt 6 title 'agent + module (snmpwalk)', \\
     '' using 1:7 with linespoints dt 2 lc rgb '#2471a3' pt 4 title 'pass_persist peer (snmpwalk)', \\
     '' using 1:6 with linespoints dt 2 lc rgb '#229954' pt 8 title 'floor (snmpwalk)'
""" % (png, COLUMNS, dat)
    p = subprocess.run(["gnuplot"], input=script, text=True, stderr=subprocess.PIPE)
    return png if p.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build-bench"))
    ap.add_argument("--sizes", default="100,1000,10000,100000")
    ap.add_argument("--runs", type=int, default=5, help="walk runs per server and size")
    ap.add_argument("--requests", type=int, default=1000000, help="requests of the memory run")
    ap.add_argument("--sets", type=int, default=200, help="durable sets per round")
    ap.add_argument("--quick", action="store_true", help="sizes 100,1000,100000, 3 runs, 100,000 requests")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--loaded", action="store_true",
                    help="keep all CPUs this bench may use but two busy while it measures")
    ap.add_argument("--module", help="module to load in place of libbootvarsnmp.so (to try the driver)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.module = os.path.abspath(args.module or os.path.join(args.build, "lib", "libbootvarsnmp.so"))
    if args.quick:
        args.sizes, args.runs, args.requests = "100,1000,100000", 3, 100000
    sizes = sorted({int(x) for x in args.sizes.split(",") if x.strip()})
    ref_n = 1000 if 1000 in sizes else sizes[len(sizes) // 2]

    os.makedirs(os.path.join(RESULTS, "logs"), exist_ok=True)
    for fn in os.listdir(os.path.join(RESULTS, "logs")):
        os.remove(os.path.join(RESULTS, "logs", fn))
    for prog in ("bin/bootvard", "bin/bootvarctl", "bin/bootvar-agent", "lib/libbootvarsnmp.so",
                 "lib/libbenchfloor.so", "bin/bench_msg_rtt", "bin/bench_snmp",
                 "bin/bench_sqlite_commit", "bin/bench_module_cost", "bin/bench_pingpong"):
        if not os.path.exists(os.path.join(args.build, prog)):
            sys.exit("bench: %s is missing in %s (is every component built?)" % (prog, args.build))

    started = time.time()
    loadgen = load.Load(None if args.loaded else 0).start()
    atexit.register(loadgen.stop)
    loadavg = [os.getloadavg()[0]]
    machine = machine_text()
    log("machine: " + machine)
    notes = []
    walks = {}
    pinned = pinned_rtt = None
    rtt = sets = None
    mem = cost = None
    rtt_by_n = {}
    spread = polling = p99 = None
    scale = {}   # N -> (service RSS KiB, store bytes) after the walks
    work = tempfile.mkdtemp(prefix="bootvar-bench-", dir=os.path.join(TOP, "build-bench"))
    setups = []
    try:
        for n in sizes:
            log("N=%d: starting the service, the agent with the module, the floor and the peer" % n)
            s = Setup(args, n, work)
            setups.append(s)
            try:
                s.start()
            except Exception as e:  # a size that cannot start still leaves the others
                notes.append("N=%d not measured: %s" % (n, e))
                log("N=%d failed: %s" % (n, e))
                s.stop()
                setups.remove(s)
        pair_cpus = idle_cpus(2)
        for s in setups:
            s.pair(pair_cpus)
        notes.append("the module's agents (default and blocking) on CPU %d, their services on CPU %d"
                     % tuple(pair_cpus))
        log("the module's agents on CPU %d, their services on CPU %d" % tuple(pair_cpus))
        if setups:
            log("walks, each server and tool, interleaved: %s" % ", ".join(
                "%d runs at N=%d" % (walk_runs(x.n, args.runs), x.n) for x in setups))
            walks = measure_walks(setups, args.runs, notes)
            for n in sorted(walks):
                for tool in ("snmpbulkwalk", "snmpwalk"):
                    ms = lambda srv: fmt(walks[n].get((tool, srv), {}).get("walk_s", float("nan")) * 1e3)
                    log("N=%d %s: module %s ms, blocking %s ms, floor %s ms, pass_persist %s ms" % (
                        n, tool, ms("module"), ms("module-block"), ms("floor"), ms("passpersist")))
        for x in setups:
            size = sum(os.path.getsize(os.path.join(x.state, f)) for f in os.listdir(x.state)
                       if f.startswith("bootvar.db"))
            scale[x.n] = (rss_kib(x.service.proc.pid), size)
            log("N=%d: service RSS %d KiB, store %d KiB" % (x.n, scale[x.n][0], size // 1024))
        # The service's read at each size: a store that slowed with N would show here.
        for x in setups:
            got = attempt(notes, "round trip at N=%d" % x.n, run_tool,
                          [os.path.join(x.bin, "bench_msg_rtt"), "get", "20000", str(x.n)], x.env)
            if got:
                rtt_by_n[x.n] = got[0]["median_us"]
                log("N=%d: bare round trip %s us" % (x.n, fmt(rtt_by_n[x.n], 2)))
        big_s = next((x for x in setups if x.n >= BIG_N), None)
        if big_s:
            log("N=%d: snmpget p99 while a bulk walk runs, against idle" % big_s.n)
            p99 = attempt(notes, "p99 during a walk", measure_p99, big_s)
        loadavg.append(os.getloadavg()[0])
        s = next((x for x in setups if x.n == ref_n), None)
        if s:
            n = ref_n
            log("N=%d: %d bulk walks each of the default, pass_persist and blocking, interleaved" % (n, SPREAD_RUNS))
            spread = attempt(notes, "spread of the bulk walk", measure_spread, s, SPREAD_RUNS)
            log("polling: one get every %d ms, %d gets, default and blocking" % (POLL_MS, POLL_COUNT))
            polling = attempt(notes, "polling", measure_polling, s)
            log("N=%d: walks again, each server on one CPU with the process it asks" % n)
            try:
                cpus = s.pin(True)
                log("pinned to CPUs %s (agent+service, snmpd+script, floor)" % cpus)
                pinned = measure_walks([s], args.runs, notes)[n]
                pinned_rtt = measure_rtt(s, 3, cpu=s.service_cpu)
                log("pinned round trip median %s us" % fmt(pinned_rtt[0], 2))
            except Exception as e:
                notes.append("pinned walks not measured: %s" % e)
            finally:
                s.pin(False)
            log("N=%d: bare exchange (msg_transact GET_REQ loop)" % n)
            rtt = attempt(notes, "bare exchange", measure_rtt, s, 3)
            if rtt:
                log("round trip median %s us" % fmt(rtt[0], 2))
            log("N=%d: durable sets against the smallest SQLite commit" % n)
            sets = attempt(notes, "durable sets", measure_sets, s, 3, args.sets)
            if sets:
                log("set median %s us, commit median %s us" % (fmt(sets[0]), fmt(sets[1])))
            log("N=%d: resident size over %d requests (takes a while)" % (n, args.requests))
            mem = attempt(notes, "memory run", measure_memory, s, args.requests)
            if mem:
                log("RSS %d KiB -> %d KiB in %.0f s" % (mem[0], mem[1], mem[3]))
        else:
            notes.append("no setup of %d rows: exchange, sets and memory not measured" % ref_n)
        for x in setups:
            x.stop()
        setups = []
        log("module cost under callgrind")
        cost = attempt(notes, "module cost", measure_module_cost, args)
        loadavg.append(os.getloadavg()[0])
    finally:
        loadgen.stop()
        for x in setups:
            x.stop()
        shutil.rmtree(work, ignore_errors=True)

    # ---- the table -------------------------------------------------------
    nan = float("nan")

    def pv(n, tool, srv):
        r = walks.get(n, {}).get((tool, srv))
        return per_varbind_us(r) if r else nan

    def ratio(a, b):
        return a / b if b and a == a and b == b else nan

    mod, flo, peer = (pv(ref_n, "snmpbulkwalk", x) for x in ("module", "floor", "passpersist"))
    mod_w, flo_w, peer_w = (pv(ref_n, "snmpwalk", x) for x in ("module", "floor", "passpersist"))
    rt = rtt[0] if rtt else nan
    ping = rtt[2] if rtt else nan
    rows = []

    def row(name, value, target="", r=nan, ok=None, digits=2):
        met = "-" if ok is None else ("n/a" if r != r else ("yes" if ok else "NO"))
        rows.append((name, value, target, fmt(r, digits) if (target or r == r) else "", met))

    # The spin-by-default round: the default against both sides blocking,
    # each row's min / median / max over its runs.
    def mmm(xs, scale=1e3):
        return "%s/%s/%s" % (fmt(min(xs) * scale), fmt(median(xs) * scale), fmt(max(xs) * scale)) if xs else "n/a"

    for n in sorted(walks):
        for tool in ("snmpbulkwalk", "snmpwalk"):
            a, b = walks[n].get((tool, "module")), walks[n].get((tool, "module-block"))
            if not a or not b:
                continue
            r = ratio(a["walk_s"], b["walk_s"])
            row("walk time, default / blocking, %s, N=%s (ms, min/median/max of %d runs)"
                % (tool, format(n, ","), len(a["runs"])),
                "%s / %s" % (mmm(a["runs"]), mmm(b["runs"])), "<= %.2f" % TIME_OVER_BLOCK, r,
                r <= TIME_OVER_BLOCK)
            ca, cb = a.get("cpu_us_per_vb", nan), b.get("cpu_us_per_vb", nan)
            r = ratio(ca, cb)
            row("CPU per varbind, agent + service, default / blocking, %s, N=%s" % (tool, format(n, ",")),
                "%s / %s us" % (fmt(ca, 2), fmt(cb, 2)), "<= %.2f" % CPU_OVER_BLOCK, r, r <= CPU_OVER_BLOCK)
    if polling:
        a, b = polling["module"], polling["module-block"]
        r = ratio(a["cpu_us_per_get"], b["cpu_us_per_get"])
        row("polling, one snmpget every %d ms x %d, %d rounds: CPU per get, agent + service, default / blocking"
            % (POLL_MS, POLL_COUNT, POLL_ROUNDS), "%s / %s us" % (fmt(a["cpu_us_per_get"], 1), fmt(b["cpu_us_per_get"], 1)),
            "<= %.2f" % CPU_OVER_BLOCK, r, r <= CPU_OVER_BLOCK)
        r = ratio(a["median_us"], b["median_us"])
        row("polling: get latency, default / blocking (us, min/median/max of %d gets)" % a["gets"],
            "%s / %s" % ("/".join(fmt(a[k], 0) for k in ("min_us", "median_us", "max_us")),
                         "/".join(fmt(b[k], 0) for k in ("min_us", "median_us", "max_us"))),
            "<= %.2f" % TIME_OVER_BLOCK, r, r <= TIME_OVER_BLOCK)
    if spread:
        per_run = [p / m for p, m in zip(spread["passpersist"], spread["module"])]
        r = min(per_run)
        row("pass_persist / default, snmpbulkwalk N=1,000, every run (min/median/max of %d)" % SPREAD_RUNS,
            "%s/%s/%s" % (fmt(min(per_run), 2), fmt(median(per_run), 2), fmt(max(per_run), 2)),
            ">= %.1f" % PEER_SPEEDUP_MIN, r, r >= PEER_SPEEDUP_MIN)
        for name, label in (("module", "default"), ("module-block", "blocking"), ("passpersist", "pass_persist")):
            xs = spread[name]
            r = max(xs) / min(xs)
            row("spread max/min of %d bulk walks N=1,000, %s (ms, min/median/max)" % (SPREAD_RUNS, label), mmm(xs),
                "<= %.1f" % SPREAD_MAX if name == "module" else "", r,
                (r <= SPREAD_MAX) if name == "module" else None)
    if p99:
        for name, label in (("module", "default"), ("module-block", "blocking")):
            x = p99[name]
            r = ratio(x["busy"]["p99_us"], x["idle"]["p99_us"])
            row("snmpget p99 during a %s-row bulk walk / idle agent, %s" % (format(max(walks), ","), label),
                "%s / %s us" % (fmt(x["busy"]["p99_us"], 0), fmt(x["idle"]["p99_us"], 0)),
                "<= %.1f" % P99_OVER_IDLE, r, r <= P99_OVER_IDLE)
            if not x["walk_outlasted"]:
                notes.append("p99 %s: the walk ended before the gets did" % label)
    notes.append("load average (1 min) at the start, after the walks, at the end: %s%s" % (
        ", ".join("%.1f" % x for x in loadavg),
        "; the bench's own load: %d busy loops" % loadgen.count if args.loaded else "; no load of the bench's own"))

    row("walk per varbind, agent+module (snmpbulkwalk, N=%d)" % ref_n, fmt(mod, 2) + " us")
    for tool, m in (("snmpbulkwalk", mod), ("snmpwalk", mod_w)):
        sp = pv(ref_n, tool, "module-block")
        row("walk per varbind, agent+module, blocking (BOOTVAR_SPIN_US=0) / default, %s" % tool,
            "%s / %s us" % (fmt(sp, 2), fmt(m, 2)), "", ratio(sp, m))
    row("walk per varbind, floor (snmpbulkwalk)", fmt(flo, 2) + " us")
    row("walk per varbind, pass_persist peer (snmpbulkwalk)", fmt(peer, 2) + " us")
    row("bare round trip, msg_transact GET_REQ", fmt(rt, 2) + " us")
    row("machine's own Unix-socket round trip (same sizes, no store)", fmt(ping, 2) + " us")
    row("exchange as made inside the agent: walk less floor, per varbind (snmpbulkwalk)",
        fmt(mod - flo, 2) + " us", "", ratio(mod - flo, rt))
    for tool, m, f, p in (("snmpbulkwalk", mod, flo, peer), ("snmpwalk", mod_w, flo_w, peer_w)):
        r = ratio(m, f + rt)
        row("walk / (floor + round trip), %s" % tool, "%s / %s us" % (fmt(m, 2), fmt(f + rt, 2)),
            "<= %.1f" % WALK_OVER_LIMIT, r, r <= WALK_OVER_LIMIT)
    for tool, m, p in (("snmpbulkwalk", mod, peer), ("snmpwalk", mod_w, peer_w)):
        r = ratio(p, m)
        row("pass_persist / agent+module, %s" % tool, "%s / %s us" % (fmt(p, 2), fmt(m, 2)),
            ">= %.1f" % PEER_SPEEDUP, r, r >= PEER_SPEEDUP)
    if pinned:
        prt = pinned_rtt[0] if pinned_rtt else nan
        row("pinned: bare round trip / machine's own (one CPU)", "%s / %s us" % (
            fmt(prt, 2), fmt(pinned_rtt[2] if pinned_rtt else nan, 2)))
        for tool in ("snmpbulkwalk", "snmpwalk"):
            pm, pf, pp = (per_varbind_us(pinned[(tool, x)]) for x in ("module", "floor", "passpersist"))
            if tool == "snmpbulkwalk":
                row("pinned: exchange inside the agent, walk less floor, per varbind", fmt(pm - pf, 2) + " us",
                    "", ratio(pm - pf, prt))
            r = ratio(pm, pf + prt)
            row("pinned: walk / (floor + round trip), %s" % tool, "%s / %s us" % (fmt(pm, 2), fmt(pf + prt, 2)),
                "<= %.1f" % WALK_OVER_LIMIT, r, r <= WALK_OVER_LIMIT)
            r = ratio(pp, pm)
            row("pinned: pass_persist / agent+module, %s" % tool, "%s / %s us" % (fmt(pp, 2), fmt(pm, 2)),
                ">= %.1f" % PEER_SPEEDUP, r, r >= PEER_SPEEDUP)
    # The spin-then-block round: spin against blocking on both sides, CPU of
    # both processes, the targets of that round.
    spin_ping = rtt[3] if rtt else nan
    if rtt:
        row("bare round trip, blocking either side / default",
            "%s / %s us" % (fmt(rtt[4], 2), fmt(rt, 2)), "", ratio(rtt[4], rt))
        row("machine's own round trip, %d us spin / blocking" % SPIN_US, "%s / %s us" % (fmt(spin_ping, 2), fmt(ping, 2)),
            "", ratio(spin_ping, ping))
    for tool in ("snmpbulkwalk", "snmpwalk"):
        a = walks.get(ref_n, {}).get((tool, "module"), {})
        b = walks.get(ref_n, {}).get((tool, "module-block"), {})
        ca, cb = a.get("cpu_us_per_vb", nan), b.get("cpu_us_per_vb", nan)
        r = ratio(ca, cb)
        row("CPU per varbind, agent + service, default / blocking, %s" % tool, "%s / %s us" % (fmt(ca, 2), fmt(cb, 2)),
            "<= %.2f" % CPU_OVER_BLOCK, r, r <= CPU_OVER_BLOCK)
        xa, xb = a.get("ctx_per_vb", nan), b.get("ctx_per_vb", nan)
        row("context switches per varbind, agent + service, default / blocking, %s" % tool,
            "%s / %s" % (fmt(xa, 2), fmt(xb, 2)), "", ratio(xa, xb))
    # The same at the largest size: one walk of minutes keeps both processes
    # busy, where blocking costs more than in the short walks above.
    big_n = max((n for n in walks if n >= BIG_N), default=None)
    if big_n:
        a = walks[big_n].get(("snmpbulkwalk", "module"), {})
        b = walks[big_n].get(("snmpbulkwalk", "module-block"), {})
        ca, cb = a.get("cpu_us_per_vb", nan), b.get("cpu_us_per_vb", nan)
        r = ratio(ca, cb)
        row("CPU per varbind, agent + service, default / blocking, snmpbulkwalk, N=%s" % format(big_n, ","),
            "%s / %s us" % (fmt(ca, 2), fmt(cb, 2)), "<= %.2f" % CPU_OVER_BLOCK, r,
            r <= CPU_OVER_BLOCK)
        sp, ns = per_varbind_us(a) if a else nan, per_varbind_us(b) if b else nan
        row("walk per varbind, default / blocking, snmpbulkwalk, N=%s" % format(big_n, ","),
            "%s / %s us" % (fmt(sp, 2), fmt(ns, 2)), "", ratio(sp, ns))
    r = ratio(mod - flo, spin_ping)
    row("bulk walk less floor / machine's spinning round trip (snmpbulkwalk)",
        "%s / %s us" % (fmt(mod - flo, 2), fmt(spin_ping, 2)), "<= %.1f" % WALK_OVER_SPIN_RTT, r,
        r <= WALK_OVER_SPIN_RTT)
    for tool, m, p, target in (("snmpbulkwalk", mod, peer, PEER_SPEEDUP_BULK), ("snmpwalk", mod_w, peer_w, PEER_SPEEDUP_WALK)):
        r = ratio(p, m)
        row("pass_persist / agent+module, %s (this round's target)" % tool, "%s / %s us" % (fmt(p, 2), fmt(m, 2)),
            ">= %.1f" % target, r, r >= target)
    big = max((n for n in walks if n >= BIG_N), default=None)
    if big and 1000 in walks:
        for srv in ("module", "module-block"):
            a, b = walks[1000].get(("snmpbulkwalk", srv)), walks[big].get(("snmpbulkwalk", srv))
            if not a or not b:
                continue
            net_a, net_b = a["walk_s"] - a["empty_s"], b["walk_s"] - b["empty_s"]
            r = ratio(net_b, net_a)
            row("walk %s rows / 1,000 rows, snmpbulkwalk, %s" % (format(big, ","), srv),
                "%s / %s ms (%s / %s us per varbind)" % (fmt(net_b * 1e3), fmt(net_a * 1e3),
                                                          fmt(per_varbind_us(b), 2), fmt(per_varbind_us(a), 2)),
                "<= %.0f" % (LINEAR_100K_OVER_1K * big / 100000), r, r <= LINEAR_100K_OVER_1K * big / 100000)
    else:
        notes.append("100,000-row scale not measured: sizes 1000 and >= %d are both needed" % BIG_N)
    if scale:
        row("service RSS / store size by N (%s)" % ", ".join(format(n, ",") for n in sorted(scale)),
            " / ".join("%d KiB, %d KiB" % (scale[n][0], scale[n][1] // 1024) for n in sorted(scale)))
    if rtt_by_n:
        row("bare round trip by N (%s)" % ", ".join(format(n, ",") for n in sorted(rtt_by_n)),
            " / ".join(fmt(rtt_by_n[n], 2) for n in sorted(rtt_by_n)) + " us")
    if 1000 in walks and 10000 in walks:
        for tool in ("snmpbulkwalk", "snmpwalk"):
            a, b = walks[1000].get((tool, "module")), walks[10000].get((tool, "module"))
            if not a or not b:
                continue
            net_a, net_b = a["walk_s"] - a["empty_s"], b["walk_s"] - b["empty_s"]
            r = ratio(net_b, net_a)
            row("walk 10,000 rows / 1,000 rows, %s" % tool,
                "%s / %s ms" % (fmt(net_b * 1e3), fmt(net_a * 1e3)),
                "<= %.0f" % LINEAR_10K_OVER_1K, r, r <= LINEAR_10K_OVER_1K)
    else:
        notes.append("linearity not measured: sizes 1000 and 10000 are both needed")
    if sets:
        row("service's durable update alone, msg_transact SET_REQ", fmt(sets[3]) + " us", "", ratio(sets[3], sets[1]))
        r = ratio(sets[0], sets[1])
        row("durable snmpset / smallest SQLite commit", fmt(sets[0]) + " / " + fmt(sets[1]) + " us",
            "<= %.1f" % SET_OVER_COMMIT, r, r <= SET_OVER_COMMIT)
        r = ratio(sets[0], sets[4])
        row("durable snmpset, default / blocking", fmt(sets[0]) + " / " + fmt(sets[4]) + " us",
            "<= %.2f" % TIME_OVER_BLOCK, r, r <= TIME_OVER_BLOCK)
    if cost:
        for key, label, limit in (("get", "get", INSTR_PER_GET), ("getnext", "get-next (walk step)", INSTR_PER_GET),
                                  ("set", "set varbind (all phases)", None)):
            g = cost[key]["module_per_call"]
            if limit:
                row("module instructions per %s, outside the exchange" % label, "%.0f" % g,
                    "<= %d" % limit, ratio(g, limit), g <= limit)
            else:
                row("module instructions per %s, outside the exchange" % label, "%.0f" % g)
    before = after = growth = elapsed = 0
    series = []
    if mem:
        before, after, series, elapsed, failed = mem
        growth = after - before
        row("agent RSS over %s requests" % format(args.requests, ","),
            "%d -> %d KiB (%+d KiB)" % (before, after, growth), "< %d KiB" % RSS_GROWTH_KIB,
            ratio(growth, RSS_GROWTH_KIB), growth < RSS_GROWTH_KIB and not failed)
        if failed:
            notes.append("memory run: %d client(s) failed: %s" % (len(failed), "; ".join(failed)))
    if args.requests < 1000000:
        notes.append("memory run used %d requests, not one million" % args.requests)

    widths = [max(len(r[i]) for r in rows + [("measure", "value", "target", "ratio", "met")]) for i in range(5)]
    lines = []
    hdr = ("measure", "value", "target", "ratio", "met")
    for r in [hdr] + rows:
        lines.append("  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip())
        if r is hdr:
            lines.append("  ".join("-" * x for x in widths))
    detail = ["", "walk time (median of interleaved runs; per varbind = (walk - empty walk) / varbinds):",
              "%-8s %-13s %-12s %9s %9s %9s %12s %12s %9s" % ("N", "tool", "server", "varbinds", "walk ms", "empty ms",
                                                                "us/varbind", "cpu us/vb", "ctx/vb")]
    for n in sizes:
        for tool in ("snmpbulkwalk", "snmpwalk"):
            for srv in ("module", "module-block", "floor", "passpersist"):
                r = walks.get(n, {}).get((tool, srv))
                if not r:
                    continue
                detail.append("%-8d %-13s %-12s %9d %9s %9s %12s %12s %9s" % (
                    n, tool, srv, r["varbinds"], fmt(r["walk_s"] * 1e3), fmt(r["empty_s"] * 1e3),
                    fmt(per_varbind_us(r), 2), fmt(r.get("cpu_us_per_vb"), 2), fmt(r.get("ctx_per_vb"), 2)))
    if pinned:
        for tool in ("snmpbulkwalk", "snmpwalk"):
            for srv in ("module", "module-block", "floor", "passpersist"):
                r = pinned.get((tool, srv))
                if r:
                    detail.append("%-8s %-13s %-12s %9d %9s %9s %12s" % (
                        "%d/pin" % ref_n, tool, srv, r["varbinds"], fmt(r["walk_s"] * 1e3),
                        fmt(r["empty_s"] * 1e3), fmt(per_varbind_us(r), 2)))
    png = write_plot(walks, [n for n in sizes if n in walks]) if walks else None
    summary = "\n".join(["bench: results (%s)" % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                         "machine: " + machine, ""] + lines + detail +
                        ([""] + ["note: " + x for x in notes] if notes else []) +
                        ["", "plot: " + (png or "gnuplot failed"),
                         "total time: %.0f s" % (time.time() - started)])
    print(summary, flush=True)

    with open(os.path.join(RESULTS, "summary.txt"), "w") as f:
        f.write(summary + "\n")
    # The same table for docs/performance.md.
    with open(os.path.join(RESULTS, "summary.md"), "w") as f:
        f.write("Measured %s on %s.\n\n" % (time.strftime("%Y-%m-%d", time.gmtime()), machine))
        f.write("| measure | value | target | ratio | met |\n|---|---|---|---|---|\n")
        for r in rows:
            f.write("| %s |\n" % " | ".join(c.replace("|", "\\|") for c in r))
        if notes:
            f.write("\n" + "\n".join("- " + x for x in notes) + "\n")
    with open(os.path.join(RESULTS, "walk.txt"), "w") as f:
        f.write("\n".join(detail[1:]) + "\n\nruns (s):\n")
        for n in sizes:
            for k, r in sorted(walks.get(n, {}).items()):
                f.write("N=%d %s %s: %s\n" % (n, k[0], k[1], " ".join("%.4f" % x for x in r["runs"])))
                if "cpu_runs" in r:
                    f.write("N=%d %s %s, CPU us per varbind: %s\n" % (n, k[0], k[1],
                                                                    " ".join("%.2f" % x for x in r["cpu_runs"])))
        # Run i of the default and of blocking came one after the other.
        f.write("\ndefault / blocking, run by run (time; CPU per varbind):\n")
        for n in sizes:
            for tool in ("snmpbulkwalk", "snmpwalk"):
                a, b = walks.get(n, {}).get((tool, "module")), walks.get(n, {}).get((tool, "module-block"))
                if not a or not b:
                    continue
                t = [x / y for x, y in zip(a["runs"], b["runs"])]
                c = [x / y for x, y in zip(a.get("cpu_runs", []), b.get("cpu_runs", []))]
                f.write("N=%d %s: time %s (median %.2f); CPU %s (median %.2f)\n" % (
                    n, tool, " ".join("%.2f" % x for x in t), median(t),
                    " ".join("%.2f" % x for x in c), median(c)))
    if polling:
        with open(os.path.join(RESULTS, "polling.txt"), "w") as f:
            for name in ("module", "module-block"):
                x = polling[name]
                f.write("%s: %d gets, CPU per get %.1f us, latency (us, in order): %s\n" % (
                    name, x["gets"], x["cpu_us_per_get"], " ".join("%.0f" % v for v in x["samples"])))
    if rtt:
        with open(os.path.join(RESULTS, "exchange.txt"), "w") as f:
            f.write("msg_transact GET_REQ median of round medians: %.2f us, pingpong %.2f us\n"
                % (rtt[0], rtt[2]) + "\n".join(rtt[1]) + "\n")
    if sets:
        with open(os.path.join(RESULTS, "set.txt"), "w") as f:
            f.write("snmpset median %.1f us, SET_REQ median %.1f us, SQLite commit median %.1f us, ratio %.2f\n"
                    % (sets[0], sets[3], sets[1], sets[0] / sets[1]) + "\n".join(sets[2]) + "\n")
    if cost:
        with open(os.path.join(RESULTS, "callgrind.txt"), "w") as f:
            f.write(json.dumps(cost, indent=2) + "\n")
    with open(os.path.join(RESULTS, "memory.txt"), "w") as f:
        f.write("requests=%d elapsed_s=%.1f rss_before_kib=%d rss_after_kib=%d growth_kib=%d\n"
                % (args.requests, elapsed, before, after, growth))
        f.write("".join("t=%.1f rss_kib=%d\n" % p for p in series))
    with open(os.path.join(RESULTS, "machine.txt"), "w") as f:
        f.write(machine + "\n")


if __name__ == "__main__":
    main()
