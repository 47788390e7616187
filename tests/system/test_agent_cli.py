"""bootvar-agent's command line and start-up, without a service: what each
option does to the exit status and the first log lines, how each start-up
failure ends, and the start, reload and stop lines of a running agent in
either role."""

import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import BUILD, bvdaemons, free_port, private_snmp_env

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

    def __init__(self, test, args):
        self.run = Run(test)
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


if __name__ == "__main__":
    unittest.main()
