"""The whole system on localhost for one test: a state directory of its own,
the boot-variable service, the host agent with the module on a free port,
and Net-SNMP's command-line tools as the manager.

Paths come from the environment that ctest sets: BOOTVAR_BUILD_DIR (bin/ and
lib/ of the build) and BOOTVAR_SOURCE_DIR (for the MIB)."""

import json
import os
import re
import secrets
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
from bvdaemons import (AGENTX_TIMEOUT, BIN, BUILD, LIB, MODULE, SOURCE, access_conf,  # noqa: E402,F401
                       free_port, mib_path, private_snmp_env, read_text, snmpd_path, start_snmpd, v3_args)

TESTMOD = os.path.join(LIB, "libbootvar_testmod.so")

from bvwire import CONF, PROC, ROOT  # noqa: E402,F401  (the tables' entries, from the MIB)
from bvwire import oid as bvwire_oid  # noqa: E402
LOG = bvwire_oid("oeExtChangeLogEntry")  # change-log table entry (served by the agent)

TESTROOT = "1.3.6.1.4.1.32473.9.999"
SYSUPTIME = "1.3.6.1.2.1.1.3.0"

NO_SUCH_INSTANCE = "No Such Instance currently exists at this OID"
NO_SUCH_OBJECT = "No Such Object available on this agent at this OID"

LINE = re.compile(r'^\.?([0-9][0-9.]*) = (?:([A-Za-z0-9-]+): )?(.*)$')


def date_and_time_hex(iso):
    """The DateAndTime (eight bytes, UTC) of a time as bootvarctl prints it,
    as Net-SNMP's tools print a Hex-STRING."""
    t = time.strptime(iso, "%Y-%m-%dT%H:%M:%SZ")
    b = [t.tm_year >> 8, t.tm_year & 255, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0]
    return " ".join(f"{x:02X}" for x in b)


def change_log_objects(sys, limit=100000):
    """The change-log table as `bootvarctl --json history` says it must be:
    {oid: (type, value)} as parse_varbinds gives a numeric walk."""
    exp = {}
    for e in sys.ctl("history", "--limit", str(limit)):
        i = e["id"]
        exp[f"{LOG}.2.{i}"] = ("Hex-STRING", date_and_time_hex(e["time"]))
        exp[f"{LOG}.3.{i}"] = ("Gauge32", str(e["index"]))
        exp[f"{LOG}.4.{i}"] = ("STRING", e["list"])
        exp[f"{LOG}.5.{i}"] = ("STRING", e["action"])
        exp[f"{LOG}.6.{i}"] = ("STRING", e["user"])
        exp[f"{LOG}.7.{i}"] = ("Gauge32", str(e["uid"]))
        exp[f"{LOG}.8.{i}"] = ("STRING", e["old"])
        exp[f"{LOG}.9.{i}"] = ("STRING", e["new"])
    return exp


def oid_key(oid):
    return tuple(int(x) for x in oid.strip(".").split("."))


def parse_varbinds(text):
    """(oid, type, value) for every line of numeric (-On) tool output.
    Strings lose their quotes; an empty string is ("STRING", "")."""
    out = []
    for line in text.splitlines():
        m = LINE.match(line.strip())
        if not m:
            continue
        oid, typ, val = m.group(1), m.group(2), m.group(3)
        if typ is None and val == '""':
            typ, val = "STRING", ""
        elif typ == "STRING" and len(val) >= 2 and val[0] == '"' and val[-1] == '"':
            val = val[1:-1]
        out.append((oid, typ, val))
    return out


class System:
    """One boot-variable service and one agent, in a private world of
    bvdaemons (a temporary directory of their own)."""

    def __init__(self, agent_args=(), modules=(MODULE,), wrapper=(), env=None, tcp=False):
        self.world = bvdaemons.World(prefix="bvsys-")
        self.dir = self.world.dir
        self.state = self.world.state
        self.port = free_port()
        self.tcp_port = free_port(socket.SOCK_STREAM) if tcp else None
        self.read_community = "public"
        self.write_community = "w" + secrets.token_hex(12)
        self.v3_user = "bvtest"
        self.v3_auth = "a" + secrets.token_hex(8)
        self.v3_priv = "p" + secrets.token_hex(8)
        self.agent_args = list(agent_args)
        self.listen = True          # give the agent its UDP (and TCP) address
        self.modules = list(modules)
        self.wrapper = list(wrapper)
        self.extra_env = dict(env or {})
        self.service = None
        self.agent = None
        self.mibs = mib_path()
        self.conf = os.path.join(self.dir, "agent.conf")
        self.agent_log = os.path.join(self.dir, "agent.log")
        self.service_log = os.path.join(self.dir, "service.log")
        self.tool_env = self.world.tool_env

    # -- processes ------------------------------------------------------

    def env(self):
        e = dict(self.world.env)
        e.update(self.extra_env)
        return e

    def start_service(self):
        try:
            self.service = self.world.start_service(env=self.env(), log=self.service_log)
        except bvdaemons.DaemonError as e:
            raise RuntimeError("bootvard did not start:\n" + self.read(self.service_log)) from e

    def stop_service(self):
        rc = None
        if self.service is not None:
            rc = self.service.stop(timeout=15)
            self.service = None
        return rc

    def write_conf(self, extra=""):
        with open(self.conf, "w") as f:
            f.write(access_conf(self.read_community, self.write_community, self.v3_user,
                                self.v3_auth, self.v3_priv) + f"{extra}\n")
        os.chmod(self.conf, 0o600)

    def start_agent(self, wait=True, timeout=20):
        if not os.path.exists(self.conf):
            self.write_conf()
        listen = []
        if self.listen and not any(a.startswith("-X") for a in self.agent_args):
            listen.append(f"udp:127.0.0.1:{self.port}")
            if self.tcp_port:
                listen.append(f"tcp:127.0.0.1:{self.tcp_port}")
        self.agent = self.world.start_agent(self.conf, listen, modules=self.modules,
                                            args=self.agent_args, wrapper=self.wrapper,
                                            env=self.env(), log=self.agent_log)
        if wait:
            self.wait_agent(timeout)

    def answers(self):
        r = self.snmp("snmpget", SYSUPTIME, timeout=1, retries=0)
        return r.returncode == 0 and "Timeticks" in r.stdout

    def wait_agent(self, timeout=20):
        try:
            self.agent.wait_until(self.answers, "answer", timeout, step=0.1)
        except bvdaemons.DaemonError as e:
            why = "agent exited" if not self.agent.alive() else "agent does not answer"
            raise RuntimeError(why + ":\n" + self.read(self.agent_log)) from e

    def stop_agent(self, timeout=30):
        rc = None
        if self.agent is not None:
            rc = self.agent.stop(timeout=timeout)
            self.agent = None
        return rc

    def start_master(self, conf_text, name="master", ready=None):
        """A stock snmpd as the AgentX master on the agent's port, its
        Net-SNMP state under name/ of this world; ready() is polled."""
        return self.world.start_snmpd(conf_text, [f"udp:127.0.0.1:{self.port}"], args=(),
                                      name=name, log=os.path.join(self.dir, name + ".log"),
                                      ready=ready)

    def start(self):
        self.start_service()
        self.start_agent()
        return self

    def close(self, keep=False):
        self.world.close(keep=keep)
        self.agent = self.service = None

    @staticmethod
    def read(path):
        return read_text(path)

    # -- managers -------------------------------------------------------

    def ctl(self, *args, check=True):
        r = subprocess.run([os.path.join(BIN, "bootvarctl"), "--json", *args], capture_output=True,
                           text=True, env=self.env(), timeout=30)
        if check and r.returncode != 0:
            raise RuntimeError(f"bootvarctl {args}: {r.returncode} {r.stderr}")
        return json.loads(r.stdout) if r.stdout.strip() else None

    def auth_args(self, version, community=None, user=None):
        if version == "3":
            return v3_args(user or self.v3_user, self.v3_auth, self.v3_priv)
        return ["-v" + version, "-c", community or self.read_community]

    def snmp(self, tool, *args, version="2c", community=None, user=None, timeout=5, retries=1,
             mib=False, port=None, numeric=True, tcp=False):
        cmd = [tool] + self.auth_args(version, community, user)
        cmd += ["-t", str(timeout), "-r", str(retries)]
        if mib:
            cmd += ["-M", self.mibs, "-m", "OVRIN-ENT-EXT-MIB"]
        else:
            cmd += ["-m", ""]
        if numeric:
            cmd.append("-On")
        if tcp:
            cmd.append(f"tcp:127.0.0.1:{self.tcp_port}")
        else:
            cmd.append(f"127.0.0.1:{port or self.port}")
        cmd += list(args)
        return subprocess.run(cmd, capture_output=True, text=True, env=self.tool_env,
                              timeout=(timeout + 1) * (retries + 1) * 20 + 30)

    def set(self, *triples, version="2c", community=None, **kw):
        """snmpset of (oid, type, value) triples with the write community."""
        args = []
        for oid, typ, val in triples:
            args += [oid, typ, val]
        if community is None and version != "3":
            community = self.write_community
        return self.snmp("snmpset", *args, version=version, community=community, **kw)


def free_b_total():
    """Physical memory in bytes as `free -b` shows it."""
    out = subprocess.run(["free", "-b"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("Mem:"):
            return int(line.split()[1])
    raise RuntimeError("no Mem: line in free -b")
