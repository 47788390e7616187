"""Shared pieces of the hardening tests: a private state directory, the
service and the agent on free loopback ports, Net-SNMP's command-line
managers, and small checks. Every daemon a test starts is stopped when the
test ends, whatever happens. What the system tests' harness already has
(the agent's access lines, manager options, free ports, output parsing) is
taken from it."""

import atexit
import json
import os
import random
import secrets
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from harness import ROOT, access_conf, parse_varbinds, private_snmp_env, v3_args  # noqa: E402
from harness import free_port as free_udp_port  # noqa: E402

PROC_COL = ROOT + ".1.1.1."    # processor columns 1..5
CONF_COL = ROOT + ".1.2.1."    # configuration columns 1..4
SYSTEM, KICKSTART = 3, 4       # the two writable list columns
LIST_NAME = {SYSTEM: "system", KICKSTART: "kickstart"}

BUILD = os.environ.get("BOOTVAR_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
BIN = lambda name: os.path.join(BUILD, "bin", name)
MODULE = os.path.join(BUILD, "lib", "libbootvarsnmp.so")

_procs = []


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def fail(msg):
    log("FAIL:", msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def _cleanup():
    for p in _procs:
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGCONT)
                p.kill()
                p.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass


atexit.register(_cleanup)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Env:
    """One private world: state directory, service, agent."""

    def __init__(self, name, keep=False):
        self.dir = tempfile.mkdtemp(prefix=f"bootvar-{name}-")
        self.state = os.path.join(self.dir, "state")
        self.sock = os.path.join(self.state, "bootvard.sock")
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
        self.env = private_snmp_env(os.environ, self.dir)
        self.env["BOOTVAR_STATE_DIR"] = self.state
        self.env["BOOTVAR_SOCKET"] = self.sock
        # The managers' own Net-SNMP world, apart from the agent's.
        self.tool_env = private_snmp_env(os.environ, os.path.join(self.dir, "tools"))
        self.env["BOOTVAR_TRACE_FILE"] = os.path.join(self.state, "trace-history")
        self.env.pop("BOOTVAR_TEST_DELAY_MS", None)
        # Long runs check every change against the log: keep all of it.
        self.env["BOOTVAR_HISTORY_KEEP"] = "10000000"
        self.keep = keep
        atexit.register(self._remove)

    def _remove(self):
        _cleanup()
        if not self.keep and os.environ.get("BOOTVAR_KEEP_TMP") != "1":
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- service ----

    def start_service(self, delay_ms=None, extra=()):
        env = dict(self.env)
        if delay_ms is not None:
            env["BOOTVAR_TEST_DELAY_MS"] = str(delay_ms)
        out = open(self.svc_log, "a")
        self.svc = subprocess.Popen([BIN("bootvard"), "--state-dir", self.state,
                                     "--socket", self.sock, *extra],
                                    stdout=out, stderr=out, env=env)
        _procs.append(self.svc)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.svc.poll() is not None:
                fail(f"bootvard exited with {self.svc.returncode}; see {self.svc_log}")
            if os.path.exists(self.sock):
                try:
                    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    c.connect(self.sock)
                    c.close()
                    return self.svc
                except OSError:
                    pass
            time.sleep(0.01)
        fail("bootvard did not open its socket within 10 s")

    def kill_service(self, sig=signal.SIGKILL):
        self.svc.send_signal(sig)
        if sig in (signal.SIGKILL, signal.SIGTERM):
            self.svc.wait(timeout=10)

    def stop_service(self):
        if self.svc and self.svc.poll() is None:
            os.kill(self.svc.pid, signal.SIGCONT)
            self.svc.terminate()
            self.svc.wait(timeout=10)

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
        out = open(self.agent_log, "a")
        addr = address or f"udp:127.0.0.1:{self.port}"
        self.agent = subprocess.Popen([BIN("bootvar-agent"), "-f", "-C", "-c", conf, "-Le", addr],
                                      stdout=out, stderr=out, env=self.env)
        _procs.append(self.agent)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.agent.poll() is not None:
                fail(f"bootvar-agent exited with {self.agent.returncode}; see {self.agent_log}")
            r = self.snmp("snmpget", [ROOT + ".1.2.1.3.22"], timeout=1, check=False)
            if r.returncode == 0 or "Timeout" not in r.stderr:
                return self.agent
            time.sleep(0.1)
        fail("bootvar-agent did not answer within 15 s")

    def stop_agent(self):
        if self.agent and self.agent.poll() is None:
            self.agent.terminate()
            self.agent.wait(timeout=10)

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
