"""lint-mib fails on each kind of fault it is there for, planted in a copy of
the files it reads (the MIB, the module's variable table, the agent's
registrations), and passes on the copy as it is."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = "mibs/OVRIN-ENT-EXT-MIB.txt"
MODULE = "feature/bootvar/snmp/ovrin_ent_ext_mib.cpp"
AGENT = "agent/changelog_table.cpp"
COPIED = ["mibs/lint-mib", "mibs/lint-mib-objects", "mibs/mib-path", MIB, MODULE,
          "feature/bootvar/snmp/ovrin_ent_ext_mib.h", AGENT]

# what, file, text, its replacement, a line the lint must print
PLANTS = [
    ("a column renumbered in the MIB", MIB,
     "    ::= { oeExtConfigRegEntry 4 }", "    ::= { oeExtConfigRegEntry 6 }",
     "FAIL the module serves 1.3.6.1.4.1.32473.9.195.1.2.1.4: no column of the MIB"),
    ("a base type the module does not serve", MIB,
     "oeExtProcStoreFsSize OBJECT-TYPE\n    SYNTAX      Gauge32",
     "oeExtProcStoreFsSize OBJECT-TYPE\n    SYNTAX      Unsigned32",
     "FAIL oeExtProcStoreFsSize: SYNTAX Unsigned32, MAX-ACCESS read-only; the module registers "
     "ASN_GAUGE RONLY"),
    ("an access the module does not register", MIB,
     "oeExtConfigRegName OBJECT-TYPE\n    SYNTAX      DisplayString\n    MAX-ACCESS  read-only",
     "oeExtConfigRegName OBJECT-TYPE\n    SYNTAX      DisplayString\n    MAX-ACCESS  read-write",
     "FAIL oeExtConfigRegName: SYNTAX OCTET STRING, MAX-ACCESS read-write; the module registers "
     "ASN_OCTET_STR RONLY"),
    ("a writable column of the agent's read-only table", MIB,
     "oeExtChangeLogPeerUid OBJECT-TYPE\n    SYNTAX      Unsigned32\n    MAX-ACCESS  read-only",
     "oeExtChangeLogPeerUid OBJECT-TYPE\n    SYNTAX      Unsigned32\n    MAX-ACCESS  read-write",
     "FAIL oeExtChangeLogPeerUid: MAX-ACCESS read-write; the agent registers oeExtChangeLogTable "
     "read-only"),
    ("a variable row with no column of the MIB", MODULE,
     "{MAGIC_CONF_KICKSTART, ASN_OCTET_STR, RWRITE, get_oeExtConfigRegTable, 4, {1, 2, 1, 4}},",
     "{MAGIC_CONF_KICKSTART, ASN_OCTET_STR, RWRITE, get_oeExtConfigRegTable, 4, {1, 2, 1, 7}},",
     "FAIL oeExtKickstartImageList (1.3.6.1.4.1.32473.9.195.1.2.1.4): no row of the module's "
     "variable table"),
    ("a column the module's type does not match", MODULE,
     "{MAGIC_PROC_COUNTER, ASN_COUNTER64,", "{MAGIC_PROC_COUNTER, ASN_GAUGE,",
     "FAIL oeExtProcMemorySize: SYNTAX Counter64, MAX-ACCESS read-only; the module registers "
     "ASN_GAUGE RONLY"),
    ("an object whose parent the MIB does not define", MIB,
     "    ::= { oeExtConfigRegEntry 3 }", "    ::= { oeExtConfigRegEntryX 3 }",
     "FAIL oeExtSysBootImageList: oeExtConfigRegEntryX is not defined (or its parents loop)"),
    ("the agent's read-only table missing from the MIB", AGENT,
     '"oeExtChangeLogTable"', '"oeExtChangeLogTables"',
     "registers oeExtChangeLogTables, which the MIB does not define"),
]


class LintCatchesPlanted(unittest.TestCase):
    def setUp(self):
        d = tempfile.TemporaryDirectory(prefix="bootvar-lint-mib-")
        self.addCleanup(d.cleanup)
        self.tree = d.name
        for f in COPIED:
            os.makedirs(os.path.join(self.tree, os.path.dirname(f)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, f), os.path.join(self.tree, f))

    def lint(self):
        return subprocess.run([os.path.join(self.tree, "mibs", "lint-mib")], capture_output=True,
                              text=True, timeout=60)

    def test_the_copy_passes(self):
        r = self.lint()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_each_planted_fault_fails(self):
        for what, f, text, planted, report in PLANTS:
            with self.subTest(what):
                path = os.path.join(self.tree, f)
                with open(path) as fh:
                    original = fh.read()
                self.assertEqual(original.count(text), 1, f"{f}: the text to plant over")
                with open(path, "w") as fh:
                    fh.write(original.replace(text, planted))
                try:
                    r = self.lint()
                finally:
                    with open(path, "w") as fh:
                        fh.write(original)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(report, r.stdout)


if __name__ == "__main__":
    unittest.main()
