#!/usr/bin/python3
"""Delay from a committed change to its notification at a receiver, and the
cost of the agent's parked change-log wait while nothing happens.

  bench/notify_latency.py [CHANGES] [IDLE_SECONDS]   (defaults 1000 and 30)

Starts bootvard and bootvar-agent (with the module, trap2sink to a UDP
socket of this script, bootvarNotifyRate 1000) in a private temporary
world. Each change is one SET_REQ sent straight on the service's socket;
its reply comes after the commit, so "commit" is taken as the moment the
reply is read (the delay is then a lower bound; the time from sending the
request is given beside it as the upper bound). One change at a time: the
next is sent once the trap of the last has arrived. Then the CPU time of
agent and service (/proc/PID/schedstat) and their wake-ups (/proc/PID/status) over IDLE_SECONDS of
quiet with the wait parked. Prints JSON."""

import json
import os
import socket
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import bvdaemons  # noqa: E402

REQ = struct.Struct(">IHHIIIIIIII56s")
REP = struct.Struct(">IHHIiI")
ENTRY = struct.Struct(">I4s256s256sII")
SET = struct.Struct(">I64s")
OPC_CONFIG, SET_REQ, REPLY_WANTED = 2751, 3, 1


def set_frame(seq, index, value):
    payload = ENTRY.pack(index, b"", value.encode(), b"", 0, 0) + SET.pack(1, b"system")
    return REQ.pack(0x42565251, 1, 96, seq, OPC_CONFIG, SET_REQ, 1, 50, 0, REPLY_WANTED,
                    len(payload), b"bench") + payload


def read_reply(s):
    h = b""
    while len(h) < REP.size:
        h += s.recv(REP.size - len(h))
    _magic, _v, _hl, seq, result, plen = REP.unpack(h)
    while plen:
        plen -= len(s.recv(plen))
    return seq, result


def cpu_ns(pid):
    """Time on a CPU so far, in ns (/proc/PID/schedstat's first field)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def wakeups(pid):
    """Voluntary context switches: how often the process slept and woke."""
    return bvdaemons.status_field(pid, "voluntary_ctxt_switches") or 0


def main():
    changes = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    idle_s = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    w = bvdaemons.World(prefix="bvnotify-bench-")
    try:
        traps = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        traps.bind(("127.0.0.1", 0))
        port = bvdaemons.free_port()
        service = w.start_service(log=os.path.join(w.dir, "service.log"))
        conf = os.path.join(w.dir, "agent.conf")
        with open(conf, "w") as f:
            f.write(f"rocommunity public 127.0.0.1\ntrap2sink 127.0.0.1:{traps.getsockname()[1]} "
                    "public\nbootvarNotifyRate 1000\n")
        os.chmod(conf, 0o600)
        agent = w.start_agent(conf, [f"udp:127.0.0.1:{port}"], modules=[bvdaemons.MODULE],
                              log=os.path.join(w.dir, "agent.log"))
        state = os.path.join(w.env["SNMP_PERSISTENT_DIR"], "bootvar-notify.state")
        while not os.path.exists(state):
            time.sleep(0.02)
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(w.sock)
        traps.settimeout(5)
        low, high = [], []
        for i in range(changes):
            t0 = time.monotonic()
            c.sendall(set_frame(i + 1, 22, f"bench-{i}.bin"))
            _seq, result = read_reply(c)
            t1 = time.monotonic()
            assert result == 0, hex(result)
            data = traps.recv(65536)
            t2 = time.monotonic()
            assert f"bench-{i}.bin".encode() in data, data
            low.append((t2 - t1) * 1e3)
            high.append((t2 - t0) * 1e3)
        c.close()
        time.sleep(1)
        a0, s0, t0 = cpu_ns(agent.pid), cpu_ns(service.pid), time.monotonic()
        aw0, sw0 = wakeups(agent.pid), wakeups(service.pid)
        time.sleep(idle_s)
        a1, s1, t1 = cpu_ns(agent.pid), cpu_ns(service.pid), time.monotonic()
        aw1, sw1 = wakeups(agent.pid), wakeups(service.pid)
        span = t1 - t0

        def per_s(v):
            return round(v / 1e3 / span, 3)

        print(json.dumps({
            "changes": changes,
            "delay_ms_from_reply": {"median": round(statistics.median(low), 3),
                                    "p99": round(sorted(low)[int(0.99 * len(low)) - 1], 3),
                                    "worst": round(max(low), 3)},
            "delay_ms_from_request": {"median": round(statistics.median(high), 3),
                                      "worst": round(max(high), 3)},
            "idle_seconds": round(span, 1),
            "idle_cpu_us_per_second": {"agent": per_s(a1 - a0), "service": per_s(s1 - s0)},
            "idle_wakeups": {"agent": aw1 - aw0, "service": sw1 - sw0},
        }, indent=1))
    finally:
        w.close()


if __name__ == "__main__":
    main()
