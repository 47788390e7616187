"""bootvar-agent's command line and start-up, without a service: what each
option does to the exit status and the first log lines, how each start-up
failure ends, and the start, reload and stop lines of a running agent in
either role."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
import ctypes
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
from bvdaemons import BUILD, MODULE, free_port, private_snmp_env  # noqa: E402

AGENT = os.path.join(BUILD, "bin", "bootvar-agent")


class Run:
    """One agent in a world of its own, with Net-SNMP's files there."""

    def __init__(self, test):
        self.world = bvdaemons.World(prefix="bootvar-agent-cli-")
        test.addCleanup(self.world.close)
        self.env = private_snmp_env(os.environ, self.world.dir)

    def path(self, name):
        return os.path.join(self.world.dir, name)

    def exits(self, args, timeout=20):
        return subprocess.run([AGENT, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)


# (what, arguments, exit status, stream, pattern it must match)
EXIT_CASES = [
    ("--help prints the usage", ["--help"], 0, "stdout",
     r"^usage: bootvar-agent \[-f\] \[-c FILE\].*\n"
     r"\s+\[-D TOKENS\] \[-L\[efo\]\.\.\.\] \[ADDRESS\.\.\.\]"),
    ("-h is --help", ["-h"], 0, "stdout",
     r"^usage: bootvar-agent .*\n(.*\n)*  ADDRESS .*udp:127\.0\.0\.1:10161"),
    ("--help wins over a bad option", ["-Q", "--help"], 0, "stdout", r"^usage: "),
    ("--version names both versions", ["--version"], 0, "stdout",
     r"^bootvar-agent 1\.0 \(Net-SNMP 5\.[0-9.]+\)\n$"),
    ("an unknown option", ["-Q"], 2, "stderr", r"^usage: bootvar-agent "),
    ("an option without its argument", ["-m"], 2, "stderr", r"^usage: bootvar-agent "),
    ("a logging option Net-SNMP refuses", ["-LZ"], 2, "stderr", r"usage: bootvar-agent "),
]


class ExitTests(unittest.TestCase):
    def test_exits_before_serving(self):
        for what, args, status, stream, pattern in EXIT_CASES:
            with self.subTest(what):
                r = Run(self).exits(args)
                self.assertEqual(r.returncode, status, f"{r.stdout}{r.stderr}")
                self.assertRegex(getattr(r, stream), re.compile(pattern))
                other = r.stderr if stream == "stdout" else r.stdout
                if status == 0:
                    self.assertEqual(other, "", "nothing on the other stream")

    def test_persistent_directory_others_can_write(self):
        run = Run(self)
        persist = run.env["SNMP_PERSISTENT_DIR"]
        os.chmod(persist, 0o777)
        r = run.exits(["-C", f"udp:127.0.0.1:{free_port()}"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"bootvar-agent: refusing the persistent directory {persist}: ", r.stderr)
        self.assertNotIn("listening on", r.stderr)

    def test_address_in_use(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", 0))
            addr = f"udp:127.0.0.1:{taken.getsockname()[1]}"
            r = Run(self).exits(["-C", addr])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"bootvar-agent: cannot open the listening addresses {addr}\n", r.stderr)
        self.assertNotIn("listening on", r.stderr)


class Running:
    """An agent that stays up until it is told to stop, its log in a file;
    the daemon harness starts it and ends it with its world."""

    def __init__(self, test, args, run=None):
        self.run = run or Run(test)
        self.log_path = self.run.path("agent.log")
        self.proc = self.run.world.start("bootvar-agent", [AGENT, *args], env=self.run.env,
                                         log=self.log_path, truncate=True)

    def text(self):
        return bvdaemons.read_text(self.log_path)

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.text(), re.M)
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no line matching {pattern!r}; log:\n{self.text()}")

    def stop(self, sig=signal.SIGTERM):
        return self.proc.stop(timeout=20, sig=sig)


class RunningTests(unittest.TestCase):
    def check_reload_and_stop(self, agent, sig):
        agent.proc.send_signal(signal.SIGHUP)
        agent.wait_for(r"^bootvar-agent: reloaded, 0 module\(s\)$")
        self.assertEqual(agent.stop(sig), 0, agent.text())
        # Each once, in this order (a subagent may log its master's absence between).
        want = ["bootvar-agent: reloading", "bootvar-agent: reloaded, 0 module(s)",
                "bootvar-agent: stopping"]
        seen = [line for line in agent.text().splitlines() if line in want]
        self.assertEqual(seen, want, agent.text())

    def test_master(self):
        addr = f"udp:127.0.0.1:{free_port()}"
        agent = Running(self, ["-f", "-C", addr])
        agent.wait_for(rf"^bootvar-agent: listening on {re.escape(addr)} "
                       rf"\(pid {agent.proc.pid}\), 0 module\(s\)$")
        self.check_reload_and_stop(agent, signal.SIGTERM)

    def test_subagent_by_option(self):
        sock = Run(self).path("master.sock")
        agent = Running(self, ["-C", "-X", "-x", f"unix:{sock}"])
        agent.wait_for(rf"^bootvar-agent: AgentX subagent \(pid {agent.proc.pid}, "
                       rf"master unix:{re.escape(sock)}\), 0 module\(s\)$")
        self.check_reload_and_stop(agent, signal.SIGINT)

    def test_subagent_by_role_line(self):
        run = Run(self)
        conf = run.path("agent.conf")
        with open(conf, "w") as f:
            f.write("role subagent\n")
        agent = Running(self, ["-C", "-c", conf])
        agent.wait_for(rf"^bootvar-agent: AgentX subagent \(pid {agent.proc.pid}, "
                       r"master default\), 0 module\(s\)$")
        self.assertEqual(agent.stop(), 0, agent.text())

    def test_unknown_role_stays_master(self):
        run = Run(self)
        conf = run.path("agent.conf")
        with open(conf, "w") as f:
            f.write("role boss\n")
        addr = f"udp:127.0.0.1:{free_port()}"
        agent = Running(self, ["-C", "-c", conf, addr])
        agent.wait_for(rf"^bootvar-agent: listening on {re.escape(addr)} ")
        self.assertIn(f"bootvar-agent: {conf}: unknown role boss (master or subagent)\n",
                      agent.text())
        self.assertEqual(agent.stop(), 0, agent.text())


class NotifySocket:
    """A datagram socket standing in for systemd's NOTIFY_SOCKET: the
    messages the agent sends, each a dict of its NAME=VALUE lines."""

    def __init__(self, test, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test.addCleanup(self.sock.close)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.path = path
        self.messages = []

    def wait_for(self, key, value_pattern, timeout):
        """The first message (old or new) whose key matches; else a failure
        listing every message seen."""
        deadline = time.monotonic() + timeout
        while True:
            for m in self.messages:
                if key in m and re.search(value_pattern, m[key]):
                    return m
            if time.monotonic() > deadline:
                raise AssertionError(f"no {key}={value_pattern!r} within {timeout} s; "
                                     f"got {self.messages}")
            try:
                data = self.sock.recv(4096).decode()
            except socket.timeout:
                continue
            self.messages.append(dict(l.split("=", 1) for l in data.splitlines() if "=" in l))


class NotifyTests(unittest.TestCase):
    """What systemd hears from the agent (Type=notify): a subagent is ready
    only once its master has its session, and says until then which socket
    it waits for and why; a master once it listens. And from the service,
    once its socket listens."""

    def start(self, args, conf_text=""):
        run = Run(self)
        conf = run.path("agent.conf")
        with open(conf, "w") as f:
            f.write(conf_text)
        notify = NotifySocket(self, run.path("notify"))
        env = dict(run.env, NOTIFY_SOCKET=notify.path)
        agent = run.world.start("bootvar-agent", [AGENT, "-C", "-c", conf, *args], env=env,
                                log=run.path("agent.log"), truncate=True)
        return run, notify, agent

    def test_subagent_ready_only_with_its_master(self):
        run = Run(self)
        sock = run.path("agentx-master")
        # A second's retry interval instead of 15, so the master is found soon.
        run, notify, agent = self.start(["-X", "-x", f"unix:{sock}"], "agentxPingInterval 1\n")
        waiting = notify.wait_for(
            "STATUS", "^waiting for the AgentX master at unix:" + re.escape(sock) +
            ": No such file or directory$", 15)
        self.assertNotIn("READY", waiting)
        # Retries go by with no READY while the master is absent.
        time.sleep(2.5)
        self.assertTrue(agent.alive(), agent.log_text())
        self.assertEqual([m for m in notify.messages if "READY" in m], [], notify.messages)

        run.world.start_snmpd(f"master agentx\nagentXSocket unix:{sock}\nagentXPerms 0600 0700\n",
                              [f"udp:127.0.0.1:{free_port()}"], name="master",
                              ready=lambda: os.path.exists(sock))
        ready = notify.wait_for("READY", "^1$", 20)
        self.assertEqual(ready.get("STATUS"), f"registered with the AgentX master at unix:{sock}")
        self.assertEqual(agent.stop(timeout=20), 0, agent.log_text())
        notify.wait_for("STOPPING", "^1$", 5)

    def test_subagent_status_names_the_masters_error(self):
        # (what is at the master's path, the error STATUS= must name)
        for what, error in (("nothing", "No such file or directory"),
                            ("a socket no one listens on", "Connection refused")):
            with self.subTest(what):
                run = Run(self)
                sock = run.path("agentx-master")
                if what != "nothing":
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.bind(sock)  # closed without a listen: a master gone
                run, notify, agent = self.start(["-X", "-x", f"unix:{sock}"])
                status = notify.wait_for("STATUS", "^waiting for the AgentX master", 15)["STATUS"]
                self.assertEqual(status, f"waiting for the AgentX master at unix:{sock}: {error}")
                self.assertEqual(agent.stop(timeout=20), 0, agent.log_text())
                self.assertEqual([m for m in notify.messages if "READY" in m], [])

    def test_service_ready_once_listening(self):
        run = Run(self)
        notify = NotifySocket(self, run.path("notify"))
        service = run.world.start_service(env=dict(run.world.env, NOTIFY_SOCKET=notify.path),
                                          ready="connect")
        ready = notify.wait_for("READY", "^1$", 15)
        self.assertEqual(ready.get("STATUS"), f"serving {run.world.sock}")
        self.assertEqual(service.stop(), 0, service.log_text())
        notify.wait_for("STOPPING", "^1$", 5)

    def test_master_ready_once_listening(self):
        addr = f"udp:127.0.0.1:{free_port()}"
        _, notify, agent = self.start([addr])
        ready = notify.wait_for("READY", "^1$", 20)
        self.assertEqual(ready.get("STATUS"), f"listening on {addr}")
        self.assertEqual(agent.stop(timeout=20), 0, agent.log_text())


def module_copy(run, folder, mode, folder_mode=0o700):
    """The module copied to folder (made with folder_mode) with mode."""
    d = run.path(folder)
    os.makedirs(d, exist_ok=True)
    os.chmod(d, folder_mode)
    path = os.path.join(d, "libbootvarsnmp.so")
    shutil.copyfile(MODULE, path)
    os.chmod(path, mode)
    return path


def conf_file(run, folder, mode, text, folder_mode=0o700):
    d = run.path(folder)
    os.makedirs(d, exist_ok=True)
    os.chmod(d, folder_mode)
    path = os.path.join(d, "agent.conf")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


# Loading a module runs its code as the agent (often root), and a -c file can
# name modules: neither is used when another user could have written or
# swapped it. (what, builds the arguments, modules loaded or None when the
# agent must not start, the refusal it logs or None)
def _module(mode, folder_mode=0o700):
    return lambda run: ["-m", module_copy(run, "m", mode, folder_mode)]


def _conf(mode, text="", folder_mode=0o700):
    return lambda run: ["-c", conf_file(run, "c", mode, text, folder_mode)]


def _module_line(mode):
    def build(run):
        return ["-c", conf_file(run, "c", 0o600, f"module {module_copy(run, 'm', mode)}\n")]
    return build


def _missing_conf(folder_mode):
    def build(run):
        d = run.path("c")
        os.makedirs(d, exist_ok=True)
        os.chmod(d, folder_mode)
        return ["-c", os.path.join(d, "missing.conf")]
    return build


def _linked_module(run):
    target = module_copy(run, "shared", 0o644, 0o777)
    link = os.path.join(run.path("m"), "libbootvarsnmp.so")
    os.makedirs(run.path("m"), mode=0o700)
    os.symlink(target, link)
    return ["-m", link]


TRUST_CASES = [
    ("a module only this user may write is loaded", _module(0o644), 1, None),
    ("a module in a sticky world-writable folder (like /tmp) is loaded",
     _module(0o644, 0o1777), 1, None),
    ("a group-writable module is refused", _module(0o664), 0,
     r"refusing module .*/m/libbootvarsnmp\.so: .* mode 0664: writable by group or others"),
    ("a module in a folder others may write is refused", _module(0o644, 0o777), 0,
     r"refusing module .*/m/libbootvarsnmp\.so: .*/m is owned by uid \d+, mode 0777"),
    ("a link to a module in a folder others may write is refused", _linked_module, 0,
     r"refusing module .*/m/libbootvarsnmp\.so: .*/shared is owned by uid \d+, mode 0777"),
    ("a module line naming a module others may write is refused", _module_line(0o666), 0,
     r"refusing module .*/m/libbootvarsnmp\.so: .* mode 0666: writable by group or others"),
    ("a private configuration file is read", _conf(0o600, "role master\n"), 0, None),
    ("a configuration file others may write stops the start", _conf(0o646), None,
     r"refusing the configuration file .*/c/agent\.conf: .* mode 0646: writable by group or"),
    ("a missing configuration file in a private folder is skipped", _missing_conf(0o700), 0,
     None),
    ("a missing configuration file in a folder others may write stops the start",
     _missing_conf(0o777), None,
     r"refusing the configuration file .*/c/missing\.conf: .*/c is owned by uid \d+, "
     r"mode 0777: writable by group or others"),
]


class TrustTests(unittest.TestCase):
    def test_files_another_user_could_write(self):
        for what, build, modules, refusal in TRUST_CASES:
            with self.subTest(what):
                run = Run(self)
                args = ["-C", *build(run), f"udp:127.0.0.1:{free_port()}"]
                if modules is None:
                    r = run.exits(args)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertRegex(r.stderr, refusal)
                    self.assertNotIn("listening on", r.stderr)
                    continue
                agent = Running(self, args)
                agent.wait_for(rf"^bootvar-agent: listening on .*, {modules} module\(s\)$")
                if refusal:
                    self.assertRegex(agent.text(), refusal)
                else:
                    self.assertNotIn("refusing", agent.text())
                self.assertEqual(agent.stop(), 0, agent.text())


def answers(run, port, community):
    """Whether the agent answers a get of sysUpTime.0 for this community."""
    r = subprocess.run(["snmpget", "-v2c", "-c", community, "-t", "1", "-r", "0", "-m", "",
                        "-On", f"127.0.0.1:{port}", "1.3.6.1.2.1.1.3.0"],
                       env=run.env, capture_output=True, text=True, timeout=30)
    return r.returncode == 0 and "Timeticks" in r.stdout


class ReloadTrustTests(unittest.TestCase):
    """A reload checks the -c files as the start does: a file another user
    could have written meanwhile is refused, and the running configuration
    stays (what was added to the file does not work), with the reason."""

    def test_reload_refuses_what_the_start_would(self):
        run = Run(self)
        conf = conf_file(run, "c", 0o600, "rocommunity before 127.0.0.1\n")
        port = free_port()
        agent = Running(self, ["-C", "-c", conf, f"udp:127.0.0.1:{port}"], run=run)
        agent.wait_for(r"^bootvar-agent: listening on ")
        # Net-SNMP's messages name the descriptor it reads: the log says whose it is.
        self.assertRegex(agent.text(), rf"bootvar-agent: reading the configuration file "
                                       rf"{re.escape(conf)} as /proc/self/fd/\d+\n")
        self.assertTrue(answers(run, port, "before"), agent.text())
        with open(conf, "a") as f:
            f.write("rocommunity after 127.0.0.1\n")
        os.chmod(conf, 0o620)
        agent.proc.send_signal(signal.SIGHUP)
        agent.wait_for(r"^bootvar-agent: not reloaded: keeping the running configuration, "
                       r"0 module\(s\)$")
        self.assertRegex(agent.text(), rf"bootvar-agent: refusing the configuration file "
                                       rf"{re.escape(conf)}: .* mode 0620: writable by group")
        self.assertFalse(answers(run, port, "after"), "the refused file was read")
        self.assertTrue(answers(run, port, "before"), "the running configuration was kept")
        # Once only its owner may write it again, the next reload reads it.
        os.chmod(conf, 0o600)
        agent.proc.send_signal(signal.SIGHUP)
        agent.wait_for(r"^bootvar-agent: reloaded, 0 module\(s\)$")
        self.assertTrue(answers(run, port, "after"), agent.text())
        self.assertEqual(agent.stop(), 0, agent.text())


def lib(name):
    return os.path.join(BUILD, "lib", name)


SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (p.encode() for p in sys.argv[1:3])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
while libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
    pass
sys.exit(f"renameat2: {os.strerror(ctypes.get_errno())}")
"""


def _race_module(run, d):
    """-m names a file its group may swap with a group-writable module."""
    good = os.path.join(d, "mod.so")
    other = os.path.join(d, "other.so")
    shutil.copyfile(lib("libbootvar_marker_good.so"), good)
    shutil.copyfile(lib("libbootvar_marker_other.so"), other)
    os.chmod(good, 0o644)
    os.chmod(other, 0o664)
    return ["-m", good], good, other


def _race_conf(run, d):
    """-c names a file its group may swap with a group-writable file whose
    module line names the other library (itself a file the agent trusts)."""
    other_so = run.path("other.so")
    shutil.copyfile(lib("libbootvar_marker_other.so"), other_so)
    os.chmod(other_so, 0o644)
    good = os.path.join(d, "agent.conf")
    other = os.path.join(d, "other.conf")
    with open(good, "w") as f:
        f.write(f"module {lib('libbootvar_marker_good.so')}\n")
    with open(other, "w") as f:
        f.write(f"module {other_so}\n")
    os.chmod(good, 0o600)
    os.chmod(other, 0o660)
    return ["-c", good], good, other


# (what, builds the arguments in a group-writable folder and names the two files)
RACE_CASES = [
    ("a module swapped with another file", _race_module),
    ("a configuration file swapped with another file", _race_conf),
]
RELOADS = 60


class RaceTests(unittest.TestCase):
    """A member of the allowed group (BOOTVAR_STATE_GROUP) may rename files
    in the group's folder: swapping the checked file with another in a loop
    must never get the other one read or loaded, at the start or at any of
    the reloads."""

    def test_swap_between_check_and_use(self):
        if not hasattr(ctypes.CDLL(None), "renameat2"):
            self.skipTest("the C library has no renameat2")
        for what, build in RACE_CASES:
            with self.subTest(what):
                run = Run(self)
                d = run.path("group")
                os.makedirs(d)
                os.chown(d, -1, os.getegid())
                os.chmod(d, 0o770)
                run.env["BOOTVAR_STATE_GROUP"] = str(os.getegid())
                marks = run.path("marks")
                run.env["BOOTVAR_TEST_MARKER"] = marks
                args, good, other = build(run, d)
                good_ino = os.stat(good).st_ino
                agent = Running(self, ["-C", *args, f"udp:127.0.0.1:{free_port()}"], run=run)
                agent.wait_for(r"^bootvar-agent: listening on .*, 1 module\(s\)$")
                swapper = subprocess.Popen(["/usr/bin/python3", "-c", SWAPPER, good, other])
                self.addCleanup(swapper.wait)
                self.addCleanup(swapper.kill)
                done = r"^bootvar-agent: (not )?reloaded"
                for i in range(RELOADS):
                    agent.proc.send_signal(signal.SIGHUP)
                    deadline = time.monotonic() + 20
                    while len(re.findall(done, agent.text(), re.M)) <= i:
                        self.assertIsNone(swapper.poll(), "the swap loop ended")
                        self.assertLess(time.monotonic(), deadline, agent.text())
                        time.sleep(0.002)
                swapper.kill()
                self.assertEqual(agent.stop(), 0, agent.text())
                with open(marks) as f:
                    loaded = f.read().split()
                text = agent.text()
                self.assertNotIn("other", loaded, text[-3000:])
                self.assertGreater(loaded.count("good"), 1, "the checked file was loaded again")
                self.assertRegex(text, r"refusing (module|the configuration file) .*: "
                                       r".* mode 06[67][04]: writable by group or others")
                # The log names the file that was loaded: the checked one, wherever it is now.
                for m in re.finditer(r"loaded module .* \(file (.*), inode (\d+);", text):
                    if args[0] == "-m":
                        self.assertEqual(int(m.group(2)), good_ino, m.group(0))


if __name__ == "__main__":
    unittest.main()
