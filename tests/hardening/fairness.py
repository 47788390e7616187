#!/usr/bin/env python3
"""Fair service: misbehaving clients of the service's socket (each holding
half-sent frames, or sending requests and never reading the replies, and
reconnecting at once when dropped) must not starve the agent. Meanwhile
every get through the agent and the module is answered with a value (not
"No Such Instance", which is what a failed exchange looks like to a
manager) well within the module's timeout, and every walk returns every row.

The misbehaving clients run as another user the service allows (uid
nobody by default), which is who the per-user bound is for; this needs
root, and the test is skipped (exit 77) without it. --uid -1 runs them as
the service's own user instead, where the bound is shared with the agent and
fairness is best effort.

usage: fairness.py [--seconds N] [--clients N] [--conns N] [--uid UID] [--case NAME] [--list]
"""

import os
import socket
import sys
import threading
import time

import bvharness as h
import bvwire


def options(ap):
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--conns", type=int, default=8, help="connections each client holds")
    ap.add_argument("--uid", type=int, default=65534)


@h.case("greedy-clients", shared=False)
def greedy_clients(_, args):
    if args.uid < 0:
        args.uid = None
    elif os.geteuid() != 0:
        raise h.Skipped("running the clients as another user needs root")

    env = h.Env("fair")
    extra = []
    if args.uid is not None:
        extra = ["--allow-users", f"0,{args.uid}"]
    env.start_service(extra=extra)
    env.start_agent()
    env.ctl("import", stdin="".join(f"{r}\tsys-{r}\tks-{r}\n" for r in range(201, 220)))
    rows = sorted(env.rows())

    if args.uid is not None:
        # Let the other user reach the socket (the directories stay unwritable).
        os.chmod(env.dir, 0o711)
        os.chmod(env.state, 0o711)
        os.chmod(env.sock, 0o666)

    def frame(seq, opcode, req_type, payload):
        return h.request_frame(seq, opcode, req_type, payload, "greedy")

    GET22 = bvwire.get_request(22)
    CONFIG, GET, GETNEXT = bvwire.OPCODE["config"], bvwire.TYPE["get"], bvwire.TYPE["getnext"]

    def greedy_client(k, stop, counts):
        """Holds up to args.conns connections, all of them misbehaving."""
        held = []
        seq = 0
        while not stop.is_set():
            while len(held) < args.conns and not stop.is_set():
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.setblocking(False)
                    s.connect(env.sock)
                except OSError:
                    s.close()
                    break
                if k % 2 == 0:
                    try:
                        s.send(frame(1, CONFIG, GET, GET22)[:50])
                        counts["half"] += 1
                    except OSError:
                        s.close()
                        continue
                held.append(s)
            for s in list(held):
                try:
                    if k % 2 == 1:
                        for _ in range(32):
                            seq += 1
                            s.send(frame(seq, CONFIG, GETNEXT, GET22))
                            counts["unread"] += 1
                    else:
                        # Still open? A dropped one is replaced at once.
                        if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                            raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    held.remove(s)
                    s.close()
            time.sleep(0.005)
        for s in held:
            s.close()

    def run_greedy(stop_after):
        stop = threading.Event()
        counts = {"half": 0, "unread": 0}
        ts = [threading.Thread(target=greedy_client, args=(k, stop, counts), daemon=True)
              for k in range(args.clients)]
        for t in ts:
            t.start()
        time.sleep(stop_after)
        stop.set()
        for t in ts:
            t.join(timeout=10)
        return counts

    # The misbehaving clients run in a child process, as another user if asked.
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(r)
        try:
            if args.uid is not None:
                os.setgroups([])
                os.setgid(args.uid)
                os.setuid(args.uid)
            c = run_greedy(args.seconds + 3)
            os.write(w, f"{c['half']} {c['unread']}".encode())
        finally:
            os._exit(0)
    os.close(w)
    time.sleep(1)  # let them take their connections

    gets = bad_gets = walks = bad_walks = 0
    slowest = 0.0
    t_end = time.monotonic() + args.seconds
    while time.monotonic() < t_end:
        row = rows[gets % len(rows)]
        t = time.monotonic()
        g = env.snmp("snmpget", [f"{h.CONF_COL}{h.SYSTEM}.{row}"], timeout=8, check=False)
        slowest = max(slowest, time.monotonic() - t)
        gets += 1
        vbs = h.parse_varbinds(g.stdout)
        if g.returncode != 0 or len(vbs) != 1 or vbs[0][1] != "STRING":
            bad_gets += 1
        if gets % 10 == 0:
            wk = env.snmp("snmpwalk", [f"{h.CONF_COL}{h.SYSTEM}"], timeout=8, check=False)
            walks += 1
            got = [int(n.rsplit(".", 1)[1]) for n, _, _ in h.parse_varbinds(wk.stdout)
                   if n.startswith(f"{h.CONF_COL}{h.SYSTEM}.")]
            if got != rows:
                bad_walks += 1
                h.log(f"fairness: a walk returned {len(got)} of {len(rows)} rows")

    os.waitpid(child, 0)
    counts = os.read(r, 100).decode().split()
    h.log(f"fairness: {args.clients} misbehaving clients x {args.conns} connections "
          f"({counts[0]} half frames, {counts[1]} unread requests): {gets} gets, {bad_gets} "
          f"without a value; {walks} walks, {bad_walks} incomplete; slowest get {slowest:.2f} s")
    h.check(env.svc.poll() is None, "the service died")
    h.check(bad_gets == 0 and bad_walks == 0, "the agent was starved")
    h.check(slowest < 5.0, f"a get took {slowest:.1f} s, past the module's timeout")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, options))
