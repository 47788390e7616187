#!/usr/bin/python3
"""Records the spin rule's decisions on both sides of real walks: a service
holding N rows and the agent with the module, both with the decision log on
(BOOTVAR_TRACE_DEBUG_LEVEL=102), walked with snmpbulkwalk, quiet or under
the bench's load. Writes the lines of each side to OUT-client.txt and
OUT-service.txt (the fixtures of tests/protocol/ are cut from these).
With --poll COUNT, a polling manager instead of walks: COUNT gets, one every
--interval ms (bench_snmp poll; the bench's polling row asks one a second).
  bench/spin_trace.py --build build --rows 1000 --walks 10 [--loaded] [--poll COUNT [--interval MS]] OUT"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402
import load  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(driver.TOP, "build"))
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--walks", type=int, default=10)
    ap.add_argument("--tool", default="snmpbulkwalk")
    ap.add_argument("--spin-us", default="", help="BOOTVAR_SPIN_US of both (unset: the default)")
    ap.add_argument("--loaded", action="store_true")
    ap.add_argument("--poll", type=int, default=0, help="COUNT gets in place of the walks")
    ap.add_argument("--interval", type=int, default=driver.POLL_MS, help="ms between two gets of --poll")
    ap.add_argument("out")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.module = os.path.join(args.build, "lib", "libbootvarsnmp.so")
    os.makedirs(os.path.join(driver.RESULTS, "logs"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="spin-trace-", dir=args.build)
    s = driver.Setup(args, args.rows, work)
    # The default pair (the second one of the setup blocks).
    s.env["BOOTVAR_TRACE_DEBUG_LEVEL"] = "102"
    if args.spin_us:
        s.env["BOOTVAR_SPIN_US"] = args.spin_us
    s.start()
    try:
        with load.Load(None if args.loaded else 0):
            if args.poll:
                _, out = driver.run_tool(
                    [os.path.join(s.bin, "bench_snmp"), "poll", "udp:127.0.0.1:%d" % s.port_module, "public",
                     driver.KICKSTART_COL + ".1", str(args.poll), str(args.interval)], env=driver.SNMP_ENV)
                driver.log("poll: " + out.splitlines()[-1])
            for _ in range(0 if args.poll else args.walks):
                dt, lines, _ = driver.run_walk(args.tool, s.port_module, "public", driver.TABLE_OID)
                driver.log("walk: %.1f ms, %d varbinds" % (dt * 1000, len(lines)))
    finally:
        s.stop()
    for side, name in (("client", "agent-module-n%d" % args.rows),
                       ("service", "bootvard-n%d" % args.rows)):
        with open(os.path.join(s.logdir, name + ".log")) as f:
            kept = [l for l in f if re.match(r"spin (client|service) seq ", l)]
        with open("%s-%s.txt" % (args.out, side), "w") as f:
            f.writelines(kept)
        driver.log("%s: %d waits" % (side, len(kept)))


if __name__ == "__main__":
    main()
