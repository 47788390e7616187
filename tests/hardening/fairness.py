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

The import case (root needed too) has that user hold two imports of 10,000
rows open and renew them, while root imports one row after another.

usage: fairness.py [--seconds N] [--clients N] [--conns N] [--uid UID] [--case NAME] [--list]
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import bvharness as h
import bvdaemons  # noqa: E402 (bvharness put its folder on the path)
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
        return bvwire.request_frame(seq, opcode, req_type, payload, "greedy")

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
        g = env.snmp("snmpget", f"{bvwire.CONF}.{bvwire.SYSTEM}.{row}", timeout=8)
        slowest = max(slowest, time.monotonic() - t)
        gets += 1
        vbs = bvdaemons.parse_varbinds(g.stdout)
        if g.returncode != 0 or len(vbs) != 1 or vbs[0][1] != "STRING":
            bad_gets += 1
        if gets % 10 == 0:
            wk = env.snmp("snmpwalk", f"{bvwire.CONF}.{bvwire.SYSTEM}", timeout=8)
            walks += 1
            got = [int(n.rsplit(".", 1)[1]) for n, _, _ in bvdaemons.parse_varbinds(wk.stdout)
                   if n.startswith(f"{bvwire.CONF}.{bvwire.SYSTEM}.")]
            if got != rows:
                bad_walks += 1
                h.log(f"fairness: a walk returned {len(got)} of {len(rows)} rows")

    os.waitpid(child, 0)
    counts = os.read(r, 100).decode().split()
    h.log(f"fairness: {args.clients} misbehaving clients x {args.conns} connections "
          f"({counts[0]} half frames, {counts[1]} unread requests): {gets} gets, {bad_gets} "
          f"without a value; {walks} walks, {bad_walks} incomplete; slowest get {slowest:.2f} s")
    h.check(env.service.poll() is None, "the service died")
    h.check(bad_gets == 0 and bad_walks == 0, "the agent was starved")
    h.check(slowest < 5.0, f"a get took {slowest:.1f} s, past the module's timeout")




def result_code(name):
    """A result code's value, read from the header that defines it."""
    path = os.path.join(bvdaemons.SOURCE, "platform", "include", "platform", "result_codes.h")
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[:2] == ["#define", name]:
                return int(parts[2], 16)
    raise RuntimeError(f"no {name} in {path}")


def hold_import(sock_path, first, user):
    """Begins an import on a new connection and sends it a full import's
    rows: (the connection, the first refusal or 0)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    seq = 0
    head_len = bvwire.FRAME["reply_header_len"]
    row_size, per_frame, max_rows = (bvwire.IMPORT[k] for k in ("row_size", "rows_per_frame", "max_rows"))

    def row(index):
        r = bytearray(row_size)
        struct.pack_into(">I", r, bvwire.IMPORT["index"], index)
        r[bvwire.IMPORT["bootimage"]] = ord("s")
        return bytes(r)

    def call(req_type, payload):
        nonlocal seq
        seq += 1
        s.sendall(bvwire.request_frame(seq, bvwire.OPCODE["config"], req_type, payload, user))
        head = b""
        while len(head) < head_len:
            chunk = s.recv(head_len - len(head))
            if not chunk:
                raise ConnectionResetError("the service closed the connection")
            head += chunk
        _, _, _, rseq, result, n = struct.unpack(bvwire.REPLY_HEADER, head)
        while n:
            n -= len(s.recv(n))
        return result & 0xFFFFFFFF

    rc = call(bvwire.TYPE["import_begin"], b"")
    for at in range(0, max_rows, per_frame):
        if rc:
            break
        rows = b"".join(row(first + at + k) for k in range(min(per_frame, max_rows - at)))
        rc = call(bvwire.TYPE["import_rows"], rows)
    return s, rc


@h.case("import-starvation", shared=False)
def import_starvation(_, args):
    """Another user holds two imports of 10,000 rows open and renews them
    (begins each again, refills it) for the whole run. Root's one-row import
    goes through every time; the other user's second import is refused as
    its own user's bound, and its CLI says so rather than blaming the
    connection."""
    if os.geteuid() != 0:
        raise h.Skipped("running the other user's imports as another user needs root")
    uid = args.uid if args.uid >= 0 else 65534
    user_full = result_code("RESULT_BOOTVAR_IMPORT_USER_FULL")
    env = h.Env("starve")
    env.start_service(extra=["--allow-users", f"0,{uid}"])
    os.chmod(env.dir, 0o711)
    os.chmod(env.state, 0o711)
    os.chmod(env.sock, 0o666)

    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(r)
        code = 1
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            t_end = time.monotonic() + args.seconds + 2
            renewals, second = 0, []
            while time.monotonic() < t_end:
                a, rc_a = hold_import(env.sock, 5_000_000, "starver")
                b, rc_b = hold_import(env.sock, 6_000_000, "starver")
                second.append(rc_b)
                if renewals == 0:
                    os.write(w, b"held\n")
                if rc_a != 0:
                    os.write(w, f"first import refused {rc_a:#x}\n".encode())
                renewals += 1
                time.sleep(0.5)  # held open, then renewed
                a.close()
                b.close()
            refused = sum(1 for rc in second if rc == user_full)
            os.write(w, f"done {renewals} {refused}\n".encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    reader = os.fdopen(r)
    first_line = reader.readline().strip()
    h.check(first_line == "held", f"the other user's imports: {first_line!r}")

    # The other user's own CLI import meanwhile: refused, naming its own imports.
    cli = subprocess.run([os.path.join(bvdaemons.BIN, "bootvarctl"), "--socket", env.sock, "import"],
                         input="7000001\tx\n", capture_output=True, text=True, env=env.env,
                         timeout=60, preexec_fn=lambda: (os.setgroups([]), os.setgid(uid),
                                                         os.setuid(uid)))
    h.log(f"fairness: the other user's CLI import: {cli.returncode} {cli.stderr.strip()}")

    done = refused_root = 0
    t_end = time.monotonic() + args.seconds
    while time.monotonic() < t_end:
        row = 8_000_000 + done + refused_root
        c = env.run_ctl("import", stdin=f"{row}\troot-{row}\n")
        if c.returncode == 0:
            done += 1
        else:
            refused_root += 1
            h.log(f"fairness: root's import refused: {c.stderr.strip()}")
    os.waitpid(child, 0)
    rest = reader.read().split()
    h.log(f"fairness: another user renewing two imports of {bvwire.IMPORT['max_rows']} rows "
          f"({' '.join(rest)}): root's one-row imports {done} through, {refused_root} refused")
    h.check(env.service.poll() is None, "the service died")
    h.check(refused_root == 0 and done > 0, "root's import was starved")
    h.check(rest[:1] == ["done"] and int(rest[2]) == int(rest[1]),
            f"the other user's second import was not refused at its own bound every time: {rest}")
    h.check(cli.returncode == 1 and "other imports of this user" in cli.stderr,
            f"the other user's import at its bound: {cli.returncode} {cli.stderr.strip()}")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, options))
