#!/usr/bin/env python3
"""Faults of the service, seen through the agent and the CLI: down,
stopped (SIGSTOP), slow (the test-only delay), restarted mid-walk and
mid-set; and sets of several variables that fail part way.

In every case the agent answers (no manager timeout beyond the module's
own exchange timeouts), a set gives genErr or another SNMP error and
changes nothing, and everything works again once the service is back.

usage: faults.py [--case NAME] [--list]
"""

import signal
import socket
import sys
import threading
import time

import bvharness as h
import bvdaemons  # noqa: E402 (bvharness put its folder on the path)
import bvwire

EXCHANGE_TIMEOUT = 5.0  # the module waits this long for each exchange
MARGIN = 1.5
READ_ONLY = bvwire.column_number(bvwire.CONF_ENTRY, "oeExtConfigRegName")

# The world every case shares, made by setup(): the service and the agent
# up, row 401 added; each case leaves them so, and the store as it found it.
env = None
base = None
results = []


def setup(args):
    global env, base
    env = h.Env("faults")
    env.start_service()
    env.start_agent()
    env.ctl("add", "401", "--system", "sys-401", "--kickstart", "ks-401")
    base = env.rows()
    return env


def teardown(_, args):
    env.stop_agent()
    env.stop_service()
    h.check(env.integrity() == "ok", "integrity_check")
    for line in results:
        h.log("faults:", line)


def timed(fn, *a, **kw):
    t = time.monotonic()
    r = fn(*a, **kw)
    return r, time.monotonic() - t


def get22(timeout=6):
    return timed(env.snmp, "snmpget", f"{bvwire.CONF}.{bvwire.SYSTEM}.22", timeout=timeout)


def set401(value, timeout=6):
    return timed(env.snmp, "snmpset", f"{bvwire.CONF}.{bvwire.KICKSTART}.401", "s", value,
                 write=True, timeout=timeout)


def unchanged(what):
    now = env.rows()
    h.check(now == base, f"{what}: store changed: {now} (was {base})")


def works_again(what):
    r, dt = get22()
    h.check(r.returncode == 0 and base[22][0] in r.stdout, f"{what}: get after recovery: {r.stderr}")
    r, dt = set401(f"ks-after-{len(results)}")
    h.check(r.returncode == 0, f"{what}: set after recovery: {r.stderr}")
    r, dt = set401(base[401][1])
    h.check(r.returncode == 0, f"{what}: set back after recovery: {r.stderr}")
    walk = env.snmp("snmpwalk", bvwire.ROOT + ".1.2")
    h.check(walk.returncode == 0 and len(bvdaemons.parse_varbinds(walk.stdout)) == len(bvwire.CONF_COLUMNS) * len(base),
            f"{what}: walk after recovery")


def no_value(r):
    return r.returncode == 0 and "No Such Instance" in r.stdout


def gen_err(r):
    return r.returncode != 0 and "genError" in r.stderr


# ---- down ----
@h.case("down")
def down(env, args):
    env.stop_service()
    r, dt = get22()
    h.check(no_value(r) and dt < MARGIN, f"down: get gave {r.stdout}{r.stderr} in {dt:.1f} s")
    r, dt = set401("ks-down")
    h.check(gen_err(r) and dt < MARGIN, f"down: set gave {r.stderr} in {dt:.1f} s")
    env.start_service()
    unchanged("down")
    works_again("down")
    results.append(f"down: get answered in {dt:.2f} s, set genErr")


# ---- stopped ----
@h.case("stopped")
def stopped(env, args):
    # A set makes up to two reads before its update (the lookup of RESERVE1 and
    # the read of ACTION), each bounded by the exchange timeout.
    env.kill_service(signal.SIGSTOP)
    r, dt_get = get22(timeout=int(EXCHANGE_TIMEOUT + 3))
    h.check(no_value(r) and dt_get < EXCHANGE_TIMEOUT + MARGIN,
            f"stopped: get gave {r.stdout}{r.stderr} in {dt_get:.1f} s")
    r, dt_set = set401("ks-stopped", timeout=int(2 * EXCHANGE_TIMEOUT + 4))
    h.check(gen_err(r) and dt_set < 2 * EXCHANGE_TIMEOUT + MARGIN,
            f"stopped: set gave {r.stderr} in {dt_set:.1f} s")
    env.kill_service(signal.SIGCONT)
    time.sleep(0.5)
    unchanged("stopped, then continued")
    works_again("stopped")
    results.append(f"stopped: get answered in {dt_get:.2f} s, set genErr in {dt_set:.2f} s")


# ---- a request whose sender gave up is not carried out ----
@h.case("given-up")
def given_up(env, args):
    # msg_transact closes its connection when its timeout ends; the service
    # must not apply an update that was still waiting in that connection.
    env.kill_service(signal.SIGSTOP)
    req = bvwire.set_request(401, "given-up", "system")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(env.sock)
    s.sendall(bvwire.request_frame(1, bvwire.OPCODE["config"], bvwire.TYPE["set"], req, "faults", priority=80,
                                reply_wanted=False))
    s.close()
    env.kill_service(signal.SIGCONT)
    time.sleep(0.3)
    unchanged("update from a client that hung up")


# ---- slow, beyond the timeout ----
@h.case("slow-beyond-timeout")
def slow_beyond_timeout(env, args):
    # A set through the CLI against a service slower than its timeout: the
    # set times out and must not take effect afterwards.
    env.stop_service()
    env.start_service(delay_ms=int((EXCHANGE_TIMEOUT + 1.5) * 1000))
    r, dt = timed(env.run_ctl, "set", "401", "system", "ks-slow-cli")
    h.check(r.returncode == 1 and "timed out" in r.stderr, f"slow: CLI set gave {r.returncode} {r.stderr}")
    # And through the agent: each exchange of the set times out in turn.
    r2, dt2 = set401("ks-slow-agent", timeout=int(2 * EXCHANGE_TIMEOUT + 4))
    h.check(gen_err(r2) and dt2 < 2 * EXCHANGE_TIMEOUT + MARGIN,
            f"slow: agent set gave {r2.stderr} in {dt2:.1f} s")
    time.sleep(EXCHANGE_TIMEOUT + 2)  # past the delay of what the agent left behind
    env.stop_service()
    env.start_service()
    unchanged("slow: sets that timed out")
    results.append(f"slow (delay beyond the timeout): CLI set failed in {dt:.2f} s, agent set genErr "
                   f"in {dt2:.2f} s, nothing changed")


# ---- slow, within the timeout ----
@h.case("slow-within-timeout")
def slow_within_timeout(env, args):
    env.stop_service()
    env.start_service(delay_ms=300)
    r, dt = get22()
    h.check(r.returncode == 0 and base[22][0] in r.stdout, f"slow: get {r.stderr}")
    r, dt = set401("ks-slow", timeout=6)
    h.check(r.returncode == 0, f"slow: set {r.stderr}")
    env.ctl("set", "401", "kickstart", base[401][1])
    env.stop_service()
    env.start_service()
    results.append(f"slow (300 ms a reply): set acknowledged in {dt:.2f} s")


# ---- restarted mid-walk ----
@h.case("restart-mid-walk")
def restart_mid_walk(env, args):
    walks = {"complete": 0, "short": 0, "error": 0, "bad": []}

    def walker(stop):
        while not stop.is_set():
            r = env.snmp("snmpwalk", bvwire.ROOT + ".1.2")
            vbs = bvdaemons.parse_varbinds(r.stdout)
            if r.returncode == 0 and len(vbs) == len(bvwire.CONF_COLUMNS) * len(base):
                walks["complete"] += 1
            elif "Timeout" in r.stderr:
                walks["bad"].append(r.stderr.strip())
            elif r.returncode == 0:
                # A lookup that fails gives no value and the agent moves past
                # the table: the walk ends early, without an error.
                walks["short"] += 1
            else:
                walks["error"] += 1

    stop = threading.Event()
    t = threading.Thread(target=walker, args=(stop,))
    t.start()
    for _ in range(5):
        time.sleep(0.2)
        env.kill_service(signal.SIGKILL)
        env.start_service()
    time.sleep(0.3)
    stop.set()
    t.join()
    h.check(not walks["bad"], f"mid-walk: {walks['bad'][:3]}")
    h.check(walks["complete"] > 0, "mid-walk: no walk completed")
    works_again("restarted mid-walk")
    results.append(f"restarted mid-walk 5 times: {walks['complete']} walks complete, "
                   f"{walks['short']} ended early at a restart (exit 0, fewer rows), "
                   f"{walks['error']} ended with an SNMP error, none timed out")


# ---- restarted mid-set ----
@h.case("restart-mid-set")
def restart_mid_set(env, args):
    # The service is stopped with the set's first read waiting in its socket,
    # then killed and started anew. Whichever exchange of the set the restart
    # hits, the answer and the store agree: an error and no change, or success
    # and the new value.
    outcomes = {"acked": 0, "refused": 0}
    for k, pause in enumerate((0.3, 1.0, 5.5)):
        env.kill_service(signal.SIGSTOP)
        box = {}
        value = f"ks-midset-{k}"
        th = threading.Thread(target=lambda: box.update(r=set401(value, timeout=int(2 * EXCHANGE_TIMEOUT + 4))))
        th.start()
        time.sleep(pause)
        env.kill_service(signal.SIGKILL)
        env.start_service()
        th.join()
        r, dt = box["r"]
        h.check(dt < 2 * EXCHANGE_TIMEOUT + MARGIN, f"mid-set: answered after {dt:.1f} s")
        now = env.rows()[401][1]
        if r.returncode == 0:
            h.check(now == value, f"mid-set: acknowledged {value!r}, store holds {now!r}")
            outcomes["acked"] += 1
            env.ctl("set", "401", "kickstart", base[401][1])
        else:
            h.check(gen_err(r), f"mid-set: set gave {r.stderr}")
            unchanged("restarted mid-set")
            outcomes["refused"] += 1
    works_again("restarted mid-set")
    results.append(f"restarted mid-set 3 times: {outcomes['refused']} genErr with nothing changed, "
                   f"{outcomes['acked']} acknowledged and stored")


# ---- all or nothing ----
@h.case("all-or-nothing")
def all_or_nothing(env, args):
    # A set of several variables where one fails: the others are undone.
    Case = (("a row without a kickstart list", f"{bvwire.CONF}.{bvwire.KICKSTART}.30"),
            ("a row that does not exist", f"{bvwire.CONF}.{bvwire.KICKSTART}.9999"),
            ("a read-only column", f"{bvwire.CONF}.{READ_ONLY}.22"),
            ("a list too long", f"{bvwire.CONF}.{bvwire.SYSTEM}.23"))
    for what, oid in Case:
        value = "x" * 300 if "long" in what else "bad"
        r = env.snmp("snmpset", f"{bvwire.CONF}.{bvwire.SYSTEM}.401", "s", "all-or-nothing",
                     f"{bvwire.CONF}.{bvwire.KICKSTART}.401", "s", "all-or-nothing", oid, "s", value,
                     write=True)
        h.check(r.returncode != 0 and "Error in packet" in r.stderr, f"{what}: set gave {r.stderr}")
        unchanged(f"three-variable set with {what}")
    results.append(f"{len(Case)} three-variable sets failing in their last variable: all undone")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, setup=setup, teardown=teardown))
