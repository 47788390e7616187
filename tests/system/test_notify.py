"""Notifications of changed image lists and the change-log table, against
real receivers: Debian's snmptrapd (logging by name, with the MIB) and
pysnmp's notification receiver as a second stack. Sinks are configured with
the snmpd.conf lines users know (trap2sink, trapsess), in the agent as
master and, as a subagent, in the stock snmpd master."""

import json
import os
import re
import secrets
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
from bvdaemons import System, free_port, parse_varbinds, private_snmp_env  # noqa: E402
import bvwire  # noqa: E402
from bvwire import CONF, ROOT  # noqa: E402
from bvwire import CHANGE_LOG as LOG  # noqa: E402

SNMPTRAPD = "/usr/sbin/snmptrapd"
MIB = "OVRIN-ENT-EXT-MIB::"
PYSNMP_RECEIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pysnmp_receiver.py")

# The shipped example: one notification per line, every variable binding by name.
TRAPD_EXAMPLE = os.path.join(bvdaemons.SOURCE, "monitoring", "snmptrapd", "snmptrapd.conf")
VARBIND = re.compile(r"(\S+) = (?:([A-Za-z0-9-]+): )?(.*)")


class Receiver:
    """snmptrapd on a free port with a private configuration, logging every
    notification it takes by name to a file of its own."""

    def __init__(self, s, conf_lines):
        self.port = free_port()
        self.dir = os.path.join(s.dir, f"trapd-{self.port}")
        os.makedirs(self.dir, mode=0o700)
        self.log = os.path.join(self.dir, "traps.log")
        conf = os.path.join(self.dir, "snmptrapd.conf")
        with open(conf, "w") as f:
            f.write(System.read(TRAPD_EXAMPLE) + "\n".join(conf_lines) + "\n")
        os.chmod(conf, 0o600)
        env = private_snmp_env(dict(os.environ), self.dir)
        self.proc = s.world.start(
            "snmptrapd",
            [SNMPTRAPD, "-f", "-C", "-c", conf, "-Lf", self.log, "-M", s.mibs, "-m",
             "SNMPv2-MIB:OVRIN-ENT-EXT-MIB", f"udp:127.0.0.1:{self.port}"],
            env=env, log=os.path.join(self.dir, "stderr.log"),
            ready=lambda: "NET-SNMP version" in System.read(self.log))

    def notifications(self):
        """[(name, {varbind name: value})] in the order received."""
        out = []
        for line in System.read(self.log).splitlines():
            if not line.startswith("NOTIFICATION"):
                continue
            vbs = {}
            for part in line[len("NOTIFICATION "):].split("\t"):
                m = VARBIND.match(part)
                if m:
                    vbs[m.group(1)] = (m.group(3) or "").strip('"')
            name = vbs.get("SNMPv2-MIB::snmpTrapOID.0", "")
            out.append((name.replace(MIB, ""), vbs))
        return out

    def changes(self):
        return [v for n, v in self.notifications() if n == "oeExtBootImageListChanged"]

    def wait_for(self, pred, timeout=10, what="notifications"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.notifications()
            if pred(got):
                return got
            time.sleep(0.05)
        raise AssertionError(f"{what} not received in {timeout}s; log:\n" + System.read(self.log))


def change_of(vbs):
    """The entry a change notification names: id, row, list, new, old, action, user."""
    ids = {k.rsplit(".", 1)[1] for k in vbs if k.startswith(MIB + "oeExtChangeLog")}
    assert len(ids) == 1, vbs
    i = ids.pop()
    g = lambda col: vbs.get(f"{MIB}oeExtChangeLog{col}.{i}")  # noqa: E731
    return {"id": int(i), "index": int(g("RegIndex")), "list": g("List"), "new": g("NewValue"),
            "old": g("OldValue"), "action": g("Action"), "user": g("User")}


def history(s, limit=100000):
    return s.ctl("history", "--limit", str(limit))


class NotifyCase(unittest.TestCase):
    extra_conf = ""

    def start_system(self, receiver_lines, agent_conf, rate=None, backlog=None):
        s = System()
        self.addCleanup(s.close)
        s.start_service()
        r = Receiver(s, receiver_lines)
        conf = agent_conf(r)
        if rate:
            conf += f"\nbootvarNotifyRate {rate}"
        if backlog is not None:
            conf += f"\nbootvarNotifyBacklog {backlog}"
        s.write_conf(conf)
        s.start_agent()
        self.wait_parked(s)
        return s, r

    @staticmethod
    def wait_parked(s):
        """The agent has learnt where the log ends (its state file is there)."""
        path = os.path.join(s.world.dir, "agent-snmp", "bootvar-notify.state")
        state = state_file(s)
        deadline = time.time() + 10
        while not os.path.exists(state):
            assert time.time() < deadline, "no state file " + state + "\n" + System.read(s.agent_log)
            time.sleep(0.05)
        return path

    def assert_entry(self, got, entry):
        self.assertEqual({k: got[k] for k in ("id", "index", "list", "new", "old", "action", "user")},
                         {"id": entry["id"], "index": entry["index"], "list": entry["list"],
                          "new": entry["new"], "old": entry["old"], "action": entry["action"],
                          "user": entry["user"]})


def state_file(s):
    env = s.env
    persist = env.get("SNMP_PERSISTENT_DIR") or os.path.join(s.state, "snmp")
    return os.path.join(persist, "bootvar-notify.state")


def wait_state(s, last, timeout=5):
    deadline = time.time() + timeout
    want = f"last-notified-id {last}\n"
    while System.read(state_file(s)) != want:
        assert time.time() < deadline, System.read(state_file(s))
        time.sleep(0.02)


def v2c_sink(r):
    return f"trap2sink udp:127.0.0.1:{r.port} public"


V2C_RECEIVER = []  # the example's own community


class V2cTests(NotifyCase):
    """v2c traps through trap2sink for every kind of writer."""

    def test_snmp_set_cli_set_and_undo_each_notified_by_name(self):
        s, r = self.start_system(V2C_RECEIVER, v2c_sink)
        t0 = time.time()
        s.ctl("set", "22", "system", "cli.bin")
        r.wait_for(lambda n: len(r.changes()) >= 1, timeout=1, what="the CLI set within a second")
        self.assertLess(time.time() - t0, 1.0)
        res = s.set((f"{CONF}.4.22", "s", "snmp-ks.bin"))
        self.assertEqual(res.returncode, 0, res.stderr)
        # An undo that took effect: the second variable fails (no row 999),
        # the first is put back.
        res = s.set((f"{CONF}.3.23", "s", "undone.bin"), (f"{CONF}.3.999", "s", "x.bin"))
        self.assertNotEqual(res.returncode, 0)
        log = list(reversed(history(s, 4)))
        self.assertEqual([e["action"] for e in log], ["set", "set", "set", "undo"])
        r.wait_for(lambda n: len(r.changes()) >= 4)
        got = [change_of(v) for v in r.changes()]
        self.assertEqual(len(got), 4, got)
        for g, e in zip(got, log):
            self.assert_entry(g, e)
        # The changed list itself, under its usual instance, by name.
        first = r.changes()[0]
        self.assertEqual(first.get(MIB + "oeExtSysBootImageList.22"), "cli.bin")
        self.assertEqual(r.changes()[1].get(MIB + "oeExtKickstartImageList.22"), "snmp-ks.bin")
        self.assertTrue(any("sysUpTime" in k for k in first), first)

    def test_import_is_rate_limited_with_one_summary(self):
        s, r = self.start_system(V2C_RECEIVER, v2c_sink, rate=3)
        rows = "".join(f"{1000 + i}\tsys{i}.bin\n" for i in range(200))
        p = subprocess.run([os.path.join(bvdaemons.BIN, "bootvarctl"), "import"], input=rows,
                           text=True, capture_output=True, env=s.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        newest = history(s, 1)[0]["id"]
        got = r.wait_for(lambda n: any(x[0] == "oeExtBootImageListChangesSummary" for x in n))
        time.sleep(1.5)  # nothing more comes
        got = r.notifications()
        names = [n for n, _ in got]
        self.assertEqual(names.count("oeExtBootImageListChanged"), 3, names)
        self.assertEqual(names, ["oeExtBootImageListChanged"] * 3 + ["oeExtBootImageListChangesSummary"])
        sent = [change_of(v)["id"] for v in r.changes()]
        summary = got[-1][1]
        count = int(summary[MIB + "oeExtNotifySkippedCount.0"])
        first = int(summary[MIB + "oeExtNotifyFirstId.0"])
        last = int(summary[MIB + "oeExtNotifyLastId.0"])
        self.assertEqual((first, last, count), (sent[-1] + 1, newest, 200 - 3))
        # A set while the sets walks go on is still prompt: the receiver's
        # pace never holds a walk.
        t0 = time.time()
        w = s.snmp("snmpbulkwalk", f"{CONF}.3")
        self.assertEqual(w.returncode, 0, w.stderr)
        self.assertLess(time.time() - t0, 10)
        # After the flood, the next change goes one by one again.
        time.sleep(1.1)
        s.ctl("set", "22", "system", "after.bin")
        r.wait_for(lambda n: len(r.changes()) == 4)
        self.assertEqual(change_of(r.changes()[-1])["new"], "after.bin")

    def test_kill_9_between_change_and_notification_sends_it_after_restart_once(self):
        s, r = self.start_system(V2C_RECEIVER, v2c_sink)
        s.ctl("set", "22", "system", "before.bin")
        r.wait_for(lambda n: len(r.changes()) == 1)
        # Sent and recorded (a kill between the two would send it again).
        wait_state(s, history(s, 1)[0]["id"])
        # Stopped for sure (SIGSTOP takes effect asynchronously) before the change.
        bvdaemons.pause(s.agent.pid)
        try:
            s.ctl("set", "22", "system", "while-stopped.bin")
            time.sleep(0.3)
        finally:
            s.agent.kill()
        self.assertEqual(len(r.changes()), 1)
        s.start_agent()
        r.wait_for(lambda n: len(r.changes()) >= 2)
        time.sleep(1.0)
        got = [change_of(v)["new"] for v in r.changes()]
        self.assertEqual(got, ["before.bin", "while-stopped.bin"])
        # And a restart of the service as well: nothing again, nothing lost.
        s.stop_service()
        s.start_service()
        s.ctl("set", "22", "system", "after-service.bin")
        r.wait_for(lambda n: len(r.changes()) >= 3, timeout=15)
        time.sleep(0.5)
        self.assertEqual([change_of(v)["new"] for v in r.changes()],
                         ["before.bin", "while-stopped.bin", "after-service.bin"])

    def test_missed_beyond_the_backlog_go_in_one_summary(self):
        s, r = self.start_system(V2C_RECEIVER, v2c_sink, backlog=2)
        s.stop_agent()
        for i in range(6):
            s.ctl("set", "22", "system", f"missed{i}.bin")
        s.start_agent()
        got = r.wait_for(lambda n: len(n) >= 3)
        time.sleep(1.0)
        got = r.notifications()
        self.assertEqual([n for n, _ in got], ["oeExtBootImageListChanged"] * 2
                         + ["oeExtBootImageListChangesSummary"])
        self.assertEqual([change_of(v)["new"] for v in r.changes()], ["missed0.bin", "missed1.bin"])
        self.assertEqual(got[2][1][MIB + "oeExtNotifySkippedCount.0"], "4")
        # Changes made after the start are not missed ones: each goes alone,
        # also four committed at once (an import of four rows).
        s.stop_agent()
        s.start_agent()
        time.sleep(0.5)
        p = subprocess.run([os.path.join(bvdaemons.BIN, "bootvarctl"), "import"],
                           input="".join(f"{60 + i}\tlater{i}.bin\n" for i in range(4)),
                           text=True, capture_output=True, env=s.env, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        r.wait_for(lambda n: len(r.changes()) >= 6)
        time.sleep(0.5)
        self.assertEqual([n for n, _ in r.notifications()][3:],
                         ["oeExtBootImageListChanged"] * 4)

    def test_an_absent_receiver_never_slows_sets(self):
        # Informs to a port nobody answers, retried: sets and walks stay quick.
        dead = free_port()
        s, r = self.start_system(V2C_RECEIVER, lambda r: f"informsink udp:127.0.0.1:{dead} c 0\n"
                                 + v2c_sink(r))
        t0 = time.time()
        for i in range(20):
            res = s.set((f"{CONF}.3.22", "s", f"quick{i}.bin"))
            self.assertEqual(res.returncode, 0, res.stderr)
        self.assertLess(time.time() - t0, 10)
        r.wait_for(lambda n: len(r.changes()) >= 10)


class StateFileTests(NotifyCase):
    """The last id notified is kept safely."""

    def test_state_file_is_replaced_whole_and_a_link_is_not_followed(self):
        s, r = self.start_system(V2C_RECEIVER, v2c_sink)
        path = state_file(s)
        st = os.lstat(path)
        self.assertEqual(st.st_mode & 0o777, 0o600)
        s.ctl("set", "22", "system", "x.bin")
        r.wait_for(lambda n: len(r.changes()) == 1)
        newest = history(s, 1)[0]["id"]
        with open(path) as f:
            self.assertEqual(f.read(), f"last-notified-id {newest}\n")
        # A link planted as the temporary file is replaced, not written through.
        target = os.path.join(s.dir, "elsewhere")
        with open(target, "w") as f:
            f.write("keep\n")
        os.symlink(target, path + ".tmp")
        s.ctl("set", "22", "system", "y.bin")
        r.wait_for(lambda n: len(r.changes()) == 2)
        time.sleep(0.2)
        with open(target) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertFalse(os.path.islink(path))
        # A state file that is a link is refused at start, with its name.
        s.stop_agent()
        os.unlink(path)
        os.symlink(target, path)
        s.start_agent()
        deadline = time.time() + 10
        while "ignoring " + path not in System.read(s.agent_log):
            self.assertLess(time.time(), deadline, System.read(s.agent_log))
            time.sleep(0.05)


    def test_a_state_file_that_cannot_be_written_is_said_once(self):
        if os.geteuid() == 0:
            self.skipTest("root writes into a read-only directory anyway")
        s, r = self.start_system(V2C_RECEIVER, v2c_sink)
        persist = os.path.dirname(state_file(s))
        os.chmod(persist, 0o500)
        try:
            for i in range(3):
                s.ctl("set", "22", "system", f"ro{i}.bin")
            r.wait_for(lambda n: len(r.changes()) == 3)
        finally:
            os.chmod(persist, 0o700)
        s.ctl("set", "22", "system", "rw.bin")
        r.wait_for(lambda n: len(r.changes()) == 4)
        wait_state(s, history(s, 1)[0]["id"])
        log = System.read(s.agent_log)
        self.assertEqual(log.count("cannot write " + state_file(s)), 1, log)
        self.assertEqual(log.count(state_file(s) + " written again"), 1, log)


class InformTests(NotifyCase):
    """A v3 inform with authentication and privacy, acknowledged."""

    def test_v3_authpriv_inform_acknowledged(self):
        user, auth, priv = "trapper", "a" + secrets.token_hex(8), "p" + secrets.token_hex(8)
        receiver = [f"createUser {user} SHA {auth} AES {priv}", f"authUser log {user} priv"]
        s, r = self.start_system(receiver, lambda r: (
            f"trapsess -v3 -Ci -r 3 -t 1 -u {user} -l authPriv -a SHA -A {auth} -x AES -X {priv} "
            f"udp:127.0.0.1:{r.port}"))
        s.ctl("set", "22", "system", "inform.bin")
        r.wait_for(lambda n: len(r.changes()) >= 1)
        self.assertEqual(change_of(r.changes()[0])["new"], "inform.bin")
        # Acknowledged: the agent's session does not send it again.
        time.sleep(3.5)
        self.assertEqual(len(r.changes()), 1, System.read(r.log))


class SubagentTests(NotifyCase):
    """As an AgentX subagent, through the master's sinks."""

    def test_notifications_and_the_table_through_the_stock_master(self):
        s = System()
        self.addCleanup(s.close)
        s.start_service()
        r = Receiver(s, V2C_RECEIVER)
        user, auth, priv = "trapper", "a" + secrets.token_hex(8), "p" + secrets.token_hex(8)
        r3 = Receiver(s, [f"createUser {user} SHA {auth} AES {priv}", f"authUser log {user} priv"])
        sock = os.path.join(s.dir, "agentx.sock")
        s.start_master(f"master agentx\nagentXSocket unix:{sock}\n"
                       f"rocommunity {s.read_community} 127.0.0.1\n"
                       f"trap2sink udp:127.0.0.1:{r.port} public\n"
                       f"trapsess -v3 -Ci -r 3 -t 1 -u {user} -l authPriv -a SHA -A {auth} -x AES "
                       f"-X {priv} udp:127.0.0.1:{r3.port}\n",
                       ready=lambda: os.path.exists(sock))
        s.listen = False
        s.agent_args = ["-X", "-x", f"unix:{sock}"]
        s.write_conf("")
        s.start_agent(wait=False)
        s.wait_agent()
        self.wait_parked(s)
        s.ctl("set", "22", "system", "through-master.bin")
        r.wait_for(lambda n: len(r.changes()) >= 1)
        self.assertEqual(change_of(r.changes()[0])["new"], "through-master.bin")
        # The master's v3 inform (authPriv), acknowledged: not sent again.
        r3.wait_for(lambda n: len(r3.changes()) >= 1)
        self.assertEqual(change_of(r3.changes()[0])["new"], "through-master.bin")
        time.sleep(3.5)
        self.assertEqual((len(r.changes()), len(r3.changes())), (1, 1))
        check_table(self, s)
        check_sysor(self, s)


def table_from_history(s):
    """The change-log table as the service's history says it must be."""
    return {o: v for o, (t, v) in bvwire.change_log_objects(s.history()).items()}


def check_table(tc, s, tool="snmpwalk"):
    r = s.snmp(tool, LOG)
    tc.assertEqual(r.returncode, 0, r.stderr)
    got = {o: (t, v) for o, t, v in parse_varbinds(r.stdout)}
    tc.assertEqual(got, bvwire.change_log_objects(s.history()))


def check_sysor(tc, s):
    r = s.snmp("snmpwalk", "1.3.6.1.2.1.1.9.1.2")
    tc.assertIn("OID: ." + ROOT, r.stdout)


class TableTests(NotifyCase):
    """oeExtChangeLogTable, read-only, equal to bootvarctl --json history."""

    def test_walks_equal_the_history_and_sets_are_refused(self):
        s, r = self.start_system(V2C_RECEIVER, v2c_sink)
        for i in range(9):
            s.ctl("set", "22", "system" if i % 2 else "kickstart", f"t{i}.bin")
        res = s.set((f"{CONF}.3.23", "s", "by-snmp.bin"))
        self.assertEqual(res.returncode, 0, res.stderr)
        for tool in ("snmpwalk", "snmpbulkwalk"):
            with self.subTest(tool):
                check_table(self, s, tool)
        first = history(s)[-1]["id"]
        # An exact get, and one of an id that is not there.
        g = s.snmp("snmpget", f"{LOG}.9.{first}", f"{LOG}.9.99999")
        vb = parse_varbinds(g.stdout)
        self.assertEqual(vb[0][2], history(s)[-1]["new"])
        self.assertIn("No Such Instance", vb[1][2])
        res = s.set((f"{LOG}.9.{first}", "s", "rewritten"))
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("notWritable", res.stderr)
        # By name, with the MIB, as the operators see it.
        m = s.snmp("snmpwalk", MIB + "oeExtChangeLogNewValue", mib=True, numeric=False)
        self.assertIn(MIB + f"oeExtChangeLogNewValue.{first} = STRING", m.stdout)
        check_sysor(self, s)

    def test_pysnmp_receives_and_walks_the_same(self):
        s, r = self.start_system(V2C_RECEIVER, lambda r: v2c_sink(r) + "\n"
                                 + f"trap2sink udp:127.0.0.1:{self.pyport} public")
        s.ctl("set", "22", "system", "py.bin")
        r.wait_for(lambda n: len(r.changes()) >= 1)
        deadline = time.time() + 10
        while True:
            got = [json.loads(x) for x in System.read(self.pylog).splitlines() if x.strip()]
            if got or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(got), 1, System.read(self.pylog))
        n = got[0]
        self.assertEqual(n["trap"], "oeExtBootImageListChanged", n)
        e = history(s, 1)[0]
        self.assertEqual(n["vars"][f"oeExtChangeLogNewValue.{e['id']}"], "py.bin")
        self.assertEqual(n["vars"][f"oeExtChangeLogAction.{e['id']}"], "set")
        self.assertEqual(n["vars"]["oeExtSysBootImageList.22"], "py.bin")
        # pysnmp's walk of the table: the same as the history.
        w = subprocess.run(["/usr/bin/python3", PYSNMP_RECEIVER, "walk", str(s.port),
                            s.read_community, s.mibs], capture_output=True, text=True, timeout=60)
        self.assertEqual(w.returncode, 0, w.stderr)
        self.assertEqual(json.loads(w.stdout), table_from_history(s))

    def setUp(self):
        if self._testMethodName != "test_pysnmp_receives_and_walks_the_same":
            return
        self.pyport = free_port()
        self.pydir = subprocess.check_output(["mktemp", "-d"], text=True).strip()
        self.pylog = os.path.join(self.pydir, "py.log")
        err = os.path.join(self.pydir, "py.err")
        with open(err, "w") as e:
            self.py = subprocess.Popen(["/usr/bin/python3", PYSNMP_RECEIVER, "listen",
                                        str(self.pyport), "public", bvdaemons.mib_path(),
                                        self.pylog], stderr=e)
        self.addCleanup(self.py.wait)
        self.addCleanup(self.py.kill)
        self.addCleanup(subprocess.run, ["rm", "-rf", self.pydir])
        deadline = time.time() + 30
        while not os.path.exists(self.pylog):
            if self.py.poll() is not None or time.time() > deadline:
                self.fail("pysnmp receiver did not start: " + System.read(err))
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
