"""Shared pieces of the hardening tests: the runner that makes each script
a set of cases chosen one by one, a private world of bvdaemons (state
directory, the service and the agent on free loopback ports), Net-SNMP's
command-line managers, and small checks. Every daemon a test starts is
stopped when the test ends, whatever happens."""

import argparse
import atexit
import json
import os
import random
import secrets
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
from bvdaemons import BUILD, MODULE, DaemonError, Daemon, access_conf, v3_args  # noqa: E402,F401
from bvdaemons import free_port as free_udp_port  # noqa: E402
from bvdaemons import parse_varbinds  # noqa: E402,F401

import bvwire  # noqa: E402
from bvwire import KICKSTART, ROOT, SYSTEM, request_frame  # noqa: E402,F401

PROC_COL = bvwire.PROC + "."   # processor columns: bvwire.PROC_COLUMNS
CONF_COL = bvwire.CONF + "."   # configuration columns: bvwire.CONF_COLUMNS
LIST_NAME = bvwire.LISTS       # the two writable list columns
NAME_COL = bvwire.column_number(bvwire.CONF_ENTRY, "oeExtConfigRegName")  # read-only

BIN = lambda name: os.path.join(bvdaemons.BIN, name)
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
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Env:
    """One private world: state directory, service, agent."""

    def __init__(self, name, keep=False):
        self.world = bvdaemons.World(prefix=f"bootvar-{name}-", socket_path=None)
        self.dir = self.world.dir
        self.state = self.world.state
        self.port = None
        self.svc = None
        self.agent = None
        self.svc_log = os.path.join(self.dir, "bootvard.log")
        self.agent_log = os.path.join(self.dir, "agent.log")
        self.read_community = "public"
        self.write_community = "w" + secrets.token_hex(12)
        self.v3user = "hardening-admin"
        self.auth_pass = "a" + secrets.token_hex(10)
        self.priv_pass = "p" + secrets.token_hex(10)
        self.env = self.world.env
        self.env["BOOTVAR_SOCKET"] = self.sock
        self.tool_env = self.world.tool_env
        self.env["BOOTVAR_TRACE_FILE"] = os.path.join(self.state, "trace-history")
        self.env.pop("BOOTVAR_TEST_DELAY_MS", None)
        # Long runs check every change against the log: keep all of it.
        self.env["BOOTVAR_HISTORY_KEEP"] = "10000000"
        self.keep = keep
        atexit.register(self._remove)

    @property
    def sock(self):
        return self.world.sock

    @sock.setter
    def sock(self, path):
        self.world.sock = path

    def _remove(self):
        bvdaemons.stop_all()
        self.world.close(keep=self.keep)

    # ---- service ----

    def start_service(self, delay_ms=None, extra=()):
        env = dict(self.env)
        if delay_ms is not None:
            env["BOOTVAR_TEST_DELAY_MS"] = str(delay_ms)
        try:
            self.svc = self.world.start_service(args=extra, env=env, log=self.svc_log,
                                                ready="connect", socket_arg=True)
        except DaemonError as e:
            fail(f"bootvard did not open its socket: {e}")
        return self.svc

    def kill_service(self, sig=signal.SIGKILL):
        if sig == signal.SIGSTOP:
            bvdaemons.pause(self.svc.pid)
            return
        self.svc.send_signal(sig)
        if sig in (signal.SIGKILL, signal.SIGTERM):
            self.svc.wait(timeout=10)

    def stop_service(self):
        if self.svc:
            self.svc.stop(timeout=10)

    # ---- agent ----

    def write_agent_conf(self, extra=""):
        conf = os.path.join(self.dir, "agent.conf")
        os.makedirs(self.env["SNMP_PERSISTENT_DIR"], mode=0o700, exist_ok=True)
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(access_conf(self.read_community, self.write_community, self.v3user,
                                self.auth_pass, self.priv_pass, versions=("v2c",)))
            f.write(f"module {MODULE}\n{extra}")
        return conf

    def start_agent(self, extra_conf="", address=None):
        if self.port is None:
            self.port = free_udp_port()
        conf = self.write_agent_conf(extra_conf)
        addr = address or f"udp:127.0.0.1:{self.port}"

        def answers():
            r = self.snmp("snmpget", [ROOT + ".1.2.1.3.22"], timeout=1, check=False)
            return r.returncode == 0 or "Timeout" not in r.stderr
        try:
            self.agent = self.world.start_agent(conf, [addr], first=["-f"], args=["-Le"],
                                                log=self.agent_log, ready=answers, timeout=15)
        except DaemonError as e:
            fail(f"bootvar-agent did not answer: {e}")
        return self.agent

    def stop_agent(self):
        if self.agent:
            self.agent.stop(timeout=10)

    # ---- managers ----

    def auth(self, v3=False, write=False):
        if v3:
            return v3_args(self.v3user, self.auth_pass, self.priv_pass)
        return ["-v2c", "-c", self.write_community if write else self.read_community]

    def snmp(self, tool, args, v3=False, write=False, timeout=6, retries=0, check=True):
        cmd = [tool, *self.auth(v3, write), "-On", "-Oe", "-t", str(timeout), "-r", str(retries),
               "-M", "/dev/null", f"udp:127.0.0.1:{self.port}", *args]
        r = subprocess.run(cmd, capture_output=True, text=True, errors="replace", env=self.tool_env,
                           timeout=timeout * (retries + 1) * 4 + 20)
        if check and r.returncode != 0:
            fail(f"{' '.join(cmd[:1] + args)}: {r.stderr.strip()}")
        return r

    def ctl(self, *args, check=True, stdin=None, json_out=False):
        cmd = [BIN("bootvarctl"), "--socket", self.sock] + (["--json"] if json_out else []) + list(args)
        r = subprocess.run(cmd, capture_output=True, text=True, env=self.env, input=stdin,
                           timeout=60)
        if check and r.returncode != 0:
            fail(f"bootvarctl {' '.join(args)}: {r.returncode} {r.stderr.strip()}")
        return json.loads(r.stdout) if json_out and r.returncode == 0 else r

    def rows(self):
        """The store's rows as {index: (system, kickstart)} through the CLI."""
        return {r["index"]: (r["system"], r["kickstart"]) for r in self.ctl("list", json_out=True)}

    def history(self, limit=1000000):
        return self.ctl("history", "--limit", str(limit), json_out=True)

    def db(self):
        return os.path.join(self.state, "bootvar.db")

    def integrity(self):
        con = sqlite3.connect(f"file:{self.db()}?mode=ro", uri=True)
        try:
            return con.execute("PRAGMA integrity_check").fetchone()[0]
        finally:
            con.close()


def set_value(env, column, index, value, v3=False):
    """One set through the agent: (acknowledged, error text)."""
    r = env.snmp("snmpset", [f"{CONF_COL}{column}.{index}", "s", value], v3=v3, write=True,
                 check=False)
    return r.returncode == 0, r.stderr.strip()


def rnd_value(tag, n):
    """A value nobody else writes: who, which attempt, and some padding."""
    return f"{tag}-{n}-" + "".join(random.choice("abcdefghij") for _ in range(random.randint(0, 24)))
