#!/usr/bin/env python3
"""Power loss: sets, imports and backups while the power is cut again and
again. A shim (powercut_shim.so, with LD_PRELOAD in bootvard and in
bootvarctl) records every change to the store's files (bootvar.db, its
-wal) and to the backups, and every sync. At a cut every process is killed
with SIGKILL and the files are given what a disk could hold after losing
power then: everything up to each file's last sync, and of what came after
it (the writes since the sync may reach the disk in any order, as only a
sync orders them) a random prefix or a random subset, the last write kept
torn at a 512-byte sector; a file whose creation no sync of its folder made
durable is gone. The -shm file goes, the service starts again, and:
  - every set acknowledged before the cut is in the store (or a later
    attempt that was under way) and in the change log;
  - every import holds all of its rows or none, all when acknowledged;
  - every acknowledged backup is a sound store holding every set
    acknowledged before it began;
  - PRAGMA integrity_check is "ok".
The control case ignores the syncs (everything since the service opened
the store is undone, as a disk that lies about its syncs would) and must
lose acknowledged sets, or the test cannot see a loss at all.

usage: powercut.py [--cuts N] [--seed S] [--case NAME] [--list]
"""

import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import threading
import time

import bvharness as h
import bvdaemons  # noqa: E402 (bvharness put its folder on the path)

SHIM = os.path.join(bvdaemons.BUILD, "tests", "hardening", "powercut_shim.so")
HEAD = struct.Struct("<4sBHQQIQ")
WRITE, TRUNCATE, SYNC, CREATE = 1, 2, 3, 4
SECTOR = 512
IMPORT_ROWS = 16


def options(ap):
    ap.add_argument("--cuts", type=int, default=30, help="cuts of each kind")
    ap.add_argument("--control-cuts", type=int, default=5)
    ap.add_argument("--seed", type=int, default=None)


# ---- the records and what a disk keeps of them ----

class Op:
    __slots__ = ("kind", "path", "offset", "old_size", "old", "new", "new_len")

    def __init__(self, kind, path, offset, old_size, old, new, new_len):
        self.kind, self.path, self.offset = kind, path, offset
        self.old_size, self.old, self.new, self.new_len = old_size, old, new, new_len


def read_log(path):
    """The records of one process, in order; a torn last record (the kill
    came in the middle of its write) cannot happen, one write each."""
    with open(path, "rb") as f:
        data = f.read()
    ops, at = [], 0
    while at < len(data):
        magic, kind, plen, offset, old_size, old_len, new_len = HEAD.unpack_from(data, at)
        h.check(magic == b"BVCR", f"{path}: bad record at byte {at}")
        at += HEAD.size
        p = data[at:at + plen].decode()
        at += plen
        old = data[at:at + old_len]
        at += old_len
        new = b""
        if kind == WRITE:
            new = data[at:at + new_len]
            at += new_len
        ops.append(Op(kind, p, offset, old_size, old, new, new_len))
    return ops


class Disk:
    """What the disk holds across cuts: files created but not yet made
    durable by a sync of their folder."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.undurable = set()
        self.stats = {"unsynced": 0, "kept": 0, "torn": 0, "gone": 0, "amid": 0}

    def forget(self):
        """Drops the records so far: a clean stop made everything durable."""
        for name in os.listdir(self.logdir):
            os.unlink(os.path.join(self.logdir, name))

    def cut(self, rng, model):
        """Applies the cut to the files, then clears the records."""
        by_file = {}
        for name in sorted(os.listdir(self.logdir)):
            full = os.path.join(self.logdir, name)
            for op in read_log(full):
                if op.kind == CREATE:
                    self.undurable.add(op.path)
                elif op.kind == SYNC and os.path.isdir(op.path):
                    self.undurable = {p for p in self.undurable
                                      if os.path.dirname(p) != op.path.rstrip("/")}
                else:
                    by_file.setdefault(op.path, []).append(op)
            os.unlink(full)
        amid = False
        for path, ops in by_file.items():
            if model == "control":
                tail = [op for op in ops if op.kind != SYNC]
            else:
                last = max((i for i, op in enumerate(ops) if op.kind == SYNC), default=-1)
                tail = [op for op in ops[last + 1:] if op.kind != SYNC]
            if tail and os.path.exists(path):
                amid = True
                self._rewrite(path, tail, rng, model)
        self.stats["amid"] += amid
        for path in list(self.undurable):
            if os.path.exists(path):
                os.unlink(path)
                self.stats["gone"] += 1
        self.undurable.clear()

    def _rewrite(self, path, tail, rng, model):
        """Undoes the unsynced changes (newest first), then makes again the
        ones the model keeps, in order, the last one torn."""
        self.stats["unsynced"] += len(tail)
        fd = os.open(path, os.O_RDWR)
        try:
            for op in reversed(tail):
                os.ftruncate(fd, op.old_size)
                os.pwrite(fd, op.old, op.offset)
            if model in ("control", "none"):
                kept = []
            elif model == "prefix":
                kept = tail[:rng.randint(0, len(tail))]
            else:  # subset: any writes between two syncs may reach the disk
                kept = [op for op in tail if rng.random() < 0.5]
            self.stats["kept"] += len(kept)
            for i, op in enumerate(kept):
                if op.kind == TRUNCATE:
                    os.ftruncate(fd, op.new_len)
                    continue
                data = op.new
                if i == len(kept) - 1 and len(data) > 0:
                    # Torn at a sector: the sectors before some boundary
                    # inside the write reached the disk, the rest did not.
                    first = (op.offset // SECTOR + 1) * SECTOR
                    bounds = list(range(first, op.offset + len(data), SECTOR))
                    if bounds and rng.random() < 0.5:
                        data = data[:rng.choice(bounds) - op.offset]
                        self.stats["torn"] += 1
                os.pwrite(fd, data, op.offset)
        finally:
            os.close(fd)


# ---- the world: the service under the shim, the CLI, the workers ----

class World:
    def __init__(self, name, rng):
        h.check(os.path.exists(SHIM), f"{SHIM} is missing; build first")
        self.env = h.Env(name)
        self.rng = rng
        self.logdir = os.path.join(self.env.dir, "cut-records")
        os.mkdir(self.logdir, 0o700)
        self.disk = Disk(self.logdir)
        self.backups = os.path.join(self.env.dir, "backups")
        os.mkdir(self.backups, 0o700)
        shim_env = {"LD_PRELOAD": SHIM, "BVCUT_DIR": self.logdir,
                    "BVCUT_MATCH": "bootvar.db:" + self.backups + "/"}
        self.env.env.update(shim_env)
        self.cli_env = dict(self.env.env)
        self.lock = threading.Lock()
        self.running = set()     # CLI processes under way
        self.cutting = False
        self.start(halt=False)

    def start(self, halt=True):
        """The service again; with halt, half the time it is to stop itself
        at one of its next few hundred changes, so that the cut falls there
        (also while it starts: then it never opens its socket)."""
        self.halting = halt and self.rng.random() < 0.5
        if self.halting:
            self.env.env["BVCUT_HALT_AT"] = str(self.rng.randint(1, 300))
        else:
            self.env.env.pop("BVCUT_HALT_AT", None)
        world, sock = self.env.world, self.env.sock
        argv = [world.program("bootvard"), "--state-dir", self.env.state, "--socket", sock]
        d = world._start("bootvard", argv, dict(self.env.env), self.env.service_log)
        try:
            self.env.service = d.wait_until(
                lambda: stopped(d.pid) or bvdaemons.socket_accepts(sock), "its socket", 10, step=0.005)
        except bvdaemons.DaemonError as e:
            h.fail(f"bootvard did not start after a cut: {e}")

    def wait_for_halt(self, seconds):
        """Until the service stopped itself or seconds passed."""
        end = time.monotonic() + seconds
        while self.halting and time.monotonic() < end and not stopped(self.env.service.pid):
            time.sleep(0.005)
        if not self.halting:
            time.sleep(seconds)

    def cli(self, args, stdin=None):
        """One bootvarctl run: its exit status, or None when a cut killed it."""
        with self.lock:
            if self.cutting:
                return None
            p = subprocess.Popen([os.path.join(bvdaemons.BIN, "bootvarctl"), "--socket", self.env.sock, *args],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=self.cli_env)
            self.running.add(p)
        try:
            p.communicate(stdin.encode() if stdin else None)
        except (BrokenPipeError, OSError):
            p.wait()
        with self.lock:
            self.running.discard(p)
        return None if p.returncode < 0 else p.returncode

    def cut(self, model):
        """Power off: every process at once, the files as the model leaves
        them, no -shm; then the service again."""
        with self.lock:
            self.cutting = True
            self.env.service.send_signal(signal.SIGKILL)
            for p in list(self.running):
                p.kill()
        self.env.service.wait(timeout=10)
        while True:
            with self.lock:
                if not self.running:
                    break
            time.sleep(0.002)
        self.disk.cut(self.rng, model)
        shm = self.env.db() + "-shm"
        if os.path.exists(shm):
            os.unlink(shm)
        self.start()

    def resume(self):
        """The workers go on, once the checks after a cut are done."""
        with self.lock:
            self.cutting = False

    def wait_turn(self):
        """False (after a short pause) while a cut and its checks are under way."""
        if self.cutting:
            time.sleep(0.005)
            return False
        return True

    def query(self, sql, args=()):
        con = sqlite3.connect(f"file:{self.env.db()}?mode=ro", uri=True, timeout=5)
        try:
            return con.execute(sql, args).fetchall()
        finally:
            con.close()

    def integrity(self, what):
        res = self.env.integrity()
        h.check(res == "ok", f"integrity_check after {what}: {res}")


def stopped(pid):
    """Whether pid is stopped (by the shim's SIGSTOP), or gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t", "Z")
    except OSError:
        return True


class Setter:
    """One row's system list, set again and again; what a cut may leave."""

    def __init__(self, world, row, tag):
        self.w, self.row, self.tag = world, row, tag
        self.n = 0
        self.base = None
        self.tries = []          # [value, acknowledged] since the last check
        self.acked_total = 0
        self.last_acked = None   # survives checks: what a backup must hold

    def step(self):
        if not self.w.wait_turn():
            return
        self.n += 1
        value = f"{self.tag}-{self.n}"
        rec = [value, False]
        self.tries.append(rec)
        rc = self.w.cli(["set", str(self.row), "system", value])
        if rc == 0:
            rec[1] = True
            self.last_acked = value
        elif rc is None:
            return
        else:
            time.sleep(0.01)

    def check(self, now, logged):
        """Lost acknowledged sets since the last check; then starts anew
        from what the store holds."""
        last = max((i for i, (_, ok) in enumerate(self.tries) if ok), default=-1)
        allowed = {v for v, _ in self.tries[max(last, 0):]}
        if last < 0:
            allowed.add(self.base)
        acked = [v for v, ok in self.tries if ok]
        gone = {v for v in acked if v not in logged}
        if now not in allowed:
            gone.add(self.tries[last][0])
        lost = len(gone)
        self.acked_total += len(acked)
        self.base, self.tries = now, []
        return len(acked), lost, now in allowed


def run_workers(steps, seconds):
    """Runs each step function in a loop of its own for seconds."""
    stop = threading.Event()

    def loop(fn):
        while not stop.is_set():
            fn()

    threads = [threading.Thread(target=loop, args=(fn,), daemon=True) for fn in steps]
    for t in threads:
        t.start()
    time.sleep(seconds)
    return stop, threads


def pick_model(rng):
    return rng.choice(("none", "prefix", "subset", "subset"))


def storm(kind, args, control=False):
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    cuts = args.control_cuts if control else args.cuts
    h.log(f"powercut {kind}{' (control)' if control else ''}: {cuts} cuts, seed {seed}")
    w = World("powercut-" + kind, rng)
    rows = [101, 102, 103]
    w.env.ctl("import", stdin="".join(f"{r}\tsys-init-{r}\n" for r in rows))
    # A clean stop: the cuts start from a store that holds the rows (the
    # control undoes everything since the service opened the store).
    w.env.stop_service()
    w.disk.forget()
    w.start(halt=False)
    setters = [Setter(w, r, f"w{r}") for r in rows]
    initial = w.env.rows()
    for s in setters:
        s.base = initial[s.row][0]

    imports = []                 # [first row, acknowledged]
    next_import = [10000]

    def import_step():
        if not w.wait_turn():
            return
        first = next_import[0]
        next_import[0] += IMPORT_ROWS
        rec = [first, False]
        imports.append(rec)
        text = "".join(f"{first + i}\timp-{first + i}\n" for i in range(IMPORT_ROWS))
        rc = w.cli(["import"], stdin=text)
        rec[1] = rc == 0
        time.sleep(0.05)  # the store grows by every import: a few per cut

    backups = []                 # [path, acknowledged, {row: value acknowledged before}]
    backup_n = [0]

    def backup_step():
        if not w.wait_turn():
            return
        backup_n[0] += 1
        path = os.path.join(w.backups, f"backup-{backup_n[0]}.db")
        before = {s.row: s.last_acked for s in setters if s.last_acked}
        rec = [path, False, before]
        backups.append(rec)
        rc = w.cli(["--state-dir", w.env.state, "backup", path])
        rec[1] = rc == 0
        time.sleep(0.02)

    steps = [s.step for s in setters]
    if kind == "imports":
        steps.append(import_step)
    if kind == "backups":
        steps.append(backup_step)

    stop, threads = run_workers(steps, 0)
    totals = {"cuts": 0, "acked": 0, "lost": 0, "imports": 0, "imports_acked": 0,
              "partial": 0, "import_lost": 0, "backups_acked": 0, "backups_bad": 0}
    t0 = time.monotonic()
    for k in range(cuts):
        w.wait_for_halt(rng.uniform(0.05, 0.3))
        model = "control" if control else pick_model(rng)
        w.cut(model)
        totals["cuts"] += 1
        # ---- what the disk kept ----
        w.integrity(f"cut {k} ({model})")
        stored = {r: v for r, v in w.query("SELECT idx, bootimage FROM config WHERE idx IN (101, 102, 103)")}
        for s in setters:
            acked_now = [v for v, ok in s.tries if ok]
            logged = {v for (v,) in w.query(
                "SELECT new FROM change_log WHERE idx = ? AND list = 'system' AND action = 'set'",
                (s.row,))} if acked_now else set()
            n, lost, ok = s.check(stored.get(s.row), logged)
            totals["acked"] += n
            totals["lost"] += lost
            if not control:
                h.check(lost == 0, f"cut {k} ({model}): row {s.row} lost {lost} acknowledged "
                                   f"set(s); store holds {stored.get(s.row)!r}")
        if kind == "imports":
            for rec in imports:
                first, acked = rec
                (n,), = w.query("SELECT count(*) FROM config WHERE idx >= ? AND idx < ?",
                                (first, first + IMPORT_ROWS))
                totals["imports"] += 1
                totals["imports_acked"] += acked
                bad_partial = n not in (0, IMPORT_ROWS)
                bad_lost = acked and n != IMPORT_ROWS
                totals["partial"] += bad_partial
                totals["import_lost"] += bad_lost
                h.check(not bad_partial and not bad_lost,
                        f"cut {k} ({model}): import of rows {first}.. holds {n} of "
                        f"{IMPORT_ROWS} rows, acknowledged {acked}")
            imports.clear()
        if kind == "backups":
            for path, acked, before in backups:
                if acked:
                    totals["backups_acked"] += 1
                    fault = check_backup(path, before)
                    totals["backups_bad"] += fault is not None
                    h.check(fault is None, f"cut {k} ({model}): acknowledged backup {path}: {fault}")
                if os.path.exists(path):
                    os.unlink(path)
            backups.clear()
        w.resume()
    elapsed = time.monotonic() - t0
    stop.set()
    for t in threads:
        t.join(timeout=60)
    w.env.stop_service()
    w.integrity("the end")
    st = w.disk.stats
    h.log(f"powercut {kind}{' (control)' if control else ''}: {totals['cuts']} cuts in "
          f"{elapsed:.1f} s; {totals['acked']} sets acknowledged, {totals['lost']} lost; "
          + (f"{totals['imports']} imports ({totals['imports_acked']} acknowledged), "
             f"{totals['partial']} partial, {totals['import_lost']} acknowledged lost; "
             if kind == "imports" else "")
          + (f"{totals['backups_acked']} backups acknowledged, {totals['backups_bad']} unsound or "
             f"short; " if kind == "backups" else "")
          + f"{st['amid']} cuts amid unsynced changes ({st['unsynced']} changes, kept "
            f"{st['kept']}, torn {st['torn']}), "
            f"files gone {st['gone']}; integrity ok after every cut")
    return totals


def check_backup(path, before):
    """None when the backup is a sound store holding each set acknowledged
    before it began; else what is wrong."""
    if not os.path.exists(path):
        return "gone"
    try:
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            res = con.execute("PRAGMA integrity_check").fetchone()[0]
            if res != "ok":
                return f"integrity_check: {res}"
            for row, value in before.items():
                (n,), = con.execute("SELECT count(*) FROM change_log WHERE idx = ? AND new = ?",
                                    (row, value)).fetchall()
                if n != 1:
                    return f"row {row}: {value!r}, acknowledged before it began, is missing"
        finally:
            con.close()
    except sqlite3.DatabaseError as e:
        return f"not a store: {e}"
    return None


# Each kind of storm, and the count that shows it acknowledged something.
STORMS = (("sets", "acked"), ("imports", "imports_acked"), ("backups", "backups_acked"))


def storm_case(kind, acked):
    def case(_, args):
        t = storm(kind, args)
        h.check(t[acked] > 0, f"no {kind[:-1]} was acknowledged")
    h.case(kind, shared=False)(case)


for _kind, _acked in STORMS:
    storm_case(_kind, _acked)


@h.case("control", shared=False)
def control(_, args):
    t = storm("sets", args, control=True)
    h.check(t["acked"] > 0, "control: no set was acknowledged")
    h.check(t["lost"] > 0, f"control: syncs ignored, yet none of {t['acked']} acknowledged "
                           "sets was lost: the test cannot see a loss")


if __name__ == "__main__":
    sys.exit(h.main(__doc__, options))
