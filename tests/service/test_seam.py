"""The test-only delay lives in the build tree's bin/bootvard alone: the
program that is installed and packaged has no trace of it and ignores the
setting, while the test build honours it and refuses a bad value as every
setting is refused."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402

BUILD = bvdaemons.BUILD
TEST_BUILD = os.path.join(BUILD, "bin", "bootvard")
INSTALLED = os.environ.get("BOOTVARD_INSTALLED", os.path.join(BUILD, "release", "bootvard"))
BOOTVARCTL = os.path.join(BUILD, "bin", "bootvarctl")
DELAY_MS = 1000


class Seam(unittest.TestCase):
    def setUp(self):
        # Nothing of the caller's BOOTVAR_ settings, the delay least of all.
        base = {k: v for k, v in os.environ.items() if not k.startswith("BOOTVAR_")}
        self.world = bvdaemons.World(prefix="bvseam-", base_env=base, mibs=False)
        self.state = self.world.state
        self.env = self.world.env

    def tearDown(self):
        self.world.close()

    def start(self, program, delay):
        """None and "" once program serves, else its exit status and output."""
        env = dict(self.env, BOOTVAR_TEST_DELAY_MS=delay)
        try:
            self.world.start_service(env=env, program=program, truncate=True)
        except bvdaemons.DaemonError as e:
            if e.daemon is None or e.daemon.alive():
                raise
            return e.daemon.returncode, e.daemon.log_text()
        return None, ""

    def list_seconds(self):
        t = time.monotonic()
        r = subprocess.run([BOOTVARCTL, "list"], capture_output=True, env=self.env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"bootflash:/linecard-7.3.1.bin", r.stdout)
        return time.monotonic() - t

    def test_installed_program_has_no_seam(self):
        for program, present in ((INSTALLED, False), (TEST_BUILD, True)):
            with open(program, "rb") as f:
                found = b"BOOTVAR_TEST_DELAY_MS" in f.read()
            self.assertEqual(found, present, f"{program} names the delay setting: {found}")

    def test_installed_program_ignores_the_delay(self):
        for value in ("not-a-number", str(DELAY_MS)):
            with self.subTest(value=value):
                status, err = self.start(INSTALLED, value)
                self.assertIsNone(status, err)
                self.assertLess(self.list_seconds(), DELAY_MS / 1000 / 2)
                self.tearDown()
                self.setUp()

    def test_test_build_stalls_each_request(self):
        status, err = self.start(TEST_BUILD, str(DELAY_MS))
        self.assertIsNone(status, err)
        self.assertGreaterEqual(self.list_seconds(), DELAY_MS / 1000)

    def test_test_build_refuses_a_bad_delay(self):
        status, err = self.start(TEST_BUILD, "not-a-number")
        self.assertEqual(status, 2)
        self.assertIn("BOOTVAR_TEST_DELAY_MS=not-a-number is not a number", err)


if __name__ == "__main__":
    unittest.main()
