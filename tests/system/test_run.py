"""The main job scripts/run as a new user meets it: first start, the printed
commands (run from another directory), Ctrl-C, a second start that finds
what was set; readiness by asking, refused settings, which daemon ended,
no secret in the daemons' environment, the state directory without
HOME; the AgentX mode with a private master and with a given master
socket; the user's agent.local.conf."""

import grp
import os
import pwd
import re
import select
import signal
import stat
import subprocess
import tempfile
import shutil
import time
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bvdaemons import BUILD, SOURCE, free_port, private_snmp_env, start_snmpd  # noqa: E402

READY = "Ctrl-C stops them."
RUN = os.path.join(SOURCE, "scripts", "run")
SECRETS = ("BOOTVAR_WRITE_COMMUNITY", "BOOTVAR_SNMPV3_AUTH_PASS", "BOOTVAR_SNMPV3_PRIV_PASS")


def daemon_pids(state):
    """pid -> command line of the processes started with state in their arguments."""
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(state.encode() in a for a in argv) and os.path.basename(argv[0]) in (
                b"bootvard", b"bootvar-agent", b"snmpd"):
            out[int(d)] = os.path.basename(argv[0]).decode()
    return out


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)


class RunJob(unittest.TestCase):
    """The job in a temporary directory of its own, and its managers."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bvrun-")
        self.state = os.path.join(self.dir, "state")
        self.port = free_port()
        # The managers the test runs, with Net-SNMP settings of their own.
        self.tool_env = private_snmp_env(os.environ, os.path.join(self.dir, "tools"))
        for k in SECRETS + ("BOOTVAR_STATE_DIR", "BOOTVAR_SOCKET"):
            self.tool_env.pop(k, None)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                self.stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_env(self, **extra):
        env = dict(os.environ, BOOTVAR_BUILD_DIR=BUILD, BOOTVAR_SKIP_BUILD="1",
                   BOOTVAR_STATE_DIR=self.state, BOOTVAR_AGENT_PORT=str(self.port))
        for k in SECRETS + ("BOOTVAR_SOCKET",):
            env.pop(k, None)
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def start(self, env=None, cwd=None, until=READY, args=()):
        p = subprocess.Popen(["bash", RUN, *args], env=env or self.run_env(), cwd=cwd or self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        self.procs.append(p)
        out = ""
        fd = p.stdout.fileno()
        deadline = time.time() + 60
        try:
            while until not in out:
                self.assertLess(time.time(), deadline, "run did not get ready:\n" + out)
                ready, _, _ = select.select([fd], [], [], 1)
                if ready:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        self.fail("run ended:\n" + out)
                    out += chunk.decode(errors="replace")
        except BaseException:
            # The daemons run in sessions of their own: only the job's own
            # Ctrl-C handling stops them.
            if p.poll() is None:
                self.stop(p)
            raise
        return p, out

    def rest(self, p, timeout=60):
        """The job's output until it ends, and its status."""
        rest = b""
        fd = p.stdout.fileno()
        deadline = time.time() + timeout
        while time.time() < deadline:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            rest += chunk
        p.wait(timeout=30)
        p.stdout.close()
        return p.returncode, rest.decode(errors="replace")

    def stop(self, p):
        """Ctrl-C, as a user in the terminal would press it."""
        os.killpg(p.pid, signal.SIGINT)
        return self.rest(p)

    @staticmethod
    def commands(out):
        return [l.strip() for l in out.splitlines() if l.startswith("  snmp")]

    @staticmethod
    def cli_lines(out):
        at = out.index("Admin CLI:\n") + len("Admin CLI:\n")
        return [l.strip() for l in out[at:].splitlines()[:2]]

    def assert_serves_row_22(self, community="public", timeout=1):
        """The job's agent answers a get of row 22's system list."""
        r = subprocess.run(["snmpget", "-v2c", "-c", community, "-t", str(timeout), "-r", "0", "-On",
                            f"127.0.0.1:{self.port}", "1.3.6.1.4.1.32473.9.195.1.2.1.3.22"],
                           capture_output=True, text=True, env=self.tool_env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("system-7.3.1.bin", r.stdout)

    def sh(self, command, env=None, cwd="/"):
        """A printed line as a user pastes it, from another directory."""
        r = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60,
                           env=env or self.tool_env, cwd=cwd)
        self.assertEqual(r.returncode, 0, f"{command}\n{r.stdout}\n{r.stderr}")
        return r.stdout



class RunScriptTests(RunJob):
    def test_first_start_set_restart(self):
        # A relative state directory: the job prints it absolute.
        env = self.run_env(BOOTVAR_STATE_DIR="state")
        p, out = self.start(env, cwd=self.dir)
        try:
            secret_file = os.path.join(self.state, "write-community")
            with open(secret_file) as f:
                secret = f.read().strip()
            self.assertGreaterEqual(len(secret), 24)
            self.assertIn(f"(shown this once; kept in {secret_file}, mode 0600): {secret}", out)
            for name, mode in (("", 0o700), ("write-community", 0o600), ("agent.conf", 0o600),
                               ("snmpv3-auth-pass", 0o600), ("snmpv3-priv-pass", 0o600)):
                st = os.stat(os.path.join(self.state, name))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode, name)
            self.assertTrue(os.path.exists(os.path.join(self.state, "bootvar.db")))

            walk, get, set_, v3get = self.commands(out)
            self.assertIn("$(cat ", set_)
            self.assertNotIn(secret, set_)
            names = set(re.findall(r"^OVRIN-ENT-EXT-MIB::(\w+)\.", self.sh(walk), re.M))
            self.assertIn("oeExtKickstartImageList", names)
            self.assertIn("oeExtProcMemorySize", names)
            self.assertIn("oeExtSysBootImageList", self.sh(get))
            self.assertIn("bootflash:/kickstart-new.bin", self.sh(set_))
            self.assertIn("bootflash:/kickstart-new.bin", self.sh(v3get))
            # The CLI lines: one command each, absolute, naming the socket
            # of a state directory that is not the default one.
            sock = os.path.join(self.state, "bootvard.sock")
            lst, hist = self.cli_lines(out)
            self.assertEqual(lst, f"{BUILD}/bin/bootvarctl --socket {sock} list")
            self.assertEqual(hist, f"{BUILD}/bin/bootvarctl --socket {sock} history")
            self.assertIn("bootflash:/kickstart-new.bin", self.sh(lst))
            self.assertIn("bootflash:/kickstart-new.bin", self.sh(hist))
            agent_pid = int(re.search(r"listening on \S+ \(pid (\d+)\)", out).group(1))
        finally:
            rc, rest = self.stop(p)
        out += rest
        self.assertEqual(rc, 0, out)
        self.assertIn("run: stopped", rest)
        self.assertIn("[bootvard] bootvard: stopped", rest)
        self.assertIn("[agent] bootvar-agent: unloaded module", rest)
        with self.assertRaises(ProcessLookupError):
            os.kill(agent_pid, 0)
        self.assertEqual(out.count(secret), 1, "the secret shows more than once")

        p, out2 = self.start()
        try:
            self.assertNotIn("Generated write community", out2)
            self.assertNotIn(secret, out2)
            _, _, _, v3get = self.commands(out2)
            self.assertIn("bootflash:/kickstart-new.bin", self.sh(v3get))
        finally:
            rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out2 + rest)
        self.assertNotIn(secret, rest)

    def test_default_state_in_home_needs_no_socket_option(self):
        home = os.path.join(self.dir, "home")
        os.mkdir(home, 0o700)
        p, out = self.start(self.run_env(BOOTVAR_STATE_DIR=None, XDG_STATE_HOME=None, HOME=home))
        try:
            state = os.path.join(home, ".local", "state", "bootvar")
            self.assertIn(f"service state in {state},", out)
            lst, _ = self.cli_lines(out)
            self.assertEqual(lst, f"{BUILD}/bin/bootvarctl list")
            self.assertIn("bootflash:/system-7.3.1.bin", self.sh(lst, env=dict(self.tool_env, HOME=home)))
        finally:
            rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out + rest)

    def test_ready_only_when_both_answer(self):
        """Both daemons slow to come up: the commands are printed only once
        each answers, so the first get, without a retry, is answered."""
        fake = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(fake, "bin"))
        os.symlink(os.path.join(BUILD, "lib"), os.path.join(fake, "lib"))
        os.symlink(os.path.join(BUILD, "bin", "bootvarctl"), os.path.join(fake, "bin", "bootvarctl"))
        for name in ("bootvard", "bootvar-agent"):
            w = os.path.join(fake, "bin", name)
            with open(w, "w") as f:
                f.write(f"#!/bin/sh\nsleep 1.5\nexec {os.path.join(BUILD, 'bin', name)} \"$@\"\n")
            os.chmod(w, 0o755)
        p, out = self.start(self.run_env(BOOTVAR_BUILD_DIR=fake))
        try:
            self.assert_serves_row_22()
        finally:
            rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out + rest)

    def test_refused_settings(self):
        cases = [("BOOTVAR_AGENT_PORT", v, "port number from 1 to 65535")
                 for v in ("0", "65536", "99999", "abc", "12x", "-1", " 161", "1e3", "0161")]
        cases += [("BOOTVAR_JOBS", v, "number of jobs") for v in ("0", "x", "-j4", "2 2")]
        cases += [("BOOTVAR_AGENTX", "yes", "must be 0 or 1"),
                  ("BOOTVAR_AGENTX_SOCKET", "agentx/master", "must be an absolute path"),
                  ("BOOTVAR_AGENTX_SOCKET", os.path.join(self.dir, "none"), "is not a socket"),
                  ("BOOTVAR_AGENTX_SOCKET", "/bin/sh", "is not a socket")]
        for name, value, text in cases:
            with self.subTest(name=name, value=value):
                # No build: a setting let through ends at the missing build,
                # before anything starts.
                env = self.run_env(BOOTVAR_BUILD_DIR=os.path.join(self.dir, "no-build"), **{name: value})
                r = subprocess.run(["bash", RUN], env=env, cwd=self.dir,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
                self.assertIn(f"'{value}'", r.stderr)
                self.assertFalse(os.path.exists(self.state))

    def test_names_the_daemon_that_ended(self):
        cases = [("bootvard", signal.SIGKILL, "run: bootvard ended, killed by signal 9 (KILL)"),
                 ("bootvar-agent", signal.SIGTERM, "run: bootvar-agent ended with status 0")]
        for name, sig, text in cases:
            with self.subTest(name):
                p, out = self.start()
                pids = {v: k for k, v in daemon_pids(self.state).items()}
                self.assertEqual(set(pids), {"bootvard", "bootvar-agent"}, out)
                os.kill(pids[name], sig)
                rc, rest = self.rest(p)
                self.assertEqual(rc, 1, out + rest)
                self.assertIn(text, rest)
                self.assertEqual(daemon_pids(self.state), {}, "the other daemon was left running")

    def test_secrets_stay_out_of_the_daemons_environment(self):
        secrets_ = {"BOOTVAR_WRITE_COMMUNITY": "envwrite0123456789",
                    "BOOTVAR_SNMPV3_AUTH_PASS": "envauth0123456789",
                    "BOOTVAR_SNMPV3_PRIV_PASS": "envpriv0123456789"}
        p, out = self.start(self.run_env(**secrets_))
        try:
            pids = daemon_pids(self.state)
            self.assertEqual(sorted(pids.values()), ["bootvar-agent", "bootvard"], out)
            for pid, name in pids.items():
                env = environ_of(pid)
                self.assertEqual(env.get(b"BOOTVAR_STATE_DIR"), self.state.encode(), name)
                for k, v in secrets_.items():
                    self.assertNotIn(k.encode(), env, name)
                    self.assertNotIn(v.encode(), b"\0".join(env.values()), name)
            # The secrets were taken all the same.
            r = subprocess.run(["snmpset", "-v2c", "-c", secrets_["BOOTVAR_WRITE_COMMUNITY"], "-t", "2",
                                "-r", "0", "-On", f"127.0.0.1:{self.port}",
                                "1.3.6.1.4.1.32473.9.195.1.2.1.4.22", "s", "env-set.bin"],
                               capture_output=True, text=True, env=self.tool_env, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn(secrets_["BOOTVAR_WRITE_COMMUNITY"], out)
        finally:
            rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out + rest)

    def test_state_directory_without_home(self):
        """Without HOME, XDG_STATE_HOME and BOOTVAR_STATE_DIR: /var/lib/bootvar
        for root, a clear refusal for anyone else, never a place in /tmp."""
        env = self.run_env(BOOTVAR_STATE_DIR=None, HOME=None, XDG_STATE_HOME=None,
                           BOOTVAR_BUILD_DIR=os.path.join(self.dir, "no-build"))
        if os.geteuid() == 0:
            # Traced up to the missing build, before anything is made.
            r = subprocess.run(["bash", "-x", RUN], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("+ state=/var/lib/bootvar\n", r.stderr)
            nobody = pwd.getpwnam("nobody")
            user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
        else:
            user = []
        r = subprocess.run(user + ["bash", RUN], env=env, cwd="/", capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("HOME and XDG_STATE_HOME are unset and this is not root; set BOOTVAR_STATE_DIR",
                      r.stderr)
        self.assertNotIn("/tmp", r.stdout + r.stderr)


# The access lines of Debian 12's stock /etc/snmp/snmpd.conf.
DEBIAN_STOCK_ACCESS = """view   systemonly  included   .1.3.6.1.2.1.1
view   systemonly  included   .1.3.6.1.2.1.25.1
rocommunity  public default -V systemonly
rouser authPrivUser authpriv -V systemonly
"""
MASTER_BLOCK = re.compile(r"^For the machine's snmpd, add these lines.*?:\n((?:    .*\n)+)", re.M | re.S)


class AgentXRunTests(RunJob):
    """scripts/run --agentx: the agent as AgentX subagent, of a private
    snmpd master the job starts, or of a master the user names by its
    socket; the lines it prints for snmpd.conf are the ones that work."""

    def secrets_of(self):
        out = {}
        for name, key in (("write-community", "WRITE-COMMUNITY"), ("snmpv3-auth-pass", "AUTH-PASS"),
                          ("snmpv3-priv-pass", "PRIV-PASS")):
            with open(os.path.join(self.state, name)) as f:
                out[key] = f.read().strip()
        return out

    def check_commands(self, out, value):
        walk, get, set_, v3get = self.commands(out)
        self.assertIn("$(cat ", set_)
        names = set(re.findall(r"^OVRIN-ENT-EXT-MIB::(\w+)\.", self.sh(walk), re.M))
        self.assertIn("oeExtKickstartImageList", names)
        self.assertIn("oeExtProcMemorySize", names)
        self.assertIn("oeExtSysBootImageList", self.sh(get))
        self.assertIn(value, self.sh(set_.replace("bootflash:/kickstart-new.bin", value)))
        self.assertIn(value, self.sh(v3get))
        lst, hist = self.cli_lines(out)
        entry = [l for l in self.sh(hist).splitlines() if value in l]
        self.assertEqual(len(entry), 1, entry)
        # Through the master the subagent does not learn the manager's name.
        self.assertEqual(entry[0].split()[5], "agentx", entry)

    def test_private_master_first_start_and_ctrl_c(self):
        p, out = self.start(args=["--agentx"])
        try:
            self.assertIn("agent as AgentX subagent of a private snmpd on udp:127.0.0.1:", out)
            pids = daemon_pids(self.state)
            self.assertEqual(sorted(pids.values()), ["bootvar-agent", "bootvard", "snmpd"], out)
            sock = os.path.join(self.state, "agentx", "master")
            self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
            self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
            for path, mode in ((os.path.join(self.state, "agentx"), 0o700),
                               (os.path.join(self.state, "master", "snmpd.conf"), 0o600),
                               (os.path.join(self.state, "agent.conf"), 0o600)):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode, path)
            # The master keeps Net-SNMP's configuration and state to itself.
            env = environ_of(next(k for k, v in pids.items() if v == "snmpd"))
            self.assertEqual(env[b"SNMPCONFPATH"], os.path.join(self.state, "master", "snmp-conf").encode())
            self.assertEqual(env[b"SNMP_PERSISTENT_DIR"], os.path.join(self.state, "master", "snmp").encode())
            self.check_commands(out, "bootflash:/via-private-master.bin")
            block = MASTER_BLOCK.search(out)
            self.assertIsNotNone(block, out)
            lines = [l.strip() for l in block.group(1).splitlines()]
            self.assertIn("master agentx", lines)
            self.assertIn("agentXSocket unix:/run/agentx/master", lines)
            group = grp.getgrgid(os.getegid()).gr_name
            self.assertIn(f"agentXPerms 0660 0755 Debian-snmp {group}", lines)
            for secret in self.secrets_of().values():
                self.assertNotIn(secret, block.group(1))
        finally:
            rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out + rest)
        # In order: the subagent, the master, the service.
        at = [rest.index(t) for t in ("[agent] bootvar-agent: unloaded module", "[snmpd] Received TERM",
                                      "[bootvard] bootvard: stopped")]
        self.assertEqual(at, sorted(at), rest)
        self.assertEqual(daemon_pids(self.state), {}, "a daemon was left running")

    def test_second_start_then_the_master_ends(self):
        """A second start finds the master's SNMPv3 user again; when the
        master ends by itself the job says so and stops the other two."""
        p, out = self.start(args=["--agentx"])
        rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out + rest)
        p, out = self.start(args=["--agentx"])
        _, _, _, v3get = self.commands(out)
        self.assertIn("OVRIN-ENT-EXT-MIB::oeExtKickstartImageList", self.sh(v3get))
        pids = {v: k for k, v in daemon_pids(self.state).items()}
        os.kill(pids["snmpd"], signal.SIGKILL)
        rc, rest = self.rest(p)
        self.assertEqual(rc, 1, out + rest)
        self.assertIn("run: snmpd ended, killed by signal 9 (KILL); stopping the others", rest)
        self.assertEqual(daemon_pids(self.state), {}, "a daemon was left running")

    def test_given_master_socket_with_the_printed_lines(self):
        # The lines come from a first start with a private master...
        p, out = self.start(args=["--agentx"])
        rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out + rest)
        block = MASTER_BLOCK.search(out).group(1)
        # ...and go, as printed but for the socket's place and the
        # secrets, into the configuration of a master the test runs.
        mdir = os.path.join(self.dir, "sysmaster")
        os.mkdir(mdir, 0o700)
        sock = os.path.join(mdir, "agentx", "master")
        conf = block.replace("/run/agentx/master", sock)
        for key, secret in self.secrets_of().items():
            conf = conf.replace(key, secret)
        mconf = os.path.join(mdir, "snmpd.conf")
        # Appended to the access lines of Debian's stock snmpd.conf, whose
        # read community matches first.
        with open(mconf, "w") as f:
            f.write(DEBIAN_STOCK_ACCESS + "\n".join(l.strip() for l in conf.splitlines()) + "\n")
        os.chmod(mconf, 0o600)
        mport = free_port()
        master = start_snmpd(mconf, [f"udp:127.0.0.1:{mport}"], mdir,
                             ready=lambda: os.path.exists(sock))
        try:
            p, out = self.start(self.run_env(BOOTVAR_AGENTX_SOCKET=sock, BOOTVAR_AGENT_PORT=str(mport)))
            try:
                self.assertIn(f"agent as AgentX subagent of the master on udp:127.0.0.1:{mport} "
                              f"(socket {sock})", out)
                self.assertEqual(sorted(daemon_pids(self.state).values()), ["bootvar-agent", "bootvard"])
                self.assertIn("The lines in /etc/snmp/snmpd.conf that serve the module", out)
                self.assertIn(f"    agentXSocket unix:{sock}\n", out)
                self.check_commands(out, "bootflash:/via-system-master.bin")
                # The read community keeps the machine's own MIB.
                # A Net-SNMP world of its own: nothing in ~/.snmp or /var/lib/snmp.
                tools = os.path.join(self.dir, "tools")
                os.makedirs(tools, 0o700, exist_ok=True)
                g = subprocess.run(["snmpget", "-v2c", "-c", "public", "-m", "", "-On", "-t", "2",
                                    f"127.0.0.1:{mport}", ".1.3.6.1.2.1.1.1.0"],
                                   capture_output=True, text=True, timeout=30,
                                   env=private_snmp_env(os.environ, tools))
                self.assertIn("STRING:", g.stdout, g.stdout + g.stderr)
            finally:
                rc, rest = self.stop(p)
            self.assertEqual(rc, 0, out + rest)
            self.assertEqual(daemon_pids(self.state), {})
            # The master was not the job's to stop.
            self.assertIsNone(master.poll())
        finally:
            master.stop(timeout=15)

    def test_given_master_that_does_not_serve_the_module(self):
        """A master without the lines: the job says what it needs, and stops."""
        mdir = os.path.join(self.dir, "bare")
        os.mkdir(mdir, 0o700)
        sock = os.path.join(mdir, "sock")
        mconf = os.path.join(mdir, "snmpd.conf")
        with open(mconf, "w") as f:
            f.write(f"master agentx\nagentXSocket unix:{sock}\nagentXPerms 0600 0700\n")
        mport = free_port()
        master = start_snmpd(mconf, [f"udp:127.0.0.1:{mport}"], mdir,
                             ready=lambda: os.path.exists(sock))
        try:
            r = subprocess.run(["bash", RUN], env=self.run_env(BOOTVAR_AGENTX_SOCKET=sock,
                                                              BOOTVAR_AGENT_PORT=str(mport)),
                               cwd=self.dir, capture_output=True, text=True, timeout=90)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("it needs these lines at the end of /etc/snmp/snmpd.conf", r.stderr)
            self.assertIn(f"agentXSocket unix:{sock}", r.stderr)
            self.assertEqual(daemon_pids(self.state), {})
        finally:
            master.stop(timeout=15)


class LocalConfTests(RunJob):
    """$STATE/agent.local.conf: read after the generated agent.conf, and
    only when none but the user can have written it."""

    def local(self, text, mode=0o600):
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        path = os.path.join(self.state, "agent.local.conf")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_extends_the_agent(self):
        self.local("rocommunity extra0local 127.0.0.1\n")
        p, out = self.start()
        try:
            self.assert_serves_row_22("extra0local", timeout=2)
        finally:
            rc, rest = self.stop(p)
        self.assertEqual(rc, 0, out + rest)

    def test_refused_unless_only_the_user_can_write_it(self):
        me = pwd.getpwuid(os.geteuid()).pw_name
        good = os.path.join(self.dir, "good.conf")
        with open(good, "w") as f:
            f.write("rocommunity x 127.0.0.1\n")
        os.chmod(good, 0o600)
        cases = [("group-writable", 0o620, None, me, "620", "regular file"),
                 ("other-writable", 0o602, None, me, "602", "regular file"),
                 ("symbolic link", None, "link", me, "777", "symbolic link"),
                 ("directory", None, "dir", me, "700", "directory")]
        if os.geteuid() == 0:
            cases.append(("another owner", 0o600, "nobody", "nobody", "600", "regular file"))
        for what, mode, kind, owner, shown, ftype in cases:
            with self.subTest(what):
                path = os.path.join(self.state, "agent.local.conf")
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                elif os.path.lexists(path):
                    os.unlink(path)
                if kind == "link":
                    os.makedirs(self.state, mode=0o700, exist_ok=True)
                    os.symlink(good, path)
                elif kind == "dir":
                    os.makedirs(path, mode=0o700)
                else:
                    self.local("rocommunity x 127.0.0.1\n", mode)
                    if kind == "nobody":
                        n = pwd.getpwnam("nobody")
                        os.chown(path, n.pw_uid, n.pw_gid)
                r = subprocess.run(["bash", RUN], env=self.run_env(), cwd=self.dir,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(f"refusing {path} (owner {owner}, mode {shown}, {ftype})", r.stderr)
                self.assertEqual(daemon_pids(self.state), {}, "something started")


if __name__ == "__main__":
    unittest.main()
