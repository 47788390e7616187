"""bvwire, the scripts' one source of wire facts: what it reads from the MIB
agrees with Net-SNMP's own parser, what it builds agrees with the facts the
build wrote, and a column added to the MIB reaches it."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import bvdaemons
import bvwire


class MibColumns(unittest.TestCase):
    def snmptranslate(self, *args):
        tool = shutil.which("snmptranslate")
        if not tool:
            self.skipTest("snmptranslate is not installed")
        with tempfile.TemporaryDirectory() as d:
            env = bvdaemons.private_snmp_env(os.environ, d)
            r = subprocess.run([tool, "-M", bvdaemons.mib_path(), "-m", "OVRIN-ENT-EXT-MIB"]
                               + list(args), capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_identifiers_are_net_snmps(self):
        cols = bvwire.PROC_COLUMNS + bvwire.CONF_COLUMNS
        names = ["ovrinEntExtMIB", bvwire.PROC_ENTRY, bvwire.CONF_ENTRY] + [c.name for c in cols]
        mine = [bvwire.ROOT, bvwire.PROC, bvwire.CONF]
        mine += [f"{bvwire.PROC}.{c.number}" for c in bvwire.PROC_COLUMNS]
        mine += [f"{bvwire.CONF}.{c.number}" for c in bvwire.CONF_COLUMNS]
        out = self.snmptranslate("-On", *[f"OVRIN-ENT-EXT-MIB::{n}" for n in names])
        self.assertEqual(mine, [line.strip().lstrip(".") for line in out.splitlines() if line.strip()])

    def test_access_is_net_snmps(self):
        for c in bvwire.PROC_COLUMNS + bvwire.CONF_COLUMNS:
            with self.subTest(c.name):
                out = self.snmptranslate("-Td", f"OVRIN-ENT-EXT-MIB::{c.name}")
                self.assertIn(f"MAX-ACCESS\t{c.access}\n", out)

    def test_the_named_columns(self):
        self.assertEqual((bvwire.SYSTEM, bvwire.KICKSTART), (3, 4))
        self.assertEqual(bvwire.EMPTY, (1, 2))
        self.assertEqual(len(bvwire.PROC_COLUMNS), 5)

    def test_a_column_added_to_the_mib_is_seen(self):
        with open(bvwire.MIB_FILE, encoding="utf-8") as f:
            text = f.read()
        added = ('oeExtConfigRegChanged OBJECT-TYPE\n    SYNTAX      Unsigned32\n'
                 '    MAX-ACCESS  read-only\n    STATUS      current\n'
                 '    DESCRIPTION "the text ::= { oeExtConfigRegEntry 99 } is no definition"\n'
                 '    ::= { oeExtConfigRegEntry 5 }\n\n')
        at = text.index("oeExtConfigRegIndex OBJECT-TYPE")
        with tempfile.NamedTemporaryFile("w", suffix=".txt", encoding="utf-8") as f:
            f.write(text[:at] + added + text[at:])
            f.flush()
            parent, access = bvwire._read_mib(f.name)
        self.assertEqual(parent["oeExtConfigRegChanged"], ("oeExtConfigRegEntry", (5,)))
        self.assertEqual(access["oeExtConfigRegChanged"], "read-only")
        self.assertNotIn(99, [arcs[0] for up, arcs in parent.values() if up == "oeExtConfigRegEntry"])


class Records(unittest.TestCase):
    def test_get_request_is_a_row_with_its_index(self):
        req = bvwire.get_request(0x01020304)
        self.assertEqual(len(req), bvwire.ROW["size"])
        at = bvwire.ROW["index"]
        self.assertEqual(req[at:at + 4], b"\x01\x02\x03\x04")
        self.assertEqual(req.count(0), len(req) - 4)

    def test_set_request_places_each_part(self):
        row, upd = bvwire.ROW, bvwire.UPDATE
        for name, field in (("system", "bootimage"), ("kickstart", "kickstart")):
            with self.subTest(name):
                req = bvwire.set_request(22, "a.bin", name)
                self.assertEqual(len(req), upd["size"])
                at = upd["entry"] + row[field]
                self.assertEqual(req[at:at + 6], b"a.bin\0")
                self.assertEqual(struct.unpack_from(">I", req, upd["updateFlag"]), (1,))
                self.assertEqual(struct.unpack_from(">I", req, upd["entry"] + row["index"]), (22,))
                at = upd["bootvarType"]
                self.assertEqual(req[at:at + len(name) + 1], name.encode() + b"\0")

    def test_frame_headers_have_the_protocols_lengths(self):
        frame = bvwire.request_frame(1, bvwire.OPCODE["config"], bvwire.TYPE["get"], b"xyz", "u")
        self.assertEqual(len(frame), bvwire.FRAME["request_header_len"] + 3)
        self.assertEqual(struct.unpack_from(">I", frame)[0], bvwire.FRAME["request_magic"])
        self.assertEqual(struct.calcsize(bvwire.REPLY_HEADER), bvwire.FRAME["reply_header_len"])

    def test_a_missing_fact_file_names_itself(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "wire.json")
            with self.assertRaisesRegex(RuntimeError, missing):
                bvwire._load_wire(missing)


if __name__ == "__main__":
    unittest.main()
