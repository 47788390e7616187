"""The one way tests and the bench start and stop the system's daemons.

A World is a private temporary directory: a state directory for bootvard,
Net-SNMP settings of its own for the daemons (configuration searched only
there, persistent state there, no MIBs loaded unless asked for) and another
for the managers. It starts the service, the host agent and a stock snmpd
(an AgentX master or a pass_persist host) on free loopback ports, each a
Daemon with its output in a log file. Every daemon started is stopped, by
its pid, when its World closes or the interpreter exits, whatever happened;
so is every process below it (a wrapper's child, such as strace's).
The programs may come from a folder of their own (an unpacked package) and
run behind a wrapper (sandbox() gives what of a unit's hardening a test can).

A System is the usual set-up of a test on top of a World: the service,
the host agent with the module on a free port, an agent configuration with
communities and an SNMPv3 user of its own, and the managers (Net-SNMP's
command-line tools, bootvarctl) that reach them; the suites add only what
is theirs (the hardening scripts' cases, a test's scenario).

Paths come from the environment that ctest sets: BOOTVAR_BUILD_DIR (bin/
and lib/ of the build) and BOOTVAR_SOURCE_DIR (for the MIB); the bench
passes its own build folder."""

import atexit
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

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("BOOTVAR_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
SOURCE = os.environ.get("BOOTVAR_SOURCE_DIR") or os.path.join(HERE, "..", "..")
BIN = os.path.join(BUILD, "bin")
LIB = os.path.join(BUILD, "lib")
MODULE = os.path.join(LIB, "libbootvarsnmp.so")
TESTMOD = os.path.join(LIB, "libbootvar_testmod.so")  # the tests' own module (tests/system/testmod)

SYSUPTIME = "1.3.6.1.2.1.1.3.0"   # what every agent answers, module or not
# What Net-SNMP's tools print for a missing instance or object (v2c, v3).
NO_SUCH_INSTANCE = "No Such Instance currently exists at this OID"
NO_SUCH_OBJECT = "No Such Object available on this agent at this OID"

# An AgentX master waits this long for its subagent's answer (Net-SNMP's
# default is 1 s) and drops a subagent that is later, reconnected only at
# its next ping (agentxPingInterval, 15 s). The module bounds each exchange
# with the service at 5 s and then answers by itself, so the master waits
# longer than that: on a loaded machine a store commit can take over 1 s.
AGENTX_TIMEOUT = "agentXTimeout 6"
# What the subagent logs when the master dropped it.
AGENTX_DROPPED = "AgentX master disconnected us"


class DaemonError(RuntimeError):
    """A daemon that exited or did not become ready; the text names its log,
    daemon is the Daemon (its exit status and log stay readable)."""

    def __init__(self, text, daemon=None):
        super().__init__(text)
        self.daemon = daemon


@functools.lru_cache(maxsize=None)
def mib_path():
    return subprocess.run([os.path.join(SOURCE, "mibs", "mib-path")], capture_output=True,
                          text=True, check=True).stdout.strip()


def snmpd_path():
    """Debian's snmpd, which a normal user's PATH leaves out."""
    return "/usr/sbin/snmpd" if os.access("/usr/sbin/snmpd", os.X_OK) else (shutil.which("snmpd") or "snmpd")


def private_snmp_env(base, directory, mibs=True):
    """base with Net-SNMP settings of its own under directory: configuration
    searched only there, persistent state there, MIBs only from the project's
    path (mibs) and none loaded unless asked for. Nothing then reads or writes
    /etc/snmp, /var/lib/snmp or ~/.snmp, and a first run on a fresh machine
    prints nothing that a later one would not."""
    conf = os.path.join(directory, "snmp-conf")
    persist = os.path.join(directory, "snmp")
    for d in (conf, persist, os.path.join(persist, "cert_indexes")):
        os.makedirs(d, mode=0o700, exist_ok=True)
    e = dict(base)
    e["SNMPCONFPATH"] = conf
    e["SNMP_PERSISTENT_DIR"] = persist
    if mibs:
        e["MIBDIRS"] = mib_path()
    e["MIBS"] = ""
    e.pop("SNMP_PERSISTENT_FILE", None)
    return e


def status_field(pid, name):
    """A number of /proc/PID/status (VmRSS in KiB, voluntary_ctxt_switches,
    ...), or None when the process has no such field (a zombie has no
    VmRSS). A process that is gone raises, as reading its file does."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key == name:
                return int(rest.split()[0])
    return None


def free_port(kind=socket.SOCK_DGRAM):
    """A UDP (or TCP) port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


_VARBIND = re.compile(r'^\.?([0-9][0-9.]*) = (?:([A-Za-z0-9-]+): )?(.*)$')


def parse_varbinds(text):
    """(oid, type, value) for every line of numeric (-On) tool output.
    Strings lose their quotes; an empty string is ("STRING", "")."""
    out = []
    for line in text.splitlines():
        m = _VARBIND.match(line.strip())
        if not m:
            continue
        oid, typ, val = m.group(1), m.group(2), m.group(3)
        if typ is None and val == '""':
            typ, val = "STRING", ""
        elif typ == "STRING" and len(val) >= 2 and val[0] == '"' and val[-1] == '"':
            val = val[1:-1]
        out.append((oid, typ, val))
    return out


def oid_key(oid):
    """An identifier as a tuple that sorts as the agent orders them."""
    return tuple(int(x) for x in oid.strip(".").split("."))


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def socket_accepts(path):
    """A Unix stream socket at path that takes a connection."""
    if not os.path.exists(path):
        return False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        try:
            c.connect(path)
            return True
        except OSError:
            return False


_live = []


# The units' hardening as far as a test can give it without systemd: in a
# mount namespace of its own the state directory becomes a mount of its
# own, every other mount but /proc, /sys and /dev turns read-only, then the
# rest of the command line runs in its place.
# The first argument is the writable directories, separated by ":" (a
# state directory, and a runtime one such as RuntimeDirectory= makes).
READ_ONLY_BUT_STATE = r"""
set -e
keep=$1; shift
IFS=:
for d in $keep; do mount --bind "$d" "$d"; done
unset IFS
findmnt -rn -o TARGET | while read -r t; do
  case $t in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac
  case ":$keep:" in *":$t:"*) continue ;; esac
  mount -o remount,bind,ro "$t" 2>/dev/null || true
done
exec "$@"
"""


def sandbox(state, user=None, network=True, groups=(), writable=()):
    """A wrapper command (for World.start and the start_* methods) giving a
    daemon what of a unit's hardening a test can without systemd:
    no_new_privs (NoNewPrivileges=yes), and as root the user (uid, gid) of
    no privilege (User=), an empty capability bounding set
    (CapabilityBoundingSet=), every file system read-only but the state
    directory, /proc, /sys and /dev (ProtectSystem=strict with
    StateDirectory=), and without network a network namespace of its own
    (PrivateNetwork=yes). groups are the supplementary gids as root
    (SupplementaryGroups=; none by default), writable further directories
    left writable (RuntimeDirectory=). Each part execs the next, so the
    daemon's pid is the wrapper's."""
    cmd = ["setpriv", "--no-new-privs"]
    if os.geteuid() != 0:
        return cmd + ["--"]
    if user is None:
        raise ValueError("a sandbox as root needs the user (uid, gid) to run as")
    cmd += ["--reuid", str(user[0]), "--regid", str(user[1]),
            *(["--groups", ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]),
            "--bounding-set", "-all", "--inh-caps", "-all", "--ambient-caps", "-all", "--"]
    keep = ":".join(os.path.realpath(d) for d in [state, *writable])
    return (["unshare", "--mount", "--propagation", "private"] + ([] if network else ["--net"]) +
            ["--", "sh", "-c", READ_ONLY_BUT_STATE, "sh", keep] + cmd)


def _start_time(pid):
    """The start time of pid (in clock ticks since boot), None once it is
    gone: with the pid it names one process, never a later one that got the
    same number."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return None


def descendants(pid):
    """[(pid, start time)] of every process below pid, the deepest first."""
    out = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = [int(c) for c in f.read().split()]
        except FileNotFoundError:
            continue
        for child in children:
            start = _start_time(child)
            if start is not None:
                out += descendants(child) + [(child, start)]
    return out


def _signal_same(pid, start, sig):
    """sig to pid if it is still the process seen at start; whether sent."""
    if _start_time(pid) != start:
        return False
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False


def pause(pid, timeout=5.0):
    """SIGSTOP pid and wait until the kernel shows it stopped: kill() returns
    before the signal takes effect on another CPU, and a process still
    running for that moment could answer a request sent right after."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + timeout
    while True:
        with open(f"/proc/{pid}/stat") as f:
            # The state follows the command name, which ends with ')'.
            state = f.read().rsplit(")", 1)[1].split()[0]
        if state in ("T", "t"):
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} not stopped after SIGSTOP (state {state})")
        time.sleep(0.001)


def _zombie(pid):
    """Whether pid has ended: a zombie, or gone (also while its state is
    read: the read then fails with ESRCH)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def stop_all():
    """Every daemon still running, woken (it may be stopped) and killed."""
    for d in list(_live):
        d.kill()


atexit.register(stop_all)


class Daemon:
    """One process with its output (stdout and stderr) appended to a log
    file. It stands in for its subprocess.Popen: pid, poll(), wait(),
    send_signal() and returncode are the process's.

    Behind a wrapper (argv then starts with it) the process may be the
    wrapper that runs the daemon as its child (strace, a shell that does
    not exec): stop() then signals the processes below it first, the
    deepest first, and the wrapper only if it is still running once they
    have ended. kill() ends every process below it too, whatever runs it."""

    def __init__(self, name, argv, env, log, cwd=None, new_session=False, truncate=False,
                 wrapper=()):
        self.name = name
        self.wrapper = list(wrapper)
        self.argv = self.wrapper + list(argv)
        self.log = log
        with open(log, "w" if truncate else "a") as out:
            self.proc = subprocess.Popen(self.argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, cwd=cwd,
                                         start_new_session=new_session)
        _live.append(self)

    def __getattr__(self, attr):
        return getattr(self.proc, attr)

    def alive(self):
        return self.proc.poll() is None

    def log_text(self):
        return read_text(self.log)

    def wait_until(self, ready, what, timeout, step=0.05):
        """Polls ready() until it holds; DaemonError if the process exits
        first or timeout seconds pass."""
        deadline = time.monotonic() + timeout
        while True:
            if not self.alive():
                raise DaemonError(f"{self.name} exited with {self.proc.returncode} before {what}; "
                                  f"see {self.log}:\n{self.log_text()[-2000:]}", self)
            if ready():
                return self
            if time.monotonic() > deadline:
                raise DaemonError(f"{self.name}: no {what} within {timeout} s; see {self.log}:\n"
                                  f"{self.log_text()[-2000:]}", self)
            time.sleep(step)

    def _forget(self):
        if self in _live:
            _live.remove(self)

    def _stop_below(self, sig, deadline):
        """A wrapper's processes asked to end, the deepest first, and
        waited for until deadline; those still running then."""
        below = descendants(self.proc.pid)
        for pid, start in below:
            _signal_same(pid, start, signal.SIGCONT)
            _signal_same(pid, start, sig)
        while time.monotonic() < deadline:
            below = [(p, s) for p, s in below if _start_time(p) == s and not _zombie(p)]
            if not below:
                break
            time.sleep(0.01)
        return below

    def stop(self, timeout=10, sig=signal.SIGTERM):
        """Asks the process to end (woken first, should it be stopped) and
        waits for it; killed if it does not end in time. Its exit status."""
        if self.alive():
            deadline = time.monotonic() + timeout
            try:
                if self.wrapper:
                    self._stop_below(sig, deadline)
                if self.alive():
                    os.kill(self.proc.pid, signal.SIGCONT)
                    self.proc.send_signal(sig)
                self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                self.kill()
            except ProcessLookupError:
                pass
        self._forget()
        return self.proc.returncode

    def kill(self):
        """Ends the process and every process below it at once (SIGKILL)
        and reaps it. Its exit status."""
        below = descendants(self.proc.pid) if self.alive() else []
        if self.alive():
            try:
                # SIGKILL ends a stopped process too; a SIGCONT first would
                # let it run for a moment (and, say, send what it holds).
                self.proc.kill()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for pid, start in below:
            _signal_same(pid, start, signal.SIGKILL)
        self._forget()
        return self.proc.returncode


def start_snmpd(conf, listen, directory, args=("-I", "-smux"), env=None, log=None,
                name="snmpd", ready=None, timeout=15, truncate=False):
    """A stock snmpd (an AgentX master, a pass_persist host) in the
    foreground with configuration file conf only, Net-SNMP settings of its
    own under directory (unless env is given) and its output in log
    (directory/log by default); ready() (if given, such as the AgentX
    socket's presence) is polled until it holds."""
    d = Daemon(name, [snmpd_path(), "-f", "-Lo", "-C", "-c", conf, *args, *listen],
               env if env is not None else private_snmp_env(os.environ, directory),
               log or os.path.join(directory, "log"), truncate=truncate)
    if ready is not None:
        d.wait_until(ready, "readiness", timeout, 0.1)
    return d


class World:
    """One private world for one test (or one bench set-up): its directory,
    the service's state directory, the daemons' environment (env) and the
    managers' (tool_env)."""

    def __init__(self, prefix="bootvar-", directory=None, base_env=None, socket_path=None,
                 build=None, mibs=True, bin=None):
        """The daemons' programs come from bin (such as an unpacked
        package's usr/sbin), else from build's bin/ or the build tree's."""
        self.dir = directory or tempfile.mkdtemp(prefix=prefix)
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.bin = bin or (os.path.join(build, "bin") if build else BIN)
        self.lib = os.path.join(build, "lib") if build else LIB
        self.state = os.path.join(self.dir, "state")
        self.sock = socket_path or os.path.join(self.state, "bootvard.sock")
        self.socket_named = bool(socket_path)
        self.env = private_snmp_env(os.environ if base_env is None else base_env, self.dir, mibs)
        self.env["BOOTVAR_STATE_DIR"] = self.state
        if socket_path:
            self.env["BOOTVAR_SOCKET"] = socket_path
        else:
            self.env.pop("BOOTVAR_SOCKET", None)
        # The managers' own Net-SNMP world, apart from the daemons'.
        self.tool_env = private_snmp_env(os.environ, os.path.join(self.dir, "tools"), mibs)
        self.daemons = []

    def program(self, name):
        return os.path.join(self.bin, name)

    def _start(self, name, argv, env, log, cwd=None, truncate=False, wrapper=()):
        d = Daemon(name, argv, env if env is not None else self.env,
                   log or os.path.join(self.dir, name + ".log"), cwd=cwd, truncate=truncate,
                   wrapper=wrapper)
        self.daemons.append(d)
        return d

    def start(self, name, argv, env=None, log=None, wrapper=(), ready=None, what="readiness",
              timeout=20, step=0.1, truncate=False):
        """Any daemon of this world from its whole command line (such as a
        unit's ExecStart), behind wrapper (such as sandbox()); ready() (if
        given) is polled until it holds."""
        d = self._start(name, argv, env, log, truncate=truncate, wrapper=wrapper)
        if ready is not None:
            d.wait_until(ready, what, timeout, step)
        return d

    def start_service(self, args=(), env=None, log=None, name="bootvard", ready="socket",
                      timeout=10, socket_arg=False, truncate=False, state=None, sock=None,
                      program=None, wrapper=(), state_arg=True):
        """bootvard (program, else the world's) behind wrapper on the
        world's state directory (or state, with its socket sock, by default
        bootvard.sock there unless the world names one), named by
        --state-dir unless state_arg is false (then the environment names
        it); returns once its socket exists (ready="socket") or takes a
        connection (ready="connect")."""
        if sock is None:
            # The service's own default beside a state directory of its own,
            # unless the environment names the socket.
            own = state and not self.socket_named
            sock = os.path.join(state, "bootvard.sock") if own else self.sock
        state = state or self.state
        argv = [program or self.program("bootvard")] + (["--state-dir", state] if state_arg else [])
        if socket_arg:
            argv += ["--socket", sock]
        d = self._start(name, argv + list(args), env, log, truncate=truncate, wrapper=wrapper)
        test = (lambda: socket_accepts(sock)) if ready == "connect" else (
            lambda: os.path.exists(sock))
        return d.wait_until(test, "socket " + sock, timeout, step=0.01 if ready == "connect" else 0.05)

    def start_agent(self, conf, listen=(), modules=(), args=(), first=(), wrapper=(), env=None,
                    log=None, name="bootvar-agent", ready=None, timeout=20, step=0.1,
                    truncate=False, program=None):
        """bootvar-agent (program, else the world's; behind wrapper, such
        as valgrind or sandbox()): the options first, configuration file
        conf only, the modules given with -m, args, then the listening
        addresses; ready() (if given) is polled until it holds, e.g. until
        the agent answers."""
        argv = [program or self.program("bootvar-agent")] + list(first) + ["-C", "-c", conf]
        for m in modules:
            argv += ["-m", m]
        argv += list(args) + list(listen)
        d = self._start(name, argv, env, log, truncate=truncate, wrapper=wrapper)
        if ready is not None:
            d.wait_until(ready, "answer", timeout, step)
        return d

    def start_snmpd(self, conf_text, listen, args=("-I", "-smux"), env=None, log=None,
                    name="snmpd", ready=None, timeout=15):
        """start_snmpd with configuration conf_text in a file of its own
        and its Net-SNMP state under name/ of this world."""
        mdir = os.path.join(self.dir, name)
        os.makedirs(mdir, mode=0o700, exist_ok=True)
        conf = os.path.join(mdir, "snmpd.conf")
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(conf_text)
        d = start_snmpd(conf, listen, mdir, args=args, env=env,
                        log=log or os.path.join(self.dir, name + ".log"), name=name, ready=ready,
                        timeout=timeout)
        self.daemons.append(d)
        return d

    def stop(self, kill=False):
        """Every daemon of this world, the last started first."""
        for d in reversed(self.daemons):
            d.kill() if kill else d.stop()
        self.daemons = []

    def close(self, keep=False):
        self.stop(kill=True)
        if not keep and os.environ.get("BOOTVAR_KEEP_TMP") != "1":
            shutil.rmtree(self.dir, ignore_errors=True)


class System:
    """The service and the host agent with the module in a World of their
    own (prefix names its directory), reached by Net-SNMP's tools (snmp,
    set) and bootvarctl (ctl, run_ctl). The agent's configuration grants
    the read and the write community for versions and an SNMPv3 user under
    authPriv, each secret new; the agent loads modules with -m, runs with
    agent_args, behind wrapper, and listens on a free UDP port of
    127.0.0.1 (and TCP with tcp) unless listen is false. env is added to
    the daemons' environment (self.env, the world's); SNMP_TIMEOUT and
    SNMP_RETRIES are a manager's defaults."""

    SNMP_TIMEOUT = 5
    SNMP_RETRIES = 1

    def __init__(self, agent_args=(), modules=(MODULE,), wrapper=(), env=None, tcp=False,
                 prefix="bvsys-", versions=("v1", "v2c"), v3_user="bvtest", bin=None):
        self.world = World(prefix=prefix, bin=bin)
        self.dir = self.world.dir
        self.state = self.world.state
        self.port = free_port()
        self.tcp_port = free_port(socket.SOCK_STREAM) if tcp else None
        self.read_community = "public"
        self.write_community = "w" + secrets.token_hex(12)
        self.versions = tuple(versions)
        self.v3_user = v3_user
        self.v3_auth = "a" + secrets.token_hex(8)
        self.v3_priv = "p" + secrets.token_hex(8)
        self.agent_args = list(agent_args)
        self.listen = True          # give the agent its UDP (and TCP) address
        self.modules = list(modules)
        self.wrapper = list(wrapper)
        self.env = self.world.env
        self.env.update(env or {})
        self.service = None
        self.agent = None
        self.mibs = mib_path()
        self.conf = os.path.join(self.dir, "agent.conf")
        self.agent_log = os.path.join(self.dir, "agent.log")
        self.service_log = os.path.join(self.dir, "service.log")
        self.tool_env = self.world.tool_env

    @property
    def sock(self):
        return self.world.sock

    @sock.setter
    def sock(self, path):
        self.world.sock = path

    # -- processes ------------------------------------------------------

    def start_service(self, args=(), env=None, ready="socket", socket_arg=False):
        """bootvard on the world's state directory (World.start_service)."""
        self.service = self.world.start_service(args=args, env=env if env is not None else self.env,
                                                log=self.service_log, ready=ready,
                                                socket_arg=socket_arg)
        return self.service

    def _stop(self, which, timeout):
        """The daemon self.<which> stopped and forgotten; its exit status
        (None when none runs)."""
        d = getattr(self, which)
        if d is None:
            return None
        rc = d.stop(timeout=timeout)
        setattr(self, which, None)
        return rc

    def stop_service(self, timeout=15):
        return self._stop("service", timeout)

    def write_conf(self, extra=""):
        """The agent's configuration: the access of this system, then extra."""
        with open(os.open(self.conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(access_conf(self.read_community, self.write_community, self.v3_user,
                                self.v3_auth, self.v3_priv, versions=self.versions) + f"{extra}\n")
        os.chmod(self.conf, 0o600)

    def start_agent(self, wait=True, timeout=20, listen=None):
        """The agent on the configuration written (the access alone unless
        write_conf was called) at listen, by default this system's
        addresses; with wait, once it answers."""
        if not os.path.exists(self.conf):
            self.write_conf()
        if listen is None:
            listen = []
            if self.listen and not any(a.startswith("-X") for a in self.agent_args):
                listen.append(f"udp:127.0.0.1:{self.port}")
                if self.tcp_port:
                    listen.append(f"tcp:127.0.0.1:{self.tcp_port}")
        self.agent = self.world.start_agent(self.conf, listen, modules=self.modules,
                                            args=self.agent_args, wrapper=self.wrapper,
                                            env=self.env, log=self.agent_log)
        if wait:
            self.wait_agent(timeout)
        return self.agent

    def answers(self):
        r = self.snmp("snmpget", SYSUPTIME, timeout=1, retries=0)
        return r.returncode == 0 and "Timeticks" in r.stdout

    def wait_agent(self, timeout=20):
        """Until the agent answers; DaemonError (with its log) if it exits
        first or does not answer in time."""
        self.agent.wait_until(self.answers, "answer", timeout, step=0.1)

    def stop_agent(self, timeout=30):
        return self._stop("agent", timeout)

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

    def run_ctl(self, *args, stdin=None, timeout=60):
        """bootvarctl with args on this system's socket; its CompletedProcess."""
        return subprocess.run([self.world.program("bootvarctl"), "--socket", self.sock, *args],
                              capture_output=True, text=True, env=self.env, input=stdin,
                              timeout=timeout)

    def ctl(self, *args, check=True, stdin=None):
        """bootvarctl --json with args: what it printed, parsed (None for
        nothing); RuntimeError with its status and errors if it fails
        (unless not check)."""
        r = self.run_ctl("--json", *args, stdin=stdin)
        if check and r.returncode != 0:
            raise RuntimeError(f"bootvarctl {' '.join(args)}: {r.returncode} {r.stderr.strip()}")
        return json.loads(r.stdout) if r.stdout.strip() else None

    def history(self, limit=1000000):
        """The change log as `bootvarctl --json history` gives it."""
        return self.ctl("history", "--limit", str(limit))

    def auth_args(self, version, community=None, user=None, write=False):
        if version == "3":
            return v3_args(user or self.v3_user, self.v3_auth, self.v3_priv)
        if community is None:
            community = self.write_community if write else self.read_community
        return ["-v" + version, "-c", community]

    def snmp(self, tool, *args, version="2c", community=None, user=None, write=False,
             timeout=None, retries=None, mib=False, port=None, numeric=True, tcp=False,
             check=False):
        """Net-SNMP's tool with args against the agent, in the managers'
        own Net-SNMP world: version "1", "2c" (the read community, or the
        write one with write) or "3" (the SNMPv3 user); with mib, names of
        the module's MIB resolve; with check, RuntimeError unless it
        succeeds. Its CompletedProcess."""
        timeout = self.SNMP_TIMEOUT if timeout is None else timeout
        retries = self.SNMP_RETRIES if retries is None else retries
        cmd = [tool] + self.auth_args(version, community, user, write)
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
        r = subprocess.run(cmd, capture_output=True, text=True, errors="replace",
                           env=self.tool_env, timeout=(timeout + 1) * (retries + 1) * 20 + 30)
        if check and r.returncode != 0:
            raise RuntimeError(f"{tool} {' '.join(args)}: {r.returncode} {r.stderr.strip()}")
        return r

    def set(self, *triples, version="2c", community=None, **kw):
        """snmpset of (oid, type, value) triples with the write community."""
        args = []
        for oid, typ, val in triples:
            args += [oid, typ, val]
        return self.snmp("snmpset", *args, version=version, community=community, write=True, **kw)
