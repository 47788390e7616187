#!/usr/bin/env python3
"""Load: eight managers at once against one agent (walks, bulk walks, gets
and sets; half SNMPv2c, half SNMPv3 authPriv), while misbehaving clients
hammer the service's socket directly: some send half a frame and stall,
some pipeline requests and never read a reply.

Checked: every answer is right (walks hold exactly the rows there are, in
order, with values each row's only writer has sent; a manager reads back
what it set), no manager waits longer than the service's own timeout, no
daemon dies, the managers are served evenly, and the resident size of
both daemons stays flat after the warm-up.

usage: load.py [--seconds N] [--managers N] [--case NAME] [--list]
"""

import os
import random
import socket
import struct
import sys
import threading
import time

import bvharness as h
import bvdaemons  # noqa: E402 (bvharness put its folder on the path)
import bvwire

# The processor table's counter and the two halves it is made of.
MEMORY, MEMORY_LOW, MEMORY_HIGH = (
    bvwire.column_number(bvwire.PROC_ENTRY, name)
    for name in ("oeExtProcMemorySize", "oeExtProcMemorySizeLow", "oeExtProcMemorySizeHigh"))


def list_at(col):
    """Where a list column's value is in a row of env.rows(): system, kickstart."""
    return 0 if col == bvwire.SYSTEM else 1


def options(ap):
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--managers", type=int, default=8)
    ap.add_argument("--stuck", type=int, default=16, help="misbehaving socket clients")
    ap.add_argument("--rss-growth-kib", type=int, default=4096)


@h.case("load", shared=False)
def load(_, args):
    SERVICE_TIMEOUT = 5.0  # the module's exchange timeout
    LIMIT = SERVICE_TIMEOUT + 1.0

    env = h.Env("load")
    env.start_service()
    env.start_agent()

    own_rows = list(range(201, 201 + args.managers))
    env.ctl("import", stdin="".join(f"{r}\tsys-init-{r}\tks-init-{r}\n" for r in own_rows))
    static = env.rows()
    written = {r: {bvwire.SYSTEM: {static[r][0]}, bvwire.KICKSTART: {static[r][1]}} for r in own_rows}
    all_rows = sorted(static)

    stop = threading.Event()
    errors = []
    stats_lock = threading.Lock()
    ops = [dict(walk=0, bulkwalk=0, get=0, set=0) for _ in range(args.managers)]
    worst = [0.0] * args.managers

    def bad(msg):
        with stats_lock:
            errors.append(msg)
        stop.set()

    def check_config(vbs, who):
        """A walk of the configuration table: all columns, all rows, right values."""
        got = {}
        for name, typ, val in vbs:
            if not name.startswith(bvwire.CONF + "."):
                continue
            col, idx = map(int, name[len(bvwire.CONF) + 1:].split("."))
            got.setdefault(col, []).append((idx, val))
        for col in (c.number for c in bvwire.CONF_COLUMNS):
            idxs = [i for i, _ in got.get(col, [])]
            if idxs != all_rows:
                return bad(f"{who}: column {col} walked rows {idxs}, want {all_rows}")
            for idx, val in got[col]:
                if col in bvwire.EMPTY:
                    if val != "":
                        return bad(f"{who}: column {col}.{idx} = {val!r}")
                elif col in bvwire.SERVICE_KEPT:
                    continue  # moves with the row's changes: its rows are checked above
                elif idx in written:
                    if val not in written[idx][col]:
                        return bad(f"{who}: {col}.{idx} = {val!r}, never written")
                elif val != static[idx][list_at(col)]:
                    return bad(f"{who}: {col}.{idx} = {val!r}, want {static[idx][list_at(col)]!r}")

    def check_processor(vbs, who):
        vals = {}
        for name, typ, val in vbs:
            if name.startswith(bvwire.PROC + "."):
                col, idx = map(int, name[len(bvwire.PROC) + 1:].split("."))
                vals[(col, idx)] = int(val)
        if not vals:
            return bad(f"{who}: no processor rows")
        for (col, idx), v in vals.items():
            if col == MEMORY and v != (vals[(MEMORY_HIGH, idx)] << 32 | vals[(MEMORY_LOW, idx)]):
                return bad(f"{who}: processor {idx}: counter {v} is not value4:value1")

    def manager(m):
        v3 = m % 2 == 1
        who = f"manager {m} ({'v3' if v3 else 'v2c'})"
        row = own_rows[m]
        n = 0
        rnd = random.Random(m)
        while not stop.is_set():
            op = rnd.choice(("walk", "bulkwalk", "get", "set", "set"))
            t = time.monotonic()
            if op == "walk":
                r = env.snmp("snmpwalk", bvwire.ROOT + ".1.2", version=h.version(v3))
                ok = r.returncode == 0
                if ok:
                    check_config(bvdaemons.parse_varbinds(r.stdout), who)
            elif op == "bulkwalk":
                r = env.snmp("snmpbulkwalk", "-Cr10", bvwire.ROOT, version=h.version(v3))
                ok = r.returncode == 0
                if ok:
                    vbs = bvdaemons.parse_varbinds(r.stdout)
                    check_config(vbs, who)
                    check_processor(vbs, who)
            elif op == "get":
                other = rnd.choice(all_rows)
                r = env.snmp("snmpget", f"{bvwire.CONF}.{bvwire.SYSTEM}.{row}",
                             f"{bvwire.CONF}.{bvwire.KICKSTART}.{other}",
                             f"{bvwire.PROC}.{MEMORY_LOW}.22", version=h.version(v3))
                ok = r.returncode == 0
                if ok:
                    vbs = bvdaemons.parse_varbinds(r.stdout)
                    if len(vbs) != 3:
                        bad(f"{who}: get gave {vbs}")
                    elif vbs[0][2] not in written[row][bvwire.SYSTEM]:
                        bad(f"{who}: own row reads {vbs[0][2]!r}")
            else:
                column = rnd.choice((bvwire.SYSTEM, bvwire.KICKSTART))
                n += 1
                value = h.rnd_value(f"m{m}", n)
                written[row][column].add(value)
                ok, err = h.set_value(env, column, row, value, v3=v3)
                r = None
                if ok:
                    g = env.snmp("snmpget", f"{bvwire.CONF}.{column}.{row}", version=h.version(v3))
                    vbs = bvdaemons.parse_varbinds(g.stdout)
                    if g.returncode != 0 or not vbs or vbs[0][2] != value:
                        bad(f"{who}: set {value!r} reads back {vbs}")
            dt = time.monotonic() - t
            with stats_lock:
                worst[m] = max(worst[m], dt)
                ops[m][op] += 1
            if not ok:
                bad(f"{who}: {op} failed: {(r.stderr if r else err).strip()[:200]}")
            # Each request of a walk is bounded by the tool's own timeout (6 s,
            # beyond the service's 5 s); a get is one request, a set two.
            if op in ("get", "set") and dt > LIMIT * (2 if op == "set" else 1):
                bad(f"{who}: {op} took {dt:.1f} s")

    # ---- clients that misbehave on the service's socket ----

    def frame(seq, opcode, req_type, payload):
        return bvwire.request_frame(seq, opcode, req_type, payload, "stuck")

    GET22 = bvwire.get_request(22)
    CONFIG, GET, GETNEXT = bvwire.OPCODE["config"], bvwire.TYPE["get"], bvwire.TYPE["getnext"]
    stuck_stats = {"half": 0, "flood": 0}

    def stuck_client(k):
        rnd = random.Random(1000 + k)
        while not stop.is_set():
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(1)
                s.connect(env.sock)
                if k % 2 == 0:
                    # Half a frame, then nothing: the service must drop it, not wait.
                    s.sendall(frame(1, CONFIG, GET, GET22)[: rnd.randint(1, 300)])
                    stuck_stats["half"] += 1
                    stop.wait(rnd.uniform(0.5, 3))
                else:
                    # Requests as fast as the socket takes them; replies never read.
                    s.setblocking(False)
                    seq = 0
                    t_end = time.monotonic() + rnd.uniform(0.5, 3)
                    while time.monotonic() < t_end and not stop.is_set():
                        try:
                            s.send(frame(seq, CONFIG, GETNEXT, GET22))
                            seq += 1
                        except BlockingIOError:
                            time.sleep(0.01)
                        except OSError:
                            break
                    stuck_stats["flood"] += seq
                s.close()
            except OSError:
                time.sleep(0.05)

    # Well-behaved clients of the service itself, beside the agent and the
    # misbehaving ones: each must be served about as often as the others.
    direct = [0] * 4
    direct_worst = [0.0] * 4

    def direct_client(k):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(LIMIT)
            s.connect(env.sock)
            seq = 0
            while not stop.is_set():
                seq += 1
                t = time.monotonic()
                s.sendall(frame(seq, CONFIG, GET, GET22))
                head = b""
                while len(head) < bvwire.FRAME["reply_header_len"]:
                    chunk = s.recv(bvwire.FRAME["reply_header_len"] - len(head))
                    if not chunk:
                        return bad(f"direct client {k}: service closed the connection")
                    head += chunk
                magic, _, _, rseq, result, plen = struct.unpack(bvwire.REPLY_HEADER, head)
                body = b""
                while len(body) < plen:
                    chunk = s.recv(plen - len(body))
                    if not chunk:
                        return bad(f"direct client {k}: reply cut short")
                    body += chunk
                if rseq != seq or result != 0 or plen != bvwire.ROW["size"] or body[:4] != bvwire.u32(22):
                    return bad(f"direct client {k}: reply seq {rseq} result {result} length {plen}")
                direct_worst[k] = max(direct_worst[k], time.monotonic() - t)
                direct[k] += 1
        except OSError as e:
            bad(f"direct client {k}: {e}")

    threads = [threading.Thread(target=manager, args=(m,), daemon=True) for m in range(args.managers)]
    threads += [threading.Thread(target=direct_client, args=(k,), daemon=True) for k in range(len(direct))]
    threads += [threading.Thread(target=stuck_client, args=(k,), daemon=True) for k in range(args.stuck)]
    t0 = time.monotonic()
    for t in threads:
        t.start()

    warm = min(5.0, args.seconds / 4)
    stop.wait(warm)
    base = {"agent": h.rss_kib(env.agent.pid), "service": h.rss_kib(env.service.pid)}
    peak = dict(base)
    while not stop.is_set() and time.monotonic() - t0 < args.seconds:
        stop.wait(1)
        for who, p in (("agent", env.agent), ("service", env.service)):
            if p.poll() is not None:
                bad(f"{who} died with {p.returncode}")
            else:
                peak[who] = max(peak[who], h.rss_kib(p.pid))
    end = {"agent": h.rss_kib(env.agent.pid), "service": h.rss_kib(env.service.pid)}
    stop.set()
    for t in threads:
        t.join(timeout=60)
    elapsed = time.monotonic() - t0

    total = [sum(o.values()) for o in ops]
    h.log(f"load: {args.managers} managers for {elapsed:.0f} s: {sum(total)} operations "
          f"({', '.join(f'{k} {sum(o[k] for o in ops)}' for k in ops[0])}); per manager "
          f"{min(total)}..{max(total)}; slowest answer {max(worst):.2f} s")
    h.log(f"load: {len(direct)} direct service clients: {min(direct)}..{max(direct)} requests each, "
          f"slowest reply {max(direct_worst) * 1000:.0f} ms")
    h.log(f"load: misbehaving clients: {stuck_stats['half']} half frames, "
          f"{stuck_stats['flood']} unread requests")
    for who in ("agent", "service"):
        h.log(f"load: {who} resident size after warm-up {base[who]} KiB, peak {peak[who]} KiB, "
              f"end {end[who]} KiB")
    if errors:
        for e in errors[:10]:
            h.log("load:", e)
        h.fail(f"{len(errors)} wrong or failed answers")
    for who in ("agent", "service"):
        h.check(end[who] - base[who] <= args.rss_growth_kib,
                f"{who} grew by {end[who] - base[who]} KiB")
    mean = sum(total) / len(total)
    h.check(min(total) >= mean / 4, f"a manager was starved: {total}")
    h.check(min(direct) >= max(direct) / 4, f"a direct client was starved: {direct}")
    h.check(env.agent.poll() is None and env.service.poll() is None, "a daemon died")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, options))
