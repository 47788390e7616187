#!/usr/bin/env python3
"""Undo against concurrent writers: a manager's two-variable set whose
second variable fails (a kickstart list with ';'), so that the agent undoes
the first, while a storm of direct CLI sets writes the same list.

An undo may put the list back only while it still holds what its set wrote;
a CLI set that came between must stand. From the change log: every entry of
the agent that puts a list back (anything it writes that is not its own new
value) must have replaced the agent's own value, never an acknowledged CLI
value. Also checked: every snmpset answers genError, every acknowledged CLI
value is in the log, the log follows on entry by entry, and the store ends
with the log's last value.

usage: undo_race.py [--seconds N] [--writers N] [--case NAME] [--list]
"""

import os
import subprocess
import sys
import threading
import time

import bvharness as h
import bvdaemons  # noqa: E402 (bvharness put its folder on the path)
import bvwire  # noqa: E402 (bvharness put its folder on the path)


def options(ap):
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--writers", type=int, default=3)


@h.case("undo-race", shared=False)
def undo_race(_, args):
    ROW, FAILING_ROW = 501, 502
    env = h.Env("undo-race")
    env.start_service()
    env.start_agent()
    env.ctl("add", str(ROW), "--system", "sys-501", "--kickstart", "ks-501")
    env.ctl("add", str(FAILING_ROW), "--system", "sys-502", "--kickstart", "ks-502")
    start_id = max((e["id"] for e in env.history(1)), default=0)

    stop = threading.Event()
    acked_cli = []        # values the CLI got an acknowledgement for
    cli_failed = []
    snmp_results = {"genError": 0, "other": []}
    agent_values = set()  # values the agent's first variable wrote

    def cli_writer(k):
        n = 0
        while not stop.is_set():
            value = f"cli-{k}-{n}"
            r = subprocess.run([os.path.join(bvdaemons.BIN, "bootvarctl"), "--socket", env.sock, "set", str(ROW), "kickstart",
                                value], capture_output=True, text=True, env=env.env, timeout=30)
            (acked_cli if r.returncode == 0 else cli_failed).append(value)
            n += 1

    def manager():
        n = 0
        while not stop.is_set():
            value = f"agent-{n}"
            agent_values.add(value)
            r = env.snmp("snmpset", f"{bvwire.CONF}.{bvwire.KICKSTART}.{ROW}", "s", value,
                         f"{bvwire.CONF}.{bvwire.KICKSTART}.{FAILING_ROW}", "s", "x;y", write=True)
            if r.returncode != 0 and "genError" in r.stderr:
                snmp_results["genError"] += 1
            else:
                snmp_results["other"].append((r.returncode, r.stderr.strip()))
            n += 1

    threads = [threading.Thread(target=cli_writer, args=(k,)) for k in range(args.writers)]
    threads.append(threading.Thread(target=manager))
    t0 = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0

    h.check(not cli_failed, f"CLI sets refused: {cli_failed[:3]}")
    h.check(not snmp_results["other"], f"two-variable sets not answered genError: "
            f"{snmp_results['other'][:3]}")
    h.check(snmp_results["genError"] > 0 and acked_cli, "nothing ran")

    log = [e for e in reversed(env.history()) if e["id"] > start_id
           and e["index"] == ROW and e["list"] == "kickstart"]
    cli_set = set(acked_cli)
    logged_cli = {e["new"] for e in log if e["new"] in cli_set}
    h.check(logged_cli == cli_set, f"{len(cli_set - logged_cli)} acknowledged CLI values not logged")

    value = "ks-501"
    restores = lost = lost_two = 0
    since_agent_set = 0     # acknowledged CLI writes since the agent's last own value
    for e in log:
        h.check(e["old"] == value, f"log entry {e['id']} does not follow on: {e['old']!r} after {value!r}")
        if e["user"] == "admin" and e["new"] not in agent_values:
            # The agent putting a list back: this must be over its own value.
            restores += 1
            if e["old"] in cli_set:
                lost += 1
                lost_two += since_agent_set >= 2
        if e["new"] in agent_values:
            since_agent_set = 0
        elif e["new"] in cli_set:
            since_agent_set += 1
        value = e["new"]
    final = env.rows()[ROW][1]
    h.check(final == value, f"store holds {final!r}, log ends with {value!r}")

    undone = snmp_results["genError"]
    h.log(f"undo_race: {elapsed:.1f} s, {len(acked_cli)} CLI sets acknowledged, {undone} failing "
          f"two-variable sets, {restores} undos took effect, {undone - restores} stood aside for a "
          f"newer value, {lost} replaced an acknowledged CLI value ({lost_two} of them wiping two "
          f"or more)")
    h.check(lost == 0, f"{lost} of {restores} undos replaced an acknowledged CLI value")

    env.stop_agent()
    env.stop_service()
    h.check(env.integrity() == "ok", "integrity_check")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, options))
