"""Every script and harness that runs a Net-SNMP tool or daemon does it with
settings of its own: nothing reads the invoking user's Net-SNMP
configuration (~/.snmp, or the system's through SNMPCONFPATH) or writes the
persistent directory it would otherwise use (/var/lib/snmp by default).

The invoking environment here is a trap: HOME and SNMPCONFPATH lead to
configuration files with a token Net-SNMP warns about when it reads one,
and SNMP_PERSISTENT_DIR names a directory that must not come to exist."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bvdaemons import BUILD, SOURCE, free_port  # noqa: E402

POISON = "bootvarPoisonToken"
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")


class SnmpIsolationTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bviso-")
        home, etc = os.path.join(self.dir, "home"), os.path.join(self.dir, "etc")
        os.makedirs(os.path.join(home, ".snmp"))
        os.makedirs(etc)
        os.makedirs(os.path.join(self.dir, "var", "lib"))
        for d in (os.path.join(home, ".snmp"), etc):
            for name in ("snmp.conf", "snmpd.conf", "bootvar-agent.conf", "snmpapp.conf"):
                with open(os.path.join(d, name), "w") as f:
                    f.write(f"{POISON} {d}\n")
        self.persist = os.path.join(self.dir, "var", "lib", "snmp")
        self.env = dict(os.environ, HOME=home, SNMPCONFPATH=etc, SNMP_PERSISTENT_DIR=self.persist,
                        BOOTVAR_BUILD_DIR=BUILD, BOOTVAR_SOURCE_DIR=SOURCE,
                        PYTHONPATH=SUPPORT, PYTHONDONTWRITEBYTECODE="1")
        for k in ("MIBS", "MIBDIRS", "BOOTVAR_STATE_DIR", "BOOTVAR_SOCKET", "XDG_STATE_HOME",
                  "BOOTVAR_WRITE_COMMUNITY", "BOOTVAR_SNMPV3_AUTH_PASS", "BOOTVAR_SNMPV3_PRIV_PASS"):
            self.env.pop(k, None)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def assertUntouched(self, out):
        self.assertNotIn(POISON, out, "a configuration of the invoking user was read")
        self.assertNotIn("Created directory", out)
        self.assertFalse(os.path.exists(self.persist), "the default persistent directory was made")
        self.assertEqual(sorted(os.listdir(os.path.join(self.env["HOME"], ".snmp"))),
                         ["bootvar-agent.conf", "snmp.conf", "snmpapp.conf", "snmpd.conf"])

    def python(self, code):
        r = subprocess.run([sys.executable, "-c", code], env=self.env, cwd=HERE,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout + r.stderr

    def test_mib_lint(self):
        r = subprocess.run([os.path.join(SOURCE, "mibs", "lint-mib")], env=self.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertUntouched(r.stdout + r.stderr)

    def test_system_harness(self):
        out = self.python("""
from bvdaemons import System, SYSUPTIME
s = System().start()
try:
    for tool in ("snmpget", "snmpwalk"):
        r = s.snmp(tool, SYSUPTIME)
        assert r.returncode == 0, r.stderr
        print(r.stderr)
    r = s.snmp("snmpwalk", "OVRIN-ENT-EXT-MIB::oeExtConfigRegName", mib=True, numeric=False)
    assert "oeExtConfigRegName" in r.stdout, r.stdout + r.stderr
    print(r.stderr)
finally:
    s.stop_agent()
    s.stop_service()
    print(System.read(s.agent_log), System.read(s.service_log))
    s.close()
""")
        self.assertUntouched(out)

    def test_hardening_harness(self):
        hardening = os.path.join(HERE, "..", "hardening")
        out = self.python(f"""
import sys
sys.path.insert(0, {hardening!r})
import bvharness as h
import bvwire
e = h.Env("isolation")
e.start_service()
e.start_agent()
for v3 in (False, True):
    r = e.snmp("snmpget", bvwire.CONF + "." + str(bvwire.SYSTEM) + ".22", version=h.version(v3), check=True)
    print(r.stderr)
e.stop_agent()
e.stop_service()
print(open(e.agent_log).read(), open(e.service_log).read())
""")
        self.assertUntouched(out)

    def test_agentx_master(self):
        r = subprocess.run([sys.executable, "-m", "unittest", "test_system.AgentXTests"], env=self.env,
                           cwd=HERE, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertUntouched(r.stdout + r.stderr)

    def test_run_script(self):
        port = free_port()
        env = dict(self.env, BOOTVAR_SKIP_BUILD="1", BOOTVAR_AGENT_PORT=str(port))
        p = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        out = ""
        try:
            deadline = time.time() + 60
            while "Ctrl-C stops them." not in out:
                self.assertLess(time.time(), deadline, out)
                line = p.stdout.readline()
                self.assertTrue(line, "run ended:\n" + out)
                out += line
        finally:
            os.killpg(p.pid, signal.SIGINT)
            out += p.communicate(timeout=60)[0]
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("[agent] bootvar-agent: listening on", out)
        self.assertUntouched(out)


if __name__ == "__main__":
    unittest.main()
