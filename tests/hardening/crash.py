#!/usr/bin/env python3
"""Crash consistency: a storm of sets through the agent (v2c and v3) and
through the CLI while the service, and now and then the agent, is killed
with SIGKILL at random moments and started again.

Afterwards, for every list of every row:
  - the store holds the last acknowledged value, or a value of a later
    attempt that was under way when a process died (it may have been
    committed without its answer getting through); never an older value,
    never one nobody sent;
  - the change log holds every acknowledged value exactly once, in the
    order it was sent, each entry's old value being the previous entry's
    new one (no change lost or applied twice);
and PRAGMA integrity_check is "ok", after every few kills and at the end.

usage: crash.py [--kills N] [--seed S] [--case NAME] [--list]
"""

import random
import signal
import sys
import threading
import time

import bvharness as h
import bvwire  # noqa: E402 (bvharness put its folder on the path)


def options(ap):
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--agent-every", type=int, default=5, help="every Nth kill hits the agent")
    ap.add_argument("--seed", type=int, default=None)


@h.case("storm", shared=False)
def storm(_, args):
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    h.log(f"crash: {args.kills} kills, seed {seed}")

    env = h.Env("crash")
    env.start_service()
    env.start_agent()

    # Writers: three through the agent (one of them SNMPv3), three through the
    # CLI; each owns one row and writes both of its lists, one set at a time,
    # so that the order of its attempts is the order of its changes.
    WRITERS = [("agent", False), ("agent", False), ("agent", True), ("cli", False), ("cli", False),
               ("cli", False)]
    rows = list(range(101, 101 + len(WRITERS)))
    env.ctl("import", stdin="".join(f"{r}\tsys-init-{r}\tks-init-{r}\n" for r in rows))
    initial = env.rows()

    attempts = {}      # (row, column) -> [[value, acked]]
    stop = threading.Event()
    down = threading.Lock()  # held while a daemon is being replaced, for counting only
    counts = {"acked": 0, "refused": 0}
    count_lock = threading.Lock()

    def writer(i, via, v3):
        row = rows[i]
        n = 0
        while not stop.is_set():
            column = random.choice((bvwire.SYSTEM, bvwire.KICKSTART))
            n += 1
            value = h.rnd_value(f"w{i}", n)
            rec = [value, False]
            attempts.setdefault((row, column), []).append(rec)
            if via == "agent":
                ok, _ = h.set_value(env, column, row, value, v3=v3)
            else:
                r = env.run_ctl("set", str(row), bvwire.LISTS[column], value)
                ok = r.returncode == 0
            rec[1] = ok
            with count_lock:
                counts["acked" if ok else "refused"] += 1
            if not ok:
                time.sleep(0.02)  # the service is away; do not spin

    threads = [threading.Thread(target=writer, args=(i, via, v3), daemon=True)
               for i, (via, v3) in enumerate(WRITERS)]
    for t in threads:
        t.start()

    service_kills = agent_kills = checks = 0
    t0 = time.monotonic()
    for k in range(args.kills):
        time.sleep(random.uniform(0.05, 0.4))
        if args.agent_every and k % args.agent_every == args.agent_every - 1:
            env.agent.send_signal(signal.SIGKILL)
            env.agent.wait(timeout=10)
            agent_kills += 1
            env.start_agent()
        else:
            env.kill_service(signal.SIGKILL)
            service_kills += 1
            if k % 5 == 0:
                res = env.integrity()
                checks += 1
                h.check(res == "ok", f"integrity_check after kill {k}: {res}")
            env.start_service()
    elapsed = time.monotonic() - t0
    time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join(timeout=60)
        h.check(not t.is_alive(), "a writer did not finish")

    # ---- what the store holds ----
    final = env.rows()
    log_entries = sorted(env.history(), key=lambda e: e["id"])
    env.stop_agent()
    env.stop_service()
    res = env.integrity()
    checks += 1
    h.check(res == "ok", f"integrity_check at the end: {res}")

    acked_total = found = 0
    for (row, column), tries in attempts.items():
        name = bvwire.LISTS[column]
        now = final[row][0 if column == bvwire.SYSTEM else 1]
        last_ack = max((j for j, (_, ok) in enumerate(tries) if ok), default=-1)
        allowed = [v for v, _ in tries[max(last_ack, 0):]]
        if last_ack < 0:
            allowed.append(initial[row][0 if column == bvwire.SYSTEM else 1])
        h.check(now in allowed,
                f"row {row} {name}: store holds {now!r}; last acknowledged "
                f"{tries[last_ack][0] if last_ack >= 0 else None!r}")

        # The change log of this list: the attempts that took effect, in order.
        entries = [e for e in log_entries if e["index"] == row and e["list"] == name and e["action"] == "set"]
        order = {v: j for j, (v, _) in enumerate(tries)}
        prev = initial[row][0 if column == bvwire.SYSTEM else 1]
        last = -1
        for e in entries:
            h.check(e["new"] in order, f"row {row} {name}: log holds unknown value {e['new']!r}")
            j = order[e["new"]]
            h.check(j > last, f"row {row} {name}: log out of order or repeated at {e['new']!r}")
            h.check(e["old"] == prev, f"row {row} {name}: log entry {e['id']} old {e['old']!r}, "
                                      f"previous new {prev!r}")
            prev, last = e["new"], j
        h.check(prev == now, f"row {row} {name}: last log value {prev!r}, store {now!r}")
        logged = {e["new"] for e in entries}
        for v, ok in tries:
            if ok:
                acked_total += 1
                h.check(v in logged, f"row {row} {name}: acknowledged {v!r} missing from the log")
                found += 1

    h.log(f"crash: {service_kills} service kills, {agent_kills} agent kills in {elapsed:.1f} s; "
          f"{sum(len(t) for t in attempts.values())} sets sent, {acked_total} acknowledged, "
          f"{found} of them found in store and log, {counts['refused']} refused while a daemon was away; "
          f"{checks} integrity checks ok")
    h.check(acked_total > 0, "no set was acknowledged")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, options))
