"""scripts/install-deps against a stand-in package system: it never stops or
disables a daemon, keeps Debian's daemons from starting with a policy-rc.d
for the install alone, needs no root when nothing is missing, and says
what to install when something is and it has no root. And nothing in the
project stops a process by its name."""

import os
import re
import shutil
import subprocess
import tempfile
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bvdaemons import SOURCE  # noqa: E402

SCRIPT = os.path.join(SOURCE, "scripts", "install-deps")

# Every stand-in logs its name and arguments; the package tools answer from
# the test's settings.
# Names of the tools that stop processes by name, spelt so that the search
# below does not find this file.
BY_NAME = ("pk" + "ill", "kill" + "all")
STUB = """#!/bin/sh
echo "$(basename "$0") $*" >>"$STUB_LOG"
"""
STUBS = {
    "id": 'if [ "$1" = -u ]; then echo "$STUB_UID"; else /usr/bin/id "$@"; fi\n',
    "dpkg": 'echo i386\n',
    "dpkg-query": 'for a; do p=$a; done\n'
                  'case " $STUB_MISSING " in *" $p "*) echo "unknown ok not-installed" ;; '
                  '*) echo "install ok installed" ;; esac\n',
    # The install runs the policy as invoke-rc.d would for snmpd's start.
    "apt-get": 'if [ "$1" = install ]; then\n'
               '  if [ -x "$BOOTVAR_TEST_POLICY_RC_D" ]; then "$BOOTVAR_TEST_POLICY_RC_D" snmpd start; '
               'echo "policy said $?" >>"$STUB_LOG"; else echo "no policy" >>"$STUB_LOG"; fi\n'
               '  exit "${STUB_APT_STATUS:-0}"\nfi\n',
    "sudo": 'exit 1\n',  # no password-less sudo here
    "systemctl": "", "service": "", "invoke-rc.d": "", "kill": "",
}
STUBS.update({name: "" for name in BY_NAME})
STOPPERS = ("systemctl", "service", "invoke-rc.d", "kill") + BY_NAME


class InstallDepsTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bvdeps-")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for name, body in STUBS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(STUB + body)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.dir, "log")
        self.policy = os.path.join(self.dir, "policy-rc.d")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_script(self, uid, missing, apt_status=0):
        open(self.log, "w").close()
        env = {"PATH": f"{self.bin}:/usr/bin:/bin", "STUB_LOG": self.log, "STUB_UID": str(uid),
               "STUB_MISSING": " ".join(missing), "STUB_APT_STATUS": str(apt_status),
               "BOOTVAR_TEST_POLICY_RC_D": self.policy, "HOME": self.dir}
        r = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True, timeout=60)
        with open(self.log) as f:
            calls = f.read().splitlines()
        return r, calls

    def assertNoStopper(self, calls):
        for c in calls:
            self.assertNotIn(c.split()[0], STOPPERS, f"install-deps ran {c!r}")

    def test_cases(self):
        mine = "#!/bin/sh\n# the administrator's own\nexit 0\n"
        cases = [
            # what, uid, missing, policy there before, apt status, exit status, log lines, stderr piece
            ("root installs, its own policy refuses starts", 0, ["snmpd", "snmp"], None, 0, 0,
             ["apt-get update -qq", "apt-get install -y -qq --no-install-recommends snmp snmpd",
              "policy said 101"], ""),
            ("root leaves a policy that was there", 0, ["snmpd"], mine, 0, 0,
             ["apt-get install -y -qq --no-install-recommends snmpd", "policy said 0"], ""),
            ("a failed install still takes its policy away", 0, ["snmpd"], None, 100, 100,
             ["policy said 101"], ""),
            ("nothing missing: a normal user needs no root", 1000, [], None, 0, 0, [], ""),
            ("something missing, no root: says what to install", 1000, ["snmpd", "valgrind"], None, 0, 1,
             [], "apt-get install --no-install-recommends snmpd valgrind"),
        ]
        for what, uid, missing, before, apt, status, lines, err in cases:
            with self.subTest(what):
                if os.path.lexists(self.policy):
                    os.unlink(self.policy)
                if before is not None:
                    with open(self.policy, "w") as f:
                        f.write(before)
                    os.chmod(self.policy, 0o755)
                r, calls = self.run_script(uid, missing, apt)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertNoStopper(calls)
                for line in lines:
                    self.assertIn(line, calls)
                self.assertIn(err, r.stderr)
                if not missing:
                    self.assertIn("everything is installed", r.stdout)
                    self.assertEqual([c for c in calls if not c.startswith(("id", "dpkg"))], [])
                if uid != 0:
                    self.assertFalse([c for c in calls if c.startswith("apt-get")], calls)
                    if missing:
                        self.assertIn("needs root", r.stderr)
                if before is None:
                    self.assertFalse(os.path.lexists(self.policy), "the policy stayed")
                else:
                    with open(self.policy) as f:
                        self.assertEqual(f.read(), before)


class NoStopByNameTests(unittest.TestCase):
    def test_no_script_or_test_stops_a_process_by_name(self):
        pattern = re.compile(r"\b(" + "|".join(BY_NAME) + r")\b")
        found = []
        for top in ("scripts", "tests", "bench", ".ci"):
            for root, _, files in os.walk(os.path.join(SOURCE, top)):
                for name in files:
                    path = os.path.join(root, name)
                    try:
                        with open(path, errors="replace") as f:
                            for n, line in enumerate(f, 1):
                                if pattern.search(line):
                                    found.append(f"{os.path.relpath(path, SOURCE)}:{n}: {line.strip()}")
                    except OSError:
                        pass
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
