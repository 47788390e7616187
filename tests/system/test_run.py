"""The main job scripts/run as a new user meets it: first start, the printed
commands, Ctrl-C, and a second start that finds what was set."""

import os
import re
import select
import signal
import stat
import subprocess
import tempfile
import shutil
import time
import unittest

from harness import BUILD, SOURCE, free_port

READY = "Ctrl-C stops them."


class RunScriptTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bvrun-")
        self.state = os.path.join(self.dir, "state")
        self.port = free_port()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        env = dict(os.environ, BOOTVAR_BUILD_DIR=BUILD, BOOTVAR_SKIP_BUILD="1",
                   BOOTVAR_STATE_DIR=self.state, BOOTVAR_AGENT_PORT=str(self.port))
        for k in ("BOOTVAR_WRITE_COMMUNITY", "BOOTVAR_SNMPV3_AUTH_PASS", "BOOTVAR_SNMPV3_PRIV_PASS",
                  "BOOTVAR_SOCKET"):
            env.pop(k, None)
        p = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        out = ""
        fd = p.stdout.fileno()
        deadline = time.time() + 60
        try:
            while READY not in out:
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

    def stop(self, p):
        """Ctrl-C, as a user in the terminal would press it."""
        os.killpg(p.pid, signal.SIGINT)
        rest = b""
        fd = p.stdout.fileno()
        deadline = time.time() + 60
        while time.time() < deadline:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            rest += chunk
        p.wait(timeout=30)
        p.stdout.close()
        return p.returncode, rest.decode(errors="replace")

    @staticmethod
    def commands(out):
        return [l.strip() for l in out.splitlines() if l.startswith("  snmp")]

    def sh(self, command):
        r = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, f"{command}\n{r.stdout}\n{r.stderr}")
        return r.stdout

    def test_first_start_set_restart(self):
        p, out = self.start()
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


if __name__ == "__main__":
    unittest.main()
