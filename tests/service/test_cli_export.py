"""bootvarctl against a real bootvard: --version, errors under --json, and
export writing exactly what import reads."""

import itertools
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import threading
import time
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


class PackagedSocket(unittest.TestCase):
    """A user whose own default socket is missing (root's
    ~/.local/state/bootvar on a packaged machine) is told where the
    packaged service listens, when it does; the program used is bootvarctl
    built with that socket in a folder of the build tree."""

    def setUp(self):
        self.ctl = os.environ.get("BOOTVAR_TEST_PACKAGED_CTL")
        self.packaged = os.environ.get("BOOTVAR_TEST_PACKAGED_SOCKET")
        if not self.ctl or not self.packaged:
            self.skipTest("run by ctest (cli_export_json), which builds the program")
        self.run_dir = os.path.dirname(self.packaged)
        shutil.rmtree(os.path.dirname(self.run_dir), ignore_errors=True)
        os.makedirs(self.run_dir, mode=0o700)
        self.addCleanup(shutil.rmtree, os.path.dirname(self.run_dir), True)
        self.world = bvdaemons.World(prefix="bvctl-pkg-", mibs=False)
        self.addCleanup(self.world.close)
        # The user's own environment: a HOME with no service in it.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("BOOTVAR_", "XDG_"))}
        self.env["HOME"] = self.world.dir

    def ctl_run(self, *args):
        return subprocess.run([self.ctl, *args], capture_output=True, text=True, env=self.env,
                              timeout=30)

    def test_error_names_the_packaged_socket(self):
        own = os.path.join(self.world.dir, ".local", "state", "bootvar", "bootvard.sock")
        hint = f"the packaged service listens at {self.packaged}: use --socket {self.packaged}"
        # (service at the packaged socket, what the error says, what it must not say)
        for running, says, never in ((False, f"may this user use {own}?", "packaged"),
                                     (True, f"no socket at {own}; " + hint, "may this user")):
            with self.subTest(running=running):
                if running:
                    self.world.start_service(program=BOOTVARD, socket_arg=True, sock=self.packaged)
                r = self.ctl_run("list")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(says, r.stderr)
                self.assertNotIn(never, r.stderr)
        # What it names works.
        r = self.ctl_run("--socket", self.packaged, "list")
        self.assertEqual(r.returncode, 0, r.stderr)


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


class TerminalSafety(unittest.TestCase):
    """show, list and history print no control character and no broken UTF-8
    of a stored list: each comes out escaped."""

    def test_lists_reach_the_terminal_escaped(self):
        svc = Service()
        try:
            hostile = b"\x9b2J\xc2\x9b31m\x1b]0;t\x07\xff\xc3\xa9"
            svc.ok("add", "77", "--system", hostile)
            svc.ok("set", "77", "system", hostile + b"2")
            for args in (["show", "77"], ["list"], ["history", "--limit", "2"]):
                with self.subTest(args[0]):
                    out = svc.ok(*args)
                    self.assertIn(b"\\x9b2J\\xc2\\x9b31m\\x1b]0;t\\x07\\xff\xc3\xa9", out)
                    bad = [b for b in out if b < 0x20 and b != 0x0a or 0x7f <= b <= 0x9f]
                    self.assertEqual(bad, [], out)
                    out.decode("utf-8")  # well-formed throughout
        finally:
            svc.close()


class ImportBounds(unittest.TestCase):
    """import reads a bounded amount of anything: an input that never ends
    is refused within seconds and a few megabytes, naming why, and nothing
    is sent (the socket named does not exist, which would end in exit 1)."""

    LIMIT_AS = 64 << 20   # bytes of address space: far below what an unbounded read takes
    BAD_LINES = 20
    SECONDS = 20

    @staticmethod
    def endless(unit):
        def feed(w):
            try:
                while True:
                    w.write(unit)
            except (BrokenPipeError, ValueError, OSError):
                pass
        return feed

    @staticmethod
    def counting_rows(w):
        try:
            for i in itertools.count(1):
                w.write(b"%d\ts\n" % i)
        except (BrokenPipeError, ValueError, OSError):
            pass

    def run_import(self, feed):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BOOTVAR_")}
        env["BOOTVAR_SOCKET"] = "/nonexistent/bootvard.sock"

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT_AS, self.LIMIT_AS))
        zero = open("/dev/zero", "rb") if feed is None else None
        p = subprocess.Popen([BOOTVARCTL, "import"], stdin=zero or subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                             preexec_fn=limit)
        if zero:
            zero.close()
        else:
            threading.Thread(target=feed, args=(p.stdin,), daemon=True).start()
        # An import that never stops is killed, and fails the time bound.
        killer = threading.Timer(self.SECONDS, p.kill)
        killer.start()
        start = time.monotonic()
        try:
            with p.stderr:
                err = p.stderr.read(1 << 20).decode(errors="replace")
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            killer.cancel()
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
        p.returncode = os.waitstatus_to_exitcode(status)
        return p.returncode, err, time.monotonic() - start, usage.ru_maxrss

    def test_endless_inputs_are_refused_within_bounds(self):
        cases = [
            # what, feed (None: /dev/zero), message, bad lines named
            ("/dev/zero", None, "standard input runs past", 0),
            ("endless bad lines", self.endless(b"bad\n" * 1000),
             f"{self.BAD_LINES} bad lines by line {self.BAD_LINES}, stopped reading", 20),
            ("endless over-long lines", self.endless(b"1\t" + b"a" * 4000 + b"\n"),
             f"{self.BAD_LINES} bad lines by line {self.BAD_LINES}, stopped reading", 20),
            ("one endless line", self.endless(b"a" * 65536), "standard input runs past", 0),
            ("endless comments", self.endless(b"# note\n" * 1000), "standard input runs past", 0),
            ("endless good rows", self.counting_rows,
             "line 10001 is row 10001; one import holds at most 10000", 0),
        ]
        for what, feed, message, bad in cases:
            with self.subTest(what):
                rc, err, seconds, rss_kb = self.run_import(feed)
                self.assertEqual(rc, 2, err)
                self.assertIn(message, err)
                self.assertIn("nothing imported", err)
                self.assertEqual(len(re.findall(r"import: line \d+: ", err)), bad, err)
                self.assertLess(seconds, self.SECONDS)
                self.assertLess(rss_kb, 32 << 10, "resident kilobytes")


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
