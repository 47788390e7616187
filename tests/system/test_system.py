"""System tests: the real service and agent on free localhost ports, driven
with Net-SNMP's snmpget, snmpgetnext, snmpwalk, snmpbulkwalk and snmpset.
Each class is one ctest test and starts its own daemons."""

import os
import re
import signal
import socket
import subprocess
import time
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
from bvdaemons import (AGENTX_DROPPED, AGENTX_TIMEOUT, BIN, MODULE, NO_SUCH_INSTANCE,  # noqa: E402
                       NO_SUCH_OBJECT, SYSUPTIME, TESTMOD, System, oid_key, parse_varbinds)
import bvwire  # noqa: E402
from bvwire import CONF, CONF_COLUMNS, KICKSTART, PROC, PROC_COLUMNS, ROOT, SYSTEM  # noqa: E402 (from the MIB)

# Where the tests' own module (tests/system/testmod) registers.
TESTROOT = "1.3.6.1.4.1.32473.9.999"


def free_b_total():
    """Physical memory in bytes as `free -b` shows it."""
    out = subprocess.run(["free", "-b"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("Mem:"):
            return int(line.split()[1])
    raise RuntimeError("no Mem: line in free -b")


def change_log_objects(s):
    """The change-log table as the CLI's history of s says it must be."""
    return bvwire.change_log_objects(s.history())


VERSIONS = ("1", "2c", "3")

# The columns of the change-log table, which the agent serves (read-only).
CHANGE_LOG_NAMES = {c.name for c in bvwire.columns("oeExtChangeLogEntry")}

# Rows the tests add beside the service's seeded ones: edge-size lists.
EXTRA_ROWS = [
    ("5", ["--system", "s" * 255, "--kickstart", "k" * 255]),
    ("41", ["--system", ""]),
]


def ber(tag, body):
    """One BER element: tag, definite length, body."""
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def ber_int(v):
    return ber(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def ber_oid(text):
    subs = [int(x) for x in text.strip(".").split(".")]
    body = bytearray()
    for sub in [subs[0] * 40 + subs[1]] + subs[2:]:
        chunk = [sub & 0x7F]
        while sub > 0x7F:
            sub >>= 7
            chunk.insert(0, 0x80 | (sub & 0x7F))
        body += bytes(chunk)
    return ber(0x06, bytes(body))


def ber_elements(data):
    """The elements of a BER body as (tag, body) pairs."""
    out, at = [], 0
    while at < len(data):
        tag, n = data[at], data[at + 1]
        at += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(data[at:at + k], "big")
            at += k
        out.append((tag, data[at:at + n]))
        at += n
    return out


def raw_set(port, community, varbinds, request_id, timeout=30):
    """An SNMPv2c set of any number of (oid, bytes) varbinds, which snmpset
    cannot send (it stops at 128): (error-status, error-index)."""
    vbs = b"".join(ber(0x30, ber_oid(o) + ber(0x04, v)) for o, v in varbinds)
    pdu = ber(0xA3, ber_int(request_id) + ber_int(0) + ber_int(0) + ber(0x30, vbs))
    msg = ber(0x30, ber_int(1) + ber(0x04, community.encode()) + pdu)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(msg, ("127.0.0.1", port))
        reply = s.recv(65535)
    (_, body), = ber_elements(reply)
    _, _, (tag, pdu_body) = ber_elements(body)
    assert tag == 0xA2, f"reply PDU {tag:#x}"
    rid, status, index = (int.from_bytes(b, "big", signed=True)
                          for _, b in ber_elements(pdu_body)[:3])
    assert rid == request_id, rid
    return status, index


REFUSED_ROWS = range(2000, 2065)   # both lists of 65 rows: 129 variables and one more


def check_refused_set_writes_nothing(case, sys):
    """129 distinct list variables in one set: resourceUnavailable, no row
    changed, and not one entry of the request in the change
    log (none of its variables was written and then undone)."""
    lines = "".join(f"{i}\tsys-{i}\tks-{i}\n" for i in REFUSED_ROWS)
    r = subprocess.run([os.path.join(BIN, "bootvarctl"), "import"], input=lines,
                       capture_output=True, text=True, env=sys.env, timeout=60)
    case.assertEqual(r.returncode, 0, r.stderr)

    def rows():
        return {c["index"]: (c["system"], c["kickstart"]) for c in sys.ctl("list")
                if c["index"] in REFUSED_ROWS}

    before = rows()
    last_id = sys.ctl("history", "--limit", "1")[0]["id"]
    vbs = [(f"{CONF}.{col}.{i}", f"refused-{col}-{i}".encode())
           for i in REFUSED_ROWS for col in (3, 4)][:129]
    request_id = 0x5EED129
    status, index = raw_set(sys.port, sys.write_community, vbs, request_id)
    # The agent takes the variables column by column, so the one refused
    # is the 129th it reached, not always the request's last.
    case.assertEqual(status, 13, "resourceUnavailable")
    case.assertIn(index, range(1, 130))
    case.assertEqual(rows(), before)
    newer = [h for h in sys.ctl("history", "--limit", "300") if h["id"] > last_id]
    case.assertEqual(newer, [], "the refused request left entries in the change log")
    # One fewer is carried out, so the refusal was the request's size.
    case.assertEqual(raw_set(sys.port, sys.write_community, vbs[:128], request_id + 1), (0, 0))
    case.assertEqual(sum(1 for h in sys.ctl("history", "--limit", "300") if h["id"] > last_id),
                     128)


class SystemCase(unittest.TestCase):
    """Starts one service and one agent for the class."""

    system_kw = {}

    @classmethod
    def setUpClass(cls):
        cls.sys = System(**cls.system_kw)
        try:
            cls.sys.start()
        except Exception:
            cls.sys.close(keep=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sys.close(keep=True)
        try:
            # The write secret is in the agent's configuration and nowhere
            # else: not in a log, the trace history, the store or Net-SNMP's
            # persistent state.
            secret = cls.sys.write_community.encode()
            for top, _, files in os.walk(cls.sys.dir):
                for name in files:
                    path = os.path.join(top, name)
                    if path == cls.sys.conf or not os.path.isfile(path):
                        continue
                    with open(path, "rb") as f:
                        assert secret not in f.read(), f"write community in {path}"
        finally:
            cls.sys.close()

    def assertOk(self, r):
        self.assertEqual(r.returncode, 0, f"{r.args}\n{r.stdout}\n{r.stderr}")

    def assertSnmpError(self, r, reason):
        self.assertNotEqual(r.returncode, 0, f"{r.args} succeeded:\n{r.stdout}")
        self.assertIn(reason, r.stderr, f"{r.args}\n{r.stderr}")


# What each column shows, by its name in the MIB: (type, value, tolerance)
# from the row as bootvarctl prints it in JSON; tolerance is for figures that
# move. A column of the MIB missing here fails expected_objects.
PROC_VALUES = {
    "oeExtProcMemorySizeLow": lambda p: ("Gauge32", p["value1"], 0),
    "oeExtProcStoreFsSize": lambda p: ("Gauge32", p["value2"], 0),
    # Use of the file system moves while other tests write.
    "oeExtProcStoreFsUsed": lambda p: ("Gauge32", p["value3"], max(65536, p["value3"] // 20)),
    "oeExtProcMemorySizeHigh": lambda p: ("Gauge32", p["value4"], 0),
    "oeExtProcMemorySize": lambda p: ("Counter64", p["value64"], 0),
}
CONF_VALUES = {
    "oeExtConfigRegName": lambda c: ("STRING", "", 0),
    "oeExtConfigRegNext": lambda c: ("STRING", "", 0),
    "oeExtSysBootImageList": lambda c: ("STRING", c["system"], 0),
    "oeExtKickstartImageList": lambda c: ("STRING", c["kickstart"], 0),
}


def expected_objects(sys):
    """Every instance of both tables as the service sees it:
    {oid: (type, value, tolerance)}."""
    exp = {}
    for entry, columns, values, rows in ((PROC, PROC_COLUMNS, PROC_VALUES, sys.ctl("processors")),
                                         (CONF, CONF_COLUMNS, CONF_VALUES, sys.ctl("list"))):
        for col in columns:
            if col.name not in values:
                raise AssertionError(f"no expected value for column {col.name} of the MIB")
            for r in rows:
                exp[f"{entry}.{col.number}.{r['index']}"] = values[col.name](r)
    # The agent serves the change log beside the module's tables.
    for oid, (typ, val) in change_log_objects(sys).items():
        exp[oid] = (typ, val, 0)
    return exp


class ReadTests(SystemCase):
    """Both tables through every read operation in v1, v2c and v3."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for idx, args in EXTRA_ROWS:
            cls.sys.ctl("add", idx, *args)
        cls.expected = expected_objects(cls.sys)

    def visible(self, version):
        """SNMPv1 has no Counter64: the agent hides column 5 from it."""
        return {o: e for o, e in self.expected.items()
                if not (version == "1" and e[0] == "Counter64")}

    def check_value(self, oid, typ, val, version):
        exp = self.visible(version).get(oid)
        self.assertIsNotNone(exp, f"unexpected object {oid} = {typ}: {val}")
        etype, evalue, tol = exp
        self.assertEqual(typ, etype, oid)
        if isinstance(evalue, int):
            self.assertLessEqual(abs(int(val) - evalue), tol, f"{oid}: {val} vs {evalue}")
        else:
            self.assertEqual(val, evalue, oid)

    def test_memory_column_is_free_b_total(self):
        total = free_b_total()
        procs = self.sys.ctl("processors")
        self.assertTrue(procs)
        for p in procs:
            r = self.sys.snmp("snmpget", f"{PROC}.5.{p['index']}", f"{PROC}.1.{p['index']}",
                              f"{PROC}.4.{p['index']}")
            self.assertOk(r)
            (_, t5, v5), (_, _, v1), (_, _, v4) = parse_varbinds(r.stdout)
            self.assertEqual(t5, "Counter64")
            self.assertEqual(int(v5), total)
            self.assertEqual(int(v5), (int(v4) << 32) | int(v1))

    def test_walks(self):
        tools = [("snmpwalk", v) for v in VERSIONS] + [("snmpbulkwalk", v) for v in ("2c", "3")]
        for tool, version in tools:
            with self.subTest(tool=tool, version=version):
                r = self.sys.snmp(tool, ROOT, version=version)
                self.assertOk(r)
                self.assertNotIn("OID not increasing", r.stderr)
                vbs = parse_varbinds(r.stdout)
                keys = [oid_key(o) for o, _, _ in vbs]
                self.assertEqual(keys, sorted(set(keys)), "identifiers not strictly increasing")
                for oid, typ, val in vbs:
                    self.check_value(oid, typ, val, version)
                self.assertEqual({o for o, _, _ in vbs}, set(self.visible(version)))

    def test_gets(self):
        for version in VERSIONS:
            visible = self.visible(version)
            for oid in sorted(visible, key=oid_key):
                with self.subTest(version=version, oid=oid):
                    r = self.sys.snmp("snmpget", oid, version=version)
                    self.assertOk(r)
                    vbs = parse_varbinds(r.stdout)
                    self.assertEqual(len(vbs), 1)
                    self.assertEqual(vbs[0][0], oid)
                    self.check_value(*vbs[0], version)

    def test_getnext_of_each_column_gives_its_first_row(self):
        for version in VERSIONS:
            visible = self.visible(version)
            columns = sorted({o.rsplit(".", 1)[0] for o in visible}, key=oid_key)
            for col in columns:
                first = min((o for o in visible if o.rsplit(".", 1)[0] == col), key=oid_key)
                with self.subTest(version=version, column=col):
                    r = self.sys.snmp("snmpgetnext", col, version=version)
                    self.assertOk(r)
                    (oid, typ, val), = parse_varbinds(r.stdout)
                    self.assertEqual(oid, first)
                    self.check_value(oid, typ, val, version)

    def test_missing_rows(self):
        missing = [f"{CONF}.3.999", f"{CONF}.1.999", f"{PROC}.1.999", f"{PROC}.5.999",
                   f"{CONF}.3.22.1"]
        for version in ("2c", "3"):
            r = self.sys.snmp("snmpget", *missing, version=version)
            self.assertOk(r)
            got = parse_varbinds(r.stdout)
            self.assertEqual([o for o, _, _ in got], missing)
            for oid, typ, val in got:
                self.assertEqual(val, NO_SUCH_INSTANCE, oid)
        r = self.sys.snmp("snmpget", f"{CONF}.3.999", version="1")
        self.assertSnmpError(r, "noSuchName")
        # SNMPv1 cannot carry a Counter64: the agent answers noSuchName.
        r = self.sys.snmp("snmpget", f"{PROC}.5.22", version="1")
        self.assertSnmpError(r, "noSuchName")

    def test_names_from_the_mib(self):
        r = self.sys.snmp("snmpwalk", "OVRIN-ENT-EXT-MIB::ovrinEntExtMIB", mib=True, numeric=False)
        self.assertOk(r)
        names = set(re.findall(r"^OVRIN-ENT-EXT-MIB::(\w+)\.\d+ = ", r.stdout, re.M))
        # A type the MIB does not give the object (tools print "Wrong Type").
        self.assertNotIn("Wrong Type", r.stdout)
        self.assertEqual(names, {c.name for c in PROC_COLUMNS + CONF_COLUMNS} |
                         (CHANGE_LOG_NAMES if self.sys.ctl("history") else set()))
        self.assertEqual(names - CHANGE_LOG_NAMES, set(PROC_VALUES) | set(CONF_VALUES))


class SetTests(SystemCase):
    """Sets as a manager makes them, and the errors it meets."""

    # Every trace point into the history file and the agent's log, so that
    # the scan for the secret covers them.
    system_kw = {"env": {"BOOTVAR_TRACE_HISTORY_LEVEL": "101", "BOOTVAR_TRACE_DEBUG_LEVEL": "101"}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sys.ctl("add", "7", "--system", "sys7.bin", "--kickstart", "ks7.bin")
        cls.sys.ctl("add", "8", "--system", "sys8.bin", "--kickstart", "ks8.bin")
        cls.sys.ctl("add", "9", "--system", "sys9.bin")   # takes no kickstart list

    def row(self, idx):
        """The row's content: what a set may change. The service's own fields
        move on (its revision counts updates, undone ones too)."""
        r = self.sys.ctl("show", str(idx))
        return {k: r[k] for k in ("index", "takesKickstart", "system", "kickstart")}

    def get(self, oid, version="2c"):
        r = self.sys.snmp("snmpget", oid, version=version)
        self.assertOk(r)
        return parse_varbinds(r.stdout)[0][2]

    def test_set_and_read_back(self):
        cases = [
            # version, column, field, value
            ("1", 3, "system", "bootflash:/v1-system.bin"),
            ("2c", 3, "system", "bootflash:/a.bin,bootflash:/b.bin"),
            ("3", 3, "system", "s" * 255),
            ("1", 4, "kickstart", "bootflash:/v1-ks.bin"),
            ("2c", 4, "kickstart", "k" * 255),
            ("3", 4, "kickstart", "bootflash:/v3-ks.bin"),
            ("2c", 3, "system", "x.bin;y.bin"),   # ";" is fine in a system list
            ("2c", 4, "kickstart", ""),
        ]
        for version, col, field, value in cases:
            with self.subTest(version=version, col=col, value=value[:20]):
                other = "kickstart" if field == "system" else "system"
                before = self.row(7)
                r = self.sys.set((f"{CONF}.{col}.7", "s", value), version=version)
                self.assertOk(r)
                self.assertEqual(self.get(f"{CONF}.{col}.7", version), value)
                after = self.row(7)
                self.assertEqual(after[field], value)
                self.assertEqual(after[other], before[other], "the other list changed")
        # Who changed it is recorded by security name, never by the secret.
        users = {h["user"] for h in self.sys.ctl("history", "--limit", "50")
                 if h["index"] == 7 and h["action"] == "set"}
        self.assertEqual(users, {"admin", self.sys.v3_user})

    def test_manager_address_is_logged_with_the_session(self):
        """The change log keeps the security name; the agent's log names the
        manager's address for the request id that the entry's session is,
        once per request (two variables in two columns here)."""
        cases = [("2c", "admin"), ("3", self.sys.v3_user)]
        for version, name in cases:
            with self.subTest(version=version):
                value = f"bootflash:/from-v{version}.bin"
                self.assertOk(self.sys.set((f"{CONF}.3.8", "s", value), (f"{CONF}.4.8", "s", value),
                                           version=version))
                entries = [h for h in self.sys.ctl("history", "--limit", "10")
                           if h["index"] == 8 and h["new"] == value]
                self.assertEqual(len(entries), 2, entries)
                self.assertEqual({h["user"] for h in entries}, {name})
                session = entries[0]["session"]
                lines = [l for l in System.read(self.sys.agent_log).splitlines()
                         if f"bootvar-agent: set request {session} from " in l]
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"from UDP: \[127\.0\.0\.1\]:\d+->\[127\.0\.0\.1\]:"
                                 + str(self.sys.port) + " by " + re.escape(name) + "$")

    def test_errors(self):
        long = "z" * 256
        cases = [
            # what, version, varbind, reason in the tool's report
            ("wrong type", "2c", (f"{CONF}.3.8", "i", "5"), "wrongType"),
            ("wrong type v1", "1", (f"{CONF}.4.8", "i", "5"), "badValue"),
            ("too long system", "2c", (f"{CONF}.3.8", "s", long), "wrongLength"),
            ("too long kickstart", "3", (f"{CONF}.4.8", "s", long), "wrongLength"),
            ("semicolon kickstart", "2c", (f"{CONF}.4.8", "s", "a.bin;b.bin"), "genError"),
            ("semicolon kickstart v3", "3", (f"{CONF}.4.8", "s", ";"), "genError"),
            ("no such row", "2c", (f"{CONF}.3.999", "s", "a.bin"), "noCreation"),
            ("no such row v1", "1", (f"{CONF}.4.999", "s", "a.bin"), "noSuchName"),
            ("row takes no kickstart", "2c", (f"{CONF}.4.9", "s", "a.bin"), "noCreation"),
            # A list is a text: "abc" NUL "def" would be stored as "abc".
            ("zero byte system", "2c", (f"{CONF}.3.8", "x", "61626300646566"), "wrongValue"),
            ("zero byte kickstart", "3", (f"{CONF}.4.8", "x", "61626300646566"), "wrongValue"),
            ("zero byte v1", "1", (f"{CONF}.3.8", "x", "61626300646566"), "badValue"),
            ("zero byte alone", "2c", (f"{CONF}.4.8", "x", "00"), "wrongValue"),
            ("read-only processor column", "2c", (f"{PROC}.1.22", "u", "5"), "notWritable"),
            ("read-only counter", "3", (f"{PROC}.5.22", "u", "5"), "notWritable"),
            ("read-only column 1", "2c", (f"{CONF}.1.8", "s", "a"), "notWritable"),
            ("column 2", "2c", (f"{CONF}.2.8", "s", "a"), "notWritable"),
            ("column 2 v1", "1", (f"{CONF}.2.8", "s", "a"), "noSuchName"),
        ]
        for what, version, vb, reason in cases:
            with self.subTest(what):
                rows = [self.row(i) for i in (8, 9)]
                r = self.sys.set(vb, version=version)
                self.assertSnmpError(r, reason)
                self.assertEqual([self.row(i) for i in (8, 9)], rows, "a refused set changed a row")

    def test_trace_history_records_the_set(self):
        """Tracing is on here, so the secret scan of tearDownClass covers it."""
        self.assertOk(self.sys.set((f"{CONF}.4.8", "s", "traced.bin")))
        history = System.read(os.path.join(self.sys.state, "trace-history"))
        self.assertIn("calling set_oeConfigEntry for KICKSTART", history)
        self.assertIn("kickstart=traced.bin", history)

    def test_read_only_community_refused(self):
        for version, reason in (("2c", "noAccess"), ("1", "noSuchName")):
            with self.subTest(version=version):
                before = self.row(8)
                r = self.sys.set((f"{CONF}.3.8", "s", "intruder.bin"), version=version,
                                 community=self.sys.read_community)
                self.assertSnmpError(r, reason)
                self.assertEqual(self.row(8), before)

    def test_failing_second_variable_leaves_the_first_unchanged(self):
        first = (f"{CONF}.4.7", "s", "undo-me.bin")
        also = (f"{CONF}.3.7", "s", "undo-me-too.bin")
        cases = [
            ("semicolon", [first], (f"{CONF}.4.8", "s", "x;y"), "genError"),
            ("no such row", [first], (f"{CONF}.3.999", "s", "x.bin"), "noCreation"),
            ("no kickstart list", [first], (f"{CONF}.4.9", "s", "x.bin"), "noCreation"),
            ("zero byte", [first], (f"{CONF}.3.8", "x", "610062"), "wrongValue"),
            ("two lists before", [first, also], (f"{CONF}.4.8", "s", "x;y"), "genError"),
        ]
        for what, firsts, failing, reason in cases:
            with self.subTest(what):
                before = [self.row(i) for i in (7, 8, 9)]
                r = self.sys.set(*firsts, failing)
                self.assertSnmpError(r, reason)
                self.assertEqual([self.row(i) for i in (7, 8, 9)], before)
                self.assertNotEqual(self.get(f"{CONF}.4.7"), "undo-me.bin")


class ManyVariablesTests(SystemCase):
    """Sets of as many list variables as snmpset puts in one request (128,
    its limit, which is also the module's): carried out, or undone whole."""

    ROWS = range(1000, 1064)   # both lists of 64 rows: 128 variables

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lines = "".join(f"{i}\tsys-{i}\tks-{i}\n" for i in cls.ROWS)
        r = subprocess.run([os.path.join(BIN, "bootvarctl"), "import"], input=lines,
                           capture_output=True, text=True, env=cls.sys.env, timeout=60)
        assert r.returncode == 0, r.stderr

    def rows(self):
        return {c["index"]: (c["system"], c["kickstart"]) for c in self.sys.ctl("list")
                if c["index"] in self.ROWS}

    def varbinds(self, tag):
        return [(f"{CONF}.{col}.{i}", "s", f"{tag}-{col}-{i}") for i in self.ROWS for col in (SYSTEM, KICKSTART)]

    def test_set_of_128_variables(self):
        vbs = self.varbinds("many")
        self.assertEqual(len(vbs), 128)
        r = self.sys.set(*vbs, timeout=30, retries=0)
        self.assertOk(r)
        self.assertEqual(self.rows(), {i: (f"many-3-{i}", f"many-4-{i}") for i in self.ROWS})

    def test_set_of_128_variables_whose_last_fails_is_undone_whole(self):
        before = self.rows()
        vbs = self.varbinds("undone")
        last = self.ROWS[-1]
        vbs[-1] = (f"{CONF}.4.{last}", "s", "a.bin;b.bin")
        r = self.sys.set(*vbs, timeout=30, retries=0)
        # The error is the last variable's own, not a full undo table's.
        self.assertSnmpError(r, "genError")
        self.assertIn(f"{CONF}.4.{last}", r.stderr)
        self.assertEqual(self.rows(), before)
        undos = [h for h in self.sys.ctl("history", "--limit", "200")
                 if h["action"] == "undo" and h["index"] in self.ROWS]
        self.assertEqual(len(undos), 127)

    def test_set_of_129_variables_is_refused_and_writes_nothing(self):
        check_refused_set_writes_nothing(self, self.sys)


class ErrorStatusTests(SystemCase):
    """The same failing sets in v1, v2c and v3: a v2 manager gets RFC 3416's
    statuses for what a module reports in v1 terms, a v1 manager v1's."""

    system_kw = {"modules": (MODULE, TESTMOD)}

    def test_module_statuses_per_version(self):
        cases = [
            # what, varbind, status for v1, status for v2c and v3
            ("no such row", (f"{CONF}.3.999", "s", "a.bin"), "noSuchName", "noCreation"),
            ("row takes no kickstart", (f"{CONF}.4.30", "s", "a.bin"), "noSuchName", "noCreation"),
            ("module noSuchName", (f"{TESTROOT}.5.0", "i", "2"), "noSuchName", "noCreation"),
            ("module badValue", (f"{TESTROOT}.5.0", "i", "3"), "badValue", "wrongValue"),
            ("module readOnly", (f"{TESTROOT}.5.0", "i", "4"), "readOnly", "notWritable"),
            # Other statuses pass as they are; the agent library maps v2
            # ones down for v1.
            ("module genErr", (f"{TESTROOT}.5.0", "i", "5"), "genError", "genError"),
            ("module wrongValue", (f"{TESTROOT}.5.0", "i", "10"), "badValue", "wrongValue"),
            ("module noCreation", (f"{TESTROOT}.5.0", "i", "11"), "noSuchName", "noCreation"),
        ]
        rows = self.sys.ctl("list")
        for what, vb, v1, v2 in cases:
            for version in ("1", "2c", "3"):
                with self.subTest(what, version=version):
                    r = self.sys.set(vb, version=version)
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    # "Reason: (noSuchName) ..." for v1 codes, "noCreation (...)" for v2 ones.
                    m = re.search(r"^Reason: \(?(\w+)\)? ", r.stderr, re.M)
                    self.assertIsNotNone(m, r.stderr)
                    self.assertEqual(m.group(1), v1 if version == "1" else v2, r.stderr)
        self.assertEqual(self.sys.ctl("list"), rows)
        # A status the module does not fail with is no error.
        self.assertOk(self.sys.set((f"{TESTROOT}.5.0", "i", "0")))


class PersistenceTests(SystemCase):
    def test_values_survive_a_restart_of_both_daemons(self):
        s = self.sys
        self.assertOk(s.set((f"{CONF}.3.22", "s", "persist-sys.bin"),
                            (f"{CONF}.4.22", "s", "persist-ks.bin")))
        self.assertEqual(s.stop_agent(), 0)
        self.assertEqual(s.stop_service(), 0)
        s.start_service()
        s.start_agent()
        r = s.snmp("snmpget", f"{CONF}.3.22", f"{CONF}.4.22", version="3")
        self.assertOk(r)
        self.assertEqual([v for _, _, v in parse_varbinds(r.stdout)],
                         ["persist-sys.bin", "persist-ks.bin"])


class ServiceDownTests(SystemCase):
    """The agent outlives its service and recovers without a restart."""

    def setUp(self):
        if self.sys.service is None:
            self.sys.start_service()

    def assertServes(self):
        r = self.sys.snmp("snmpget", f"{CONF}.3.22")
        self.assertOk(r)
        self.assertNotEqual(parse_varbinds(r.stdout)[0][2], NO_SUCH_INSTANCE)

    def assertDegraded(self, timeout):
        s = self.sys
        r = s.snmp("snmpget", SYSUPTIME, f"{CONF}.3.22", f"{PROC}.1.22", timeout=timeout,
                   retries=0)
        self.assertOk(r)
        (_, t, _), (_, _, v1), (_, _, v2) = parse_varbinds(r.stdout)
        self.assertEqual(t, "Timeticks")
        self.assertEqual((v1, v2), (NO_SUCH_INSTANCE, NO_SUCH_INSTANCE))
        r = s.set((f"{CONF}.4.22", "s", "while-down.bin"), timeout=timeout, retries=0)
        self.assertSnmpError(r, "genError")

    def test_service_down_then_back(self):
        s = self.sys
        self.assertServes()
        self.assertEqual(s.stop_service(), 0)
        self.assertDegraded(timeout=5)
        # A walk of the tables finds no instance; snmpwalk then asks for the
        # root itself, which is no object.
        r = s.snmp("snmpwalk", ROOT)
        self.assertOk(r)
        self.assertEqual(parse_varbinds(r.stdout), [(ROOT, None, NO_SUCH_OBJECT)])
        s.start_service()
        self.assertServes()
        self.assertOk(s.set((f"{CONF}.4.22", "s", "after-down.bin")))
        self.assertEqual(s.ctl("show", "22")["kickstart"], "after-down.bin")

    def test_service_stopped_then_continued(self):
        s = self.sys
        self.assertServes()
        before = s.ctl("show", "22")
        bvdaemons.pause(s.service.pid)
        try:
            # Every exchange waits for the service's timeout first.
            self.assertDegraded(timeout=20)
        finally:
            os.kill(s.service.pid, signal.SIGCONT)
        self.assertServes()
        # A set reported as failed must not take effect later.
        time.sleep(0.5)
        self.assertEqual(s.ctl("show", "22")["kickstart"], before["kickstart"])
        self.assertIsNone(s.agent.poll())


class ReloadTests(SystemCase):
    system_kw = {"modules": (MODULE, TESTMOD)}

    def walk_ok(self):
        r = self.sys.snmp("snmpwalk", ROOT)
        self.assertOk(r)
        vbs = parse_varbinds(r.stdout)
        self.assertEqual({o for o, _, _ in vbs}, set(expected_objects(self.sys)))

    def test_reload_then_walk_and_clean_shutdown(self):
        s = self.sys
        pid = s.agent.pid
        for n in range(1, 4):
            os.kill(pid, signal.SIGHUP)
            deadline = time.time() + 10
            while System.read(s.agent_log).count("reloaded,") < n:
                self.assertLess(time.time(), deadline, "no reload")
                time.sleep(0.05)
            self.walk_ok()
            # The configuration was read again: v3 users and communities work.
            r = s.snmp("snmpget", f"{TESTROOT}.1.0", version="3")
            self.assertOk(r)
            self.assertEqual(parse_varbinds(r.stdout)[0][2], s.v3_user)
        self.assertIsNone(s.agent.poll())
        self.assertEqual(s.stop_agent(), 0)
        log = System.read(s.agent_log)
        self.assertNotIn("left registration", log)
        self.assertNotIn("still mapped", log)
        # Each load and unload ran the module's own hooks.
        self.assertEqual(log.count("DEBUG : In _init"), 4)
        self.assertEqual(log.count("DEBUG : EXIT deinit_ovrin_ent_ext_mib"), 4)
        s.start_agent()

    def test_module_named_twice_loads_once(self):
        s = System(modules=(TESTMOD,))
        try:
            s.write_conf(f"module {TESTMOD}\n")
            s.start()
            os.kill(s.agent.pid, signal.SIGHUP)
            deadline = time.time() + 10
            while "reloaded," not in System.read(s.agent_log):
                self.assertLess(time.time(), deadline, "no reload")
                time.sleep(0.05)
            r = s.snmp("snmpwalk", TESTROOT)
            self.assertOk(r)
            self.assertEqual(len(parse_varbinds(r.stdout)), 4)
            self.assertEqual(s.stop_agent(), 0)
            log = System.read(s.agent_log)
            self.assertEqual(log.count("is already loaded"), 2)
            self.assertNotIn("left registration", log)
        finally:
            s.close()

    def test_leftover_registration_is_removed_not_crashed_on(self):
        """A module whose unload hook forgets to unregister: once its code is
        unmapped, the host must have removed what it left behind."""
        s = System(modules=(), env={"BOOTVAR_TESTMOD_KEEP_REGISTRATION": "1"})

        def reload_with(modules, n):
            s.write_conf("".join(f"module {m}\n" for m in modules))
            os.kill(s.agent.pid, signal.SIGHUP)
            deadline = time.time() + 10
            while System.read(s.agent_log).count("reloaded,") < n:
                self.assertLess(time.time(), deadline, "no reload")
                time.sleep(0.05)

        try:
            s.write_conf(f"module {TESTMOD}\n")
            s.start()
            r = s.snmp("snmpget", f"{TESTROOT}.1.0")
            self.assertOk(r)
            self.assertEqual(parse_varbinds(r.stdout)[0][1], "STRING")
            # The configuration no longer names the module: it is unloaded
            # and not loaded again.
            reload_with([], 1)
            self.assertIn("left registration", System.read(s.agent_log))
            r = s.snmp("snmpget", f"{TESTROOT}.1.0", f"{TESTROOT}.2.0", SYSUPTIME)
            self.assertOk(r)
            vbs = parse_varbinds(r.stdout)
            self.assertEqual([v for _, _, v in vbs[:2]], [NO_SUCH_OBJECT] * 2)
            self.assertEqual(vbs[2][1], "Timeticks")
            # Named again, it loads and registers afresh.
            reload_with([TESTMOD], 2)
            r = s.snmp("snmpwalk", TESTROOT)
            self.assertOk(r)
            self.assertEqual(len(parse_varbinds(r.stdout)), 4)
            self.assertIsNone(s.agent.poll())
            self.assertEqual(s.stop_agent(), 0)
        finally:
            s.close()


class AgentCallTests(SystemCase):
    """What the agent tells a module about the request it serves."""

    system_kw = {"modules": (TESTMOD,), "tcp": True}

    def user(self, **kw):
        r = self.sys.snmp("snmpget", f"{TESTROOT}.1.0", **kw)
        self.assertOk(r)
        return parse_varbinds(r.stdout)[0][2]

    def test_user_name_is_the_security_name(self):
        s = self.sys
        cases = [
            ("1", s.read_community, "reader"),
            ("2c", s.read_community, "reader"),
            ("1", s.write_community, "admin"),
            ("2c", s.write_community, "admin"),
            ("3", None, s.v3_user),
        ]
        for tcp in (False, True):
            for version, community, name in cases:
                with self.subTest(version=version, name=name, tcp=tcp):
                    self.assertEqual(self.user(version=version, community=community, tcp=tcp),
                                     name)

    def test_session_id_follows_the_request(self):
        ids = set()
        for _ in range(3):
            r = self.sys.snmp("snmpget", f"{TESTROOT}.2.0")
            self.assertOk(r)
            ids.add(int(parse_varbinds(r.stdout)[0][2]))
        self.assertEqual(len(ids), 3)
        self.assertNotIn(0, ids)

    def test_reply_queue_is_the_agents_own(self):
        r = self.sys.snmp("snmpget", f"{TESTROOT}.4.0")
        self.assertOk(r)
        self.assertEqual(int(parse_varbinds(r.stdout)[0][2]), self.sys.agent.pid)

    def test_log_error_is_bounded_to_its_field(self):
        s = self.sys
        cases = [("short", "disk full", "disk full"), ("fills the field", "E" * 300, "E" * 208)]
        for what, value, logged in cases:
            with self.subTest(what):
                self.assertOk(s.set((f"{TESTROOT}.3.0", "s", value)))
                lines = [l for l in System.read(s.agent_log).splitlines()
                         if "module error: code 1078263813 (0x40450005): " in l]
                self.assertTrue(lines)
                self.assertEqual(lines[-1].split("(0x40450005): ", 1)[1], logged)


class AgentXTests(unittest.TestCase):
    """The agent as AgentX subagent of a stock snmpd."""

    @staticmethod
    def start_master(s):
        """The stock snmpd as AgentX master on s's port; its socket's path."""
        sock = os.path.join(s.dir, "agentx.sock")
        conf_text = (f"master agentx\nagentXSocket unix:{sock}\n{AGENTX_TIMEOUT}\n"
                     f"rocommunity {s.read_community} 127.0.0.1\n"
                     f"com2sec admin 127.0.0.1 {s.write_community}\n"
                     "group RW v2c admin\nview all included .1\n"
                     'access RW "" any noauth exact all all none\n')
        s.start_master(conf_text, ready=lambda: os.path.exists(sock))
        s.listen = False
        return sock

    def check_walk_and_set(self, s, expected, value):
        deadline = time.time() + 30
        while True:
            r = s.snmp("snmpwalk", ROOT)
            got = {o: (t, v) for o, t, v in parse_varbinds(r.stdout)}
            if set(got) == set(expected):
                break
            self.assertIsNone(s.agent.poll(), System.read(s.agent_log))
            # A master that gave up on the subagent reconnects it only after
            # agentxPingInterval (15 s): say so now instead of at the deadline.
            self.assertNotIn(AGENTX_DROPPED, System.read(s.agent_log))
            self.assertLess(time.time(), deadline, f"walk through master: {r.stdout}")
            time.sleep(0.2)
        for oid, (typ, val, tol) in expected.items():
            self.assertEqual(got[oid][0], typ, oid)
            if isinstance(val, int):
                self.assertLessEqual(abs(int(got[oid][1]) - val), tol, oid)
            else:
                self.assertEqual(got[oid][1], val, oid)
        r = s.set((f"{CONF}.4.11", "s", value))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(s.ctl("show", "11")["kickstart"], value)
        # The subagent does not learn the manager's identity or address.
        self.assertEqual(s.ctl("history", "--limit", "1")[0]["user"], "agentx")
        self.assertNotIn("set request", System.read(s.agent_log))
        # The master passes the subagent's v2 status on to a v2c manager.
        r = s.set((f"{CONF}.3.999", "s", "x.bin"))
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("Reason: noCreation", r.stderr)

    def test_refused_set_through_the_master_writes_nothing(self):
        s = System()
        try:
            s.start_service()
            sock = os.path.join(s.dir, "agentx.sock")
            s.start_master(f"master agentx\nagentXSocket unix:{sock}\n"
                           f"rocommunity {s.read_community} 127.0.0.1\n"
                           f"com2sec admin 127.0.0.1 {s.write_community}\n"
                           "group RW v2c admin\nview all included .1\n"
                           'access RW "" any noauth exact all all none\n',
                           ready=lambda: os.path.exists(sock))
            s.listen = False
            s.agent_args = ["-X", "-x", f"unix:{sock}"]
            s.start_agent(wait=False)
            deadline = time.time() + 30
            while "STRING" not in s.snmp("snmpwalk", f"{CONF}.3").stdout:
                self.assertIsNone(s.agent.poll(), System.read(s.agent_log))
                self.assertLess(time.time(), deadline, "the subagent never answered")
                time.sleep(0.2)
            check_refused_set_writes_nothing(self, s)
        finally:
            s.close()

    def test_walk_and_set_through_the_master(self):
        s = System()
        try:
            s.start_service()
            s.ctl("add", "11", "--system", "ax.bin", "--kickstart", "axks.bin")
            sock = self.start_master(s)
            # The role from the command line, then from the configuration.
            ways = [("flag", ["-X", "-x", f"unix:{sock}"], ""),
                    ("configuration", [], f"role subagent\nagentxsocket unix:{sock}\n")]
            for n, (way, args, conf) in enumerate(ways):
                with self.subTest(way):
                    s.agent_args = args
                    s.write_conf(conf)
                    s.start_agent(wait=False)
                    self.check_walk_and_set(s, expected_objects(s), f"via-master-{n}.bin")
                    self.assertEqual(s.stop_agent(), 0)
                    self.assertEqual(System.read(s.agent_log).count("bootvar-agent: AgentX subagent (pid"), n + 1)
        finally:
            s.close()

    def test_slow_service_keeps_the_subagent(self):
        # Every request of the service late by 1.1 s, as on a loaded machine:
        # past Net-SNMP's default agentXTimeout (1 s) the master sends each
        # request again, the subagent answers every copy, falls behind and
        # is dropped for 15 s. With the master waiting longer than the
        # module's own bound, a walk goes through and the subagent stays.
        s = System(env={"BOOTVAR_TEST_DELAY_MS": "1100"})
        try:
            s.start_service()
            sock = self.start_master(s)
            s.agent_args = ["-X", "-x", f"unix:{sock}"]
            s.start_agent(wait=False)
            deadline = time.time() + 30
            while "AgentX subagent (pid" not in System.read(s.agent_log):
                self.assertIsNone(s.agent.poll(), System.read(s.agent_log))
                self.assertLess(time.time(), deadline, System.read(s.agent_log))
                time.sleep(0.1)
            want = [(f"{CONF}.3.{c['index']}", "STRING", c["system"]) for c in s.ctl("list")]
            r = s.snmp("snmpwalk", f"{CONF}.3", timeout=20, retries=0)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(parse_varbinds(r.stdout), want)
            self.assertNotIn(AGENTX_DROPPED, System.read(s.agent_log))
        finally:
            s.close()


LOST = re.compile(r"(definitely|indirectly) lost: ([\d,]+) bytes")
ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")
IN_USE = re.compile(r"in use at exit: ([\d,]+) bytes")


class ValgrindTests(unittest.TestCase):
    """The agent with the module under valgrind's memcheck: no invalid access,
    and no leak that grows with the number of requests and reloads."""

    def run_rounds(self, rounds):
        vlog = None
        s = System()
        try:
            vlog = os.path.join(s.dir, "valgrind.log")
            s.wrapper = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                         "--num-callers=30", f"--log-file={vlog}"]
            s.start_service()
            s.start_agent(timeout=120)
            for n in range(rounds):
                r = s.snmp("snmpwalk", ROOT, timeout=20)
                self.assertEqual(r.returncode, 0, r.stderr)
                s.snmp("snmpbulkwalk", ROOT, version="3", timeout=20)
                s.set((f"{CONF}.4.22", "s", f"round{n}.bin"), timeout=20)
                s.set((f"{CONF}.4.22", "s", "bad;list"), (f"{CONF}.3.22", "s", "x"), timeout=20)
                s.snmp("snmpget", f"{CONF}.3.999", f"{PROC}.1.22", timeout=20)
                if n % 2 == 1:
                    os.kill(s.agent.pid, signal.SIGHUP)
                    deadline = time.time() + 60
                    while System.read(s.agent_log).count("reloaded,") < (n + 1) // 2:
                        self.assertLess(time.time(), deadline, "no reload")
                        time.sleep(0.1)
            self.assertEqual(s.stop_agent(timeout=120), 0)
            report = System.read(vlog)
        finally:
            s.close()
        errors = [int(x) for x in ERRORS.findall(report)]
        self.assertTrue(errors, report[-2000:])
        lost = sum(int(b.replace(",", "")) for _, b in LOST.findall(report))
        in_use = sum(int(b.replace(",", "")) for b in IN_USE.findall(report))
        return errors[-1], lost, in_use, report

    def test_no_invalid_access_and_no_growing_leak(self):
        errors_few, lost_few, in_use_few, report_few = self.run_rounds(2)
        errors_many, lost_many, in_use_many, report_many = self.run_rounds(8)
        self.assertEqual(errors_few, 0, report_few[-6000:])
        self.assertEqual(errors_many, 0, report_many[-6000:])
        self.assertLessEqual(lost_many, lost_few,
                             f"leak grows with requests: {lost_few} -> {lost_many} bytes\n"
                             + report_many[-6000:])
        self.assertLessEqual(in_use_many, in_use_few,
                             f"memory held at exit grows: {in_use_few} -> {in_use_many} bytes")


if __name__ == "__main__":
    unittest.main()
