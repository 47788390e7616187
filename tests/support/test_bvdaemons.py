"""The daemon harness itself, with plain programs standing in for the
daemons: readiness, exits before it, stopping a stopped process, and that
nothing it started outlives its world or the interpreter."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bvdaemons  # noqa: E402


def gone(pid):
    """The process has exited (and was reaped, or is a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] == "Z"
    except FileNotFoundError:
        return True


class DaemonTests(unittest.TestCase):
    def setUp(self):
        self.world = bvdaemons.World(prefix="bvdaemons-test-")
        self.addCleanup(self.world.close)

    def start(self, script, name="d"):
        return self.world._start(name, ["sh", "-c", script], None, None)

    def test_ready_when_the_check_holds(self):
        flag = os.path.join(self.world.dir, "flag")
        d = self.start(f"sleep 0.3; echo up; touch {flag}; exec sleep 30")
        self.assertIs(d.wait_until(lambda: os.path.exists(flag), "flag", 10), d)
        self.assertTrue(d.alive())
        self.assertIn("up", d.log_text())

    def test_an_exit_before_ready_names_the_status_and_the_log(self):
        d = self.start("echo refused >&2; exit 3")
        with self.assertRaises(bvdaemons.DaemonError) as e:
            d.wait_until(lambda: False, "socket", 10)
        self.assertIn("exited with 3", str(e.exception))
        self.assertIn("refused", str(e.exception))
        self.assertIn(d.log, str(e.exception))

    def test_not_ready_in_time(self):
        d = self.start("exec sleep 30")
        t = time.monotonic()
        with self.assertRaises(bvdaemons.DaemonError) as e:
            d.wait_until(lambda: False, "answer", 0.5)
        self.assertLess(time.monotonic() - t, 5)
        self.assertIn("no answer within 0.5 s", str(e.exception))

    def test_stop_ends_a_stopped_process(self):
        # As the service does, it handles SIGTERM: a stopped process runs
        # its handler only once it is continued.
        flag = os.path.join(self.world.dir, "trapped")
        d = self.start(f"trap 'exit 7' TERM; touch {flag}; while :; do sleep 0.1; done")
        d.wait_until(lambda: os.path.exists(flag), "trap", 10)
        os.kill(d.pid, signal.SIGSTOP)
        self.assertEqual(d.stop(timeout=5), 7)
        self.assertTrue(gone(d.pid))
        self.assertNotIn(d, bvdaemons._live)

    def test_stop_kills_what_ignores_the_signal(self):
        flag = os.path.join(self.world.dir, "trapped")
        d = self.start(f"trap '' TERM; touch {flag}; while :; do sleep 0.1; done")
        d.wait_until(lambda: os.path.exists(flag), "trap", 10)
        self.assertEqual(d.stop(timeout=0.5), -signal.SIGKILL)

    def test_close_ends_every_daemon_and_removes_the_directory(self):
        world = bvdaemons.World(prefix="bvdaemons-test-")
        a = world._start("a", ["sleep", "30"], None, None)
        b = world._start("b", ["sleep", "30"], None, None)
        world.close()
        self.assertTrue(gone(a.pid) and gone(b.pid))
        self.assertFalse(os.path.exists(world.dir))

    def test_nothing_outlives_the_interpreter(self):
        here = os.path.dirname(os.path.abspath(__file__))
        child = textwrap.dedent(f"""
            import sys
            sys.path.insert(0, {here!r})
            import bvdaemons
            d = bvdaemons.Daemon("s", ["sleep", "30"], None, {os.path.join(self.world.dir, "s.log")!r})
            print(d.pid, flush=True)
            raise SystemExit(1)
            """)
        r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        pid = int(r.stdout.split()[0])
        deadline = time.monotonic() + 5
        while not gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(gone(pid), f"sleep {pid} outlived the interpreter that started it")


class EnvironmentTests(unittest.TestCase):
    def test_private_net_snmp_settings(self):
        with tempfile.TemporaryDirectory() as d:
            base = {"SNMP_PERSISTENT_FILE": "/var/lib/snmp/x.conf", "MIBS": "ALL",
                    "MIBDIRS": "/usr/share/snmp/mibs", "KEEP": "1"}
            e = bvdaemons.private_snmp_env(base, d, mibs=False)
            self.assertEqual(e["SNMPCONFPATH"], os.path.join(d, "snmp-conf"))
            self.assertEqual(e["SNMP_PERSISTENT_DIR"], os.path.join(d, "snmp"))
            self.assertEqual(e["MIBS"], "")
            self.assertEqual(e["MIBDIRS"], "/usr/share/snmp/mibs")  # left as it was
            self.assertNotIn("SNMP_PERSISTENT_FILE", e)
            self.assertEqual(e["KEEP"], "1")
            for sub in ("snmp-conf", "snmp", "snmp/cert_indexes"):
                mode = os.stat(os.path.join(d, sub)).st_mode & 0o777
                self.assertEqual(mode & 0o077, 0, sub)
            self.assertEqual(base["MIBS"], "ALL")  # the caller's dict untouched

    def test_world_state_and_socket(self):
        w = bvdaemons.World(prefix="bvdaemons-test-", base_env={"BOOTVAR_SOCKET": "/elsewhere"},
                            mibs=False)
        try:
            self.assertEqual(w.env["BOOTVAR_STATE_DIR"], w.state)
            self.assertNotIn("BOOTVAR_SOCKET", w.env)
            self.assertEqual(w.sock, os.path.join(w.state, "bootvard.sock"))
            self.assertNotEqual(w.tool_env["SNMPCONFPATH"], w.env["SNMPCONFPATH"])
        finally:
            w.close()


if __name__ == "__main__":
    unittest.main()
