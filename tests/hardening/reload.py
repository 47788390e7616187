#!/usr/bin/env python3
"""Reloads under load: the agent gets SIGHUP (every module unloaded with
dlclose and loaded again) again and again while managers walk the tables
and set lists. The agent must never die or hang; every walk either
completes with exactly the rows there are and their right values, or ends
with a clean SNMP error; every acknowledged set is in the store.

usage: reload.py [--reloads N] [--case NAME] [--list]
"""

import random
import signal
import sys
import threading
import time

import bvharness as h
import bvdaemons  # noqa: E402 (bvharness put its folder on the path)
import bvwire

# What the sets change of row 301: its kickstart list, checked on its own,
# and the columns the service keeps for a row that changes.
MOVING = tuple(f"{bvwire.CONF}.{col}.301" for col in (bvwire.KICKSTART,) + bvwire.SERVICE_KEPT)


def steady(varbinds):
    """The walk without what the sets change."""
    return [(n, v) for n, _, v in varbinds if n not in MOVING]


def options(ap):
    ap.add_argument("--reloads", type=int, default=20)
    ap.add_argument("--walkers", type=int, default=4)


@h.case("reload", shared=False)
def reload(_, args):
    env = h.Env("reload")
    env.start_service()
    env.start_agent()
    env.ctl("add", "301", "--system", "sys-301", "--kickstart", "ks-301")
    rows = env.rows()
    want = steady(bvdaemons.parse_varbinds(env.snmp("snmpwalk", bvwire.ROOT + ".1.2", check=True).stdout))

    stop = threading.Event()
    lock = threading.Lock()
    res = {"complete": 0, "snmp_error": 0, "sets_acked": 0, "sets_refused": 0}
    errors = []
    last_acked = {}

    def walker(k):
        v3 = k % 2 == 1
        while not stop.is_set():
            r = env.snmp("snmpwalk", bvwire.ROOT + ".1.2", version=h.version(v3))
            if r.returncode == 0:
                got = steady(bvdaemons.parse_varbinds(r.stdout))
                ks = [v for n, _, v in bvdaemons.parse_varbinds(r.stdout) if n == f"{bvwire.CONF}.{bvwire.KICKSTART}.301"]
                with lock:
                    if got != want or len(ks) != 1:
                        errors.append(f"walker {k}: walk completed with wrong rows: "
                                      f"{len(got)} varbinds, want {len(want)}")
                        stop.set()
                    res["complete"] += 1
            else:
                err = r.stderr.strip()
                with lock:
                    if "Timeout" in err or not err:
                        errors.append(f"walker {k}: walk ended without an SNMP answer: {err[:200]}")
                        stop.set()
                    res["snmp_error"] += 1

    def setter():
        n = 0
        while not stop.is_set():
            n += 1
            value = f"ks-301-{n}"
            ok, err = h.set_value(env, bvwire.KICKSTART, 301, value)
            with lock:
                if ok:
                    res["sets_acked"] += 1
                    last_acked["v"] = n
                else:
                    res["sets_refused"] += 1
                    if "Timeout" in err:
                        errors.append(f"set without an SNMP answer: {err[:200]}")
                        stop.set()

    def reloaded():
        with open(env.agent_log, errors="replace") as f:
            return f.read().count("reloaded, 1 module(s)")

    threads = [threading.Thread(target=walker, args=(k,), daemon=True) for k in range(args.walkers)]
    threads.append(threading.Thread(target=setter, daemon=True))
    for t in threads:
        t.start()
    t0 = time.monotonic()
    done = 0
    for i in range(args.reloads):
        if stop.is_set():
            break
        time.sleep(random.uniform(0.05, 0.3))
        env.agent.send_signal(signal.SIGHUP)
        # One reload at a time: wait until the agent says it has loaded again.
        deadline = time.monotonic() + 10
        while reloaded() < i + 1:
            if env.agent.poll() is not None:
                h.fail(f"agent died with {env.agent.returncode} at reload {i + 1}")
            if time.monotonic() > deadline:
                h.fail(f"reload {i + 1} did not finish within 10 s")
            time.sleep(0.01)
        done += 1
    time.sleep(1)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    elapsed = time.monotonic() - t0

    h.check(env.agent.poll() is None, f"agent died with {env.agent.returncode}")
    # Still serving after the last reload, and nothing acknowledged was lost.
    final = bvdaemons.parse_varbinds(env.snmp("snmpwalk", bvwire.ROOT + ".1.2", check=True).stdout)
    ks = [v for n, _, v in final if n == f"{bvwire.CONF}.{bvwire.KICKSTART}.301"]
    h.check(len(ks) == 1, "row 301 missing after the reloads")
    n_now = int(ks[0].rsplit("-", 1)[1]) if ks[0] != "ks-301" else 0
    h.check(n_now >= last_acked.get("v", 0),
            f"store holds set {n_now}, but set {last_acked.get('v')} was acknowledged")
    with open(env.agent_log, errors="replace") as f:
        agent_log = f.read()
    for bad_line in ("left registration", "still mapped", "no request context"):
        h.check(bad_line not in agent_log, f"the agent logged {bad_line!r} during the reloads")
    h.check(agent_log.count("reloaded, 1 module(s)") == done, "not every reload loaded the module")

    h.log(f"reload: {done} reloads in {elapsed:.1f} s; walks completed {res['complete']}, "
          f"ended with an SNMP error {res['snmp_error']}; sets acknowledged {res['sets_acked']}, "
          f"refused {res['sets_refused']}")
    if errors:
        for e in errors[:10]:
            h.log("reload:", e)
        h.fail(f"{len(errors)} bad walks or sets")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, options))
