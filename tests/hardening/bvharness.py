"""The hardening scripts' own layer on bvdaemons: the runner that makes
each script a set of cases chosen one by one, small checks, and Env, a
bvdaemons.System as these scripts use it (a trace file and the whole change
log kept, managers that never retry). The daemons start, wait and stop
through bvdaemons; every daemon a test starts is stopped when the test
ends, whatever happens."""

import argparse
import atexit
import os
import random
import signal
import sqlite3
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
import bvwire  # noqa: E402

SKIP = 77  # ctest's SKIP_RETURN_CODE


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def fail(msg):
    log("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


# ---- cases ----

class Skipped(Exception):
    """A case that cannot run here (it needs root, say); the text says why."""


_cases = []   # (name, function, run by default, uses the shared set-up)


def case(name, default=True, shared=True):
    """Makes function(ctx, args) a case of the script: ctx is what the
    script's set-up returned (shared), or None (not shared)."""
    def add(fn):
        _cases.append((name, fn, default, shared))
        return fn
    return add


def main(doc, options=None, setup=None, teardown=None):
    """Runs the script's cases: every default one in order, or those named
    with --case (as often as wanted); --list names them. The set-up runs once,
    before the first case that shares it, the tear-down after the last.
    Exits 1 at the first failed check, 77 (a skip) when every chosen case
    was skipped."""
    script = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    names = [c[0] for c in _cases]
    ap = argparse.ArgumentParser(description=doc.strip().splitlines()[0],
                                 epilog="cases: " + ", ".join(names))
    ap.add_argument("--case", action="append", choices=names, metavar="NAME",
                    help="run only this case (repeatable; --list names them)")
    ap.add_argument("--list", action="store_true", help="name the cases and stop")
    if options:
        options(ap)
    args = ap.parse_args()
    if args.list:
        for name, _, default, _ in _cases:
            print(name if default else name + "  (only when named)")
        return 0
    chosen = [c for c in _cases if (c[0] in args.case if args.case else c[2])]
    ctx = None
    skipped = 0
    for name, fn, _, shared in chosen:
        if shared and ctx is None and setup is not None:
            ctx = setup(args)
        log(f"{script}: case {name}")
        try:
            fn(ctx if shared else None, args)
        except Skipped as e:
            log(f"{script}: case {name} SKIPPED: {e}")
            skipped += 1
    if ctx is not None and teardown is not None:
        teardown(ctx, args)
    if chosen and skipped == len(chosen):
        return SKIP
    log(f"{script}: PASS")
    return 0


def rss_kib(pid):
    return bvdaemons.status_field(pid, "VmRSS") or 0


class Env(bvdaemons.System):
    """One private world (name in its directory's name) with the service
    and the agent. The agent's managers use SNMPv2c or SNMPv3 and never
    retry: a retried set would be a second request the checks did not
    count."""

    SNMP_TIMEOUT = 6
    SNMP_RETRIES = 0

    def __init__(self, name, keep=False):
        super().__init__(prefix=f"bootvar-{name}-", modules=(), agent_args=["-f", "-Le"],
                         versions=("v2c",), v3_user="hardening-admin")
        self.env["BOOTVAR_SOCKET"] = self.sock
        self.env["BOOTVAR_TRACE_FILE"] = os.path.join(self.state, "trace-history")
        self.env.pop("BOOTVAR_TEST_DELAY_MS", None)
        # Long runs check every change against the log: keep all of it.
        self.env["BOOTVAR_HISTORY_KEEP"] = "10000000"
        self.keep = keep
        atexit.register(self._remove)

    def _remove(self):
        bvdaemons.stop_all()
        self.close(keep=self.keep)

    # ---- service ----

    def start_service(self, delay_ms=None, extra=()):
        """The service on the world's socket, once it takes a connection;
        delay_ms slows each of its answers (BOOTVAR_TEST_DELAY_MS)."""
        env = dict(self.env)
        if delay_ms is not None:
            env["BOOTVAR_TEST_DELAY_MS"] = str(delay_ms)
        try:
            return super().start_service(args=extra, env=env, ready="connect", socket_arg=True)
        except bvdaemons.DaemonError as e:
            fail(f"bootvard did not open its socket: {e}")

    def kill_service(self, sig=signal.SIGKILL):
        if sig == signal.SIGSTOP:
            bvdaemons.pause(self.service.pid)
            return
        self.service.send_signal(sig)
        if sig in (signal.SIGKILL, signal.SIGTERM):
            self.service.wait(timeout=10)

    # ---- agent ----

    def start_agent(self, extra_conf="", address=None):
        """The agent with the module named in its configuration (so a
        reload reads it again) after extra_conf, on address or this world's
        port, once it answers."""
        self.write_conf(f"module {bvdaemons.MODULE}\n{extra_conf}")
        try:
            return super().start_agent(timeout=15, listen=[address] if address else None)
        except bvdaemons.DaemonError as e:
            fail(f"bootvar-agent did not answer: {e}")

    # ---- managers and the store ----

    def rows(self):
        """The store's rows as {index: (system, kickstart)} through the CLI."""
        return {r["index"]: (r["system"], r["kickstart"]) for r in self.ctl("list")}

    def db(self):
        return os.path.join(self.state, "bootvar.db")

    def integrity(self):
        con = sqlite3.connect(f"file:{self.db()}?mode=ro", uri=True)
        try:
            return con.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            con.close()


def version(v3):
    """The SNMP version of a manager: SNMPv3 (authPriv) or SNMPv2c."""
    return "3" if v3 else "2c"


def set_value(env, column, index, value, v3=False):
    """One set through the agent: (acknowledged, error text)."""
    r = env.set((f"{bvwire.CONF}.{column}.{index}", "s", value), version=version(v3))
    return r.returncode == 0, r.stderr.strip()


def rnd_value(tag, n):
    """A value nobody else writes: who, which attempt, and some padding."""
    return f"{tag}-{n}-" + "".join(random.choice("abcdefghij") for _ in range(random.randint(0, 24)))
