"""bootvarctl against a real bootvard: --version, errors under --json, and
export writing exactly what import reads."""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402

BUILD = bvdaemons.BUILD
SOURCE = bvdaemons.SOURCE
BOOTVARD = os.path.join(BUILD, "bin", "bootvard")
BOOTVARCTL = os.path.join(BUILD, "bin", "bootvarctl")


def result_code(name):
    with open(os.path.join(SOURCE, "platform", "include", "platform", "result_codes.h")) as f:
        m = re.search(r"#define\s+" + name + r"\s+\(?\(?(?:int32_t\)\s*)?(0x[0-9A-Fa-f]+)", f.read())
    if not m:
        raise RuntimeError("no result code " + name)
    return "0x%08x" % int(m.group(1), 16)


class Service:
    """A bootvard of its own, from the daemon harness; the CLI runs with the
    service's environment."""

    def __init__(self):
        base = {k: v for k, v in os.environ.items() if not k.startswith("BOOTVAR_")}
        self.world = bvdaemons.World(prefix="bvctl-", base_env=base, mibs=False)
        self.dir = self.world.dir
        self.state = self.world.state
        self.env = self.world.env
        self.proc = self.world.start_service(program=BOOTVARD)

    def ctl(self, *args, stdin=b""):
        return subprocess.run([BOOTVARCTL, *args], input=stdin, capture_output=True,
                              env=self.env, timeout=30)

    def ok(self, *args, stdin=b""):
        r = self.ctl(*args, stdin=stdin)
        if r.returncode != 0:
            raise AssertionError(f"bootvarctl {args}: {r.returncode} {r.stderr!r}")
        return r.stdout

    def close(self):
        self.world.close()


class Version(unittest.TestCase):
    def test_version(self):
        want = os.environ.get("BOOTVAR_VERSION", "")
        r = subprocess.run([BOOTVARCTL, "--version"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"bootvarctl {want}\n", ""))
        self.assertRegex(want, r"^\d+\.\d+\.\d+$")
        r = subprocess.run([BOOTVARCTL, "--json", "--version"], capture_output=True, text=True)
        self.assertEqual(json.loads(r.stdout), {"program": "bootvarctl", "version": want})


class JsonErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def test_errors_are_one_json_object_on_stderr(self):
        nosock = os.path.join(self.svc.dir, "no-such.sock")
        cases = [
            # args, exit, result code name (None: no result code)
            (["show", "999"], 1, "RESULT_BOOTVAR_INVALID_EP"),
            (["remove", "999"], 1, "RESULT_BOOTVAR_INVALID_EP"),
            (["set", "999", "system", "x"], 1, "RESULT_BOOTVAR_INVALID_EP"),
            (["set", "30", "kickstart", "x"], 1, "RESULT_BOOTVAR_INVALID_TYPE"),
            (["add", "22"], 1, "RESULT_BOOTVAR_ROW_EXISTS"),
            (["--socket", nosock, "list"], 1, "RESULT_MSG_UNREACHABLE"),
            (["--socket", nosock, "export"], 1, "RESULT_MSG_UNREACHABLE"),
            (["show", "abc"], 2, None),
            (["set", "22", "other", "x"], 2, None),
            (["frobnicate"], 2, None),
            (["export", "extra"], 2, None),
            ([], 2, None),
        ]
        for args, exit_code, code in cases:
            with self.subTest(args=args):
                r = self.svc.ctl("--json", *args)
                self.assertEqual(r.returncode, exit_code, r.stderr)
                self.assertEqual(r.stdout, b"")
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                err = json.loads(lines[0])
                self.assertEqual(set(err), {"error", "exit", "result", "resultText"})
                self.assertEqual(err["exit"], exit_code)
                self.assertTrue(err["error"])
                if code is None:
                    self.assertIsNone(err["result"])
                    self.assertIsNone(err["resultText"])
                else:
                    self.assertEqual(err["result"], result_code(code))
                    self.assertTrue(err["resultText"])
                # Without --json the same error is a line for people.
                t = self.svc.ctl(*args)
                self.assertEqual(t.returncode, exit_code)
                self.assertTrue(t.stderr.startswith(b"bootvarctl: "), t.stderr)

    def test_error_text_with_quotes_and_control_bytes_stays_valid_json(self):
        r = self.svc.ctl("--json", "show", 'x"\\\t\x01y')
        self.assertEqual(r.returncode, 2)
        err = json.loads(r.stderr.decode())
        self.assertIn('x"\\\t\x01y', err["error"])


# Rows whose lists are hard to carry through a text format.
TRICKY = [
    (40, b"bootflash:/a.bin;bootflash:/b.bin", b""),            # takes kickstart, empty list
    (41, b"", None),                                              # empty system list, no kickstart
    (42, b"# not a comment", b"bootflash:/k.bin"),
    (43, b"  spaces  around  ", None),
    (44, bytes(range(0x80, 0x100)) + b"\x01\x1b\x7f", None),       # bytes that are not text
    (45, b"x" * 255, b"y" * 255),                                 # longest lists
    (46, b"ends with CR before a tab\r", b"k"),                   # CR not at the line's end
    (4294967294, b"last index", None),
]


class ExportImport(unittest.TestCase):
    def setUp(self):
        self.services = []

    def tearDown(self):
        for s in self.services:
            s.close()

    def service(self):
        s = Service()
        self.services.append(s)
        return s

    @staticmethod
    def add_args(index, system, kickstart):
        args = ["add", str(index), "--system", system]
        if kickstart is not None:
            args += ["--kickstart", kickstart]
        return args

    # What an export carries of a row; the service's own fields (its
    # revision, say) start afresh in the service that imports it.
    EXPORTED = ("index", "takesKickstart", "system", "kickstart")

    def rows(self, svc):
        rows = json.loads(svc.ok("--json", "list"))
        for r in rows:
            self.assertLessEqual(set(self.EXPORTED), set(r), r)
        return [{k: r[k] for k in self.EXPORTED} for r in rows]

    def test_round_trip_through_an_empty_service(self):
        a = self.service()
        for index, system, kickstart in TRICKY:
            a.ok(*self.add_args(index, system, kickstart))
        a.ok("set", "22", "kickstart", "bootflash:/changed.bin")
        first = a.ok("export")
        self.assertTrue(first.startswith(b"#"), first)
        self.assertIn(b"\n40\tbootflash:/a.bin;bootflash:/b.bin\t\n", first)
        self.assertIn(b"\n41\t\n", first)

        b = self.service()
        for row in json.loads(b.ok("--json", "list")):
            b.ok("remove", str(row["index"]))
        self.assertEqual(json.loads(b.ok("--json", "list")), [])
        self.assertEqual(json.loads(b.ok("--json", "import", stdin=first)),
                         {"added": len(self.rows(a))})
        self.assertEqual(b.ok("export"), first)
        self.assertEqual(self.rows(b), self.rows(a))

    def test_export_of_an_empty_service_imports_to_nothing(self):
        a = self.service()
        for row in json.loads(a.ok("--json", "list")):
            a.ok("remove", str(row["index"]))
        out = a.ok("export")
        self.assertEqual([l for l in out.splitlines() if not l.startswith(b"#")], [])

    def test_export_refuses_a_list_import_would_read_differently(self):
        cases = [
            (50, b"a\tb", None),
            (51, b"line\nbreak", None),
            (52, b"ends with CR\r", None),        # last field: import would drop the CR
            (53, b"s", b"kick\tstart"),
            (54, b"s", b"kick\r"),
        ]
        for index, system, kickstart in cases:
            with self.subTest(index=index):
                svc = self.service()
                svc.ok(*self.add_args(index, system, kickstart))
                r = svc.ctl("export")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn(f"row {index}".encode(), r.stderr)
                j = svc.ctl("--json", "export")
                self.assertEqual(json.loads(j.stderr)["exit"], 1)


if __name__ == "__main__":
    unittest.main()
