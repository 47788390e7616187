"""The whole system on localhost for one test: a state directory of its own,
the boot-variable service, the host agent with the module on a free port,
and Net-SNMP's command-line tools as the manager.

Paths come from the environment that ctest sets: BOOTVAR_BUILD_DIR (bin/ and
lib/ of the build) and BOOTVAR_SOURCE_DIR (for the MIB)."""

import functools
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ.get("BOOTVAR_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE = os.environ.get("BOOTVAR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BIN = os.path.join(BUILD, "bin")
LIB = os.path.join(BUILD, "lib")
MODULE = os.path.join(LIB, "libbootvarsnmp.so")
TESTMOD = os.path.join(LIB, "libbootvar_testmod.so")

ROOT = "1.3.6.1.4.1.32473.9.195"
PROC = ROOT + ".1.1.1"      # processor table entry; columns 1..5
CONF = ROOT + ".1.2.1"      # configuration table entry; columns 1..4
TESTROOT = "1.3.6.1.4.1.32473.9.999"
SYSUPTIME = "1.3.6.1.2.1.1.3.0"

NO_SUCH_INSTANCE = "No Such Instance currently exists at this OID"
NO_SUCH_OBJECT = "No Such Object available on this agent at this OID"

LINE = re.compile(r'^\.?([0-9][0-9.]*) = (?:([A-Za-z0-9-]+): )?(.*)$')


@functools.lru_cache(maxsize=None)
def mib_path():
    return subprocess.run([os.path.join(SOURCE, "mibs", "mib-path")], capture_output=True,
                          text=True, check=True).stdout.strip()


def snmpd_path():
    """Debian's snmpd, which a normal user's PATH leaves out."""
    return "/usr/sbin/snmpd" if os.access("/usr/sbin/snmpd", os.X_OK) else (shutil.which("snmpd") or "snmpd")


def private_snmp_env(base, directory):
    """base with Net-SNMP settings of its own under directory: configuration
    searched only there, persistent state there, MIBs only from the project's
    path and none loaded unless asked for. Nothing then reads or writes
    /etc/snmp, /var/lib/snmp or ~/.snmp, and a first run on a fresh machine
    prints nothing that a later one would not."""
    conf = os.path.join(directory, "snmp-conf")
    persist = os.path.join(directory, "snmp")
    for d in (conf, persist, os.path.join(persist, "cert_indexes")):
        os.makedirs(d, mode=0o700, exist_ok=True)
    e = dict(base)
    e["SNMPCONFPATH"] = conf
    e["SNMP_PERSISTENT_DIR"] = persist
    e["MIBDIRS"] = mib_path()
    e["MIBS"] = ""
    e.pop("SNMP_PERSISTENT_FILE", None)
    return e


def free_port(kind=socket.SOCK_DGRAM):
    """A UDP (or TCP) port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def access_conf(read_community, write_community, user, auth, priv, versions=("v1", "v2c")):
    """Agent configuration lines: a read and a write community for each of
    versions, and one USM user with read-write access under authPriv, keyed
    as v3_args uses it."""
    groups = "".join(f"group ReadOnly  {v:<3} reader\n" for v in versions)
    groups += "".join(f"group ReadWrite {v:<3} admin\n" for v in versions)
    return f"""com2sec reader 127.0.0.1 {read_community}
com2sec admin  127.0.0.1 {write_community}
{groups}group Secure    usm {user}
view  all included .1
access ReadOnly  "" any noauth exact all none none
access ReadWrite "" any noauth exact all all none
access Secure    "" usm priv   exact all all none
createUser {user} SHA {auth} AES {priv}
"""


def v3_args(user, auth, priv):
    """Manager options for the USM user of access_conf."""
    return ["-v3", "-l", "authPriv", "-u", user, "-a", "SHA", "-A", auth, "-x", "AES", "-X", priv]


class System:
    """One boot-variable service and one agent, in a temporary directory."""

    def __init__(self, agent_args=(), modules=(MODULE,), wrapper=(), env=None, tcp=False):
        self.dir = tempfile.mkdtemp(prefix="bvsys-")
        self.state = os.path.join(self.dir, "state")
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
        # The managers' own Net-SNMP world, apart from the agent's.
        self.tool_env = private_snmp_env(os.environ, os.path.join(self.dir, "tools"))

    # -- processes ------------------------------------------------------

    def env(self):
        e = private_snmp_env(os.environ, self.dir)
        e["BOOTVAR_STATE_DIR"] = self.state
        e.pop("BOOTVAR_SOCKET", None)
        e.update(self.extra_env)
        return e

    def start_service(self):
        log = open(self.service_log, "a")
        self.service = subprocess.Popen([os.path.join(BIN, "bootvard"), "--state-dir", self.state],
                                        stdout=log, stderr=subprocess.STDOUT, env=self.env())
        log.close()
        sock = os.path.join(self.state, "bootvard.sock")
        deadline = time.time() + 10
        while not os.path.exists(sock):
            if self.service.poll() is not None or time.time() > deadline:
                raise RuntimeError("bootvard did not start:\n" + self.read(self.service_log))
            time.sleep(0.05)

    def stop_service(self):
        rc = None
        if self.service is not None:
            self.service.terminate()
            rc = self.service.wait(timeout=15)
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
        args = self.wrapper + [os.path.join(BIN, "bootvar-agent"), "-C", "-c", self.conf]
        for m in self.modules:
            args += ["-m", m]
        args += self.agent_args
        if self.listen and not any(a.startswith("-X") for a in self.agent_args):
            args.append(f"udp:127.0.0.1:{self.port}")
            if self.tcp_port:
                args.append(f"tcp:127.0.0.1:{self.tcp_port}")
        log = open(self.agent_log, "a")
        self.agent = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=self.env())
        log.close()
        if wait:
            self.wait_agent(timeout)

    def wait_agent(self, timeout=20):
        deadline = time.time() + timeout
        while True:
            if self.agent.poll() is not None:
                raise RuntimeError("agent exited:\n" + self.read(self.agent_log))
            r = self.snmp("snmpget", SYSUPTIME, timeout=1, retries=0)
            if r.returncode == 0 and "Timeticks" in r.stdout:
                return
            if time.time() > deadline:
                raise RuntimeError("agent does not answer:\n" + self.read(self.agent_log))
            time.sleep(0.1)

    def stop_agent(self, timeout=30):
        rc = None
        if self.agent is not None:
            self.agent.terminate()
            rc = self.agent.wait(timeout=timeout)
            self.agent = None
        return rc

    def start(self):
        self.start_service()
        self.start_agent()
        return self

    def close(self, keep=False):
        for p in (self.agent, self.service):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        self.agent = self.service = None
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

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
