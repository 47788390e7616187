"""The monitors users run, against the real agent and service: Prometheus'
snmp_exporter (Debian's prometheus-snmp-exporter) with the snmp.yml the build
makes and the package ships, Nagios' check_snmp (monitoring-plugins-standard)
with the shipped command definitions, and the pysnmp check (python3-pysnmp4,
a second SNMP stack). Values are compared with what bootvarctl reads from the service.
Run with Debian's /usr/bin/python3 (for pysnmp)."""

import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
import bvwire  # noqa: E402

MONITORING = os.path.join(bvdaemons.SOURCE, "monitoring")
EXPORTER = "/usr/bin/prometheus-snmp-exporter"
GENERATOR = "/usr/bin/prometheus-snmp-generator"
PLUGINS = "/usr/lib/nagios/plugins"
CHECK = os.path.join(MONITORING, "pysnmp", "bootvar_check.py")
# The exporter's module as the build makes it (packaging/CMakeLists.txt).
SNMP_YML = os.path.join(bvdaemons.BUILD, "monitoring", "prometheus", "snmp.yml")
FS_USED_SLACK_KIB = 256 * 1024

# Net-SNMP's tools (and check_snmp, which runs them) read no configuration
# of the machine or the caller and keep their state in a private folder.
_PRIVATE = tempfile.mkdtemp(prefix="bvmon-snmp-")
os.environ["SNMPCONFPATH"] = _PRIVATE
os.environ["SNMP_PERSISTENT_DIR"] = _PRIVATE


def tearDownModule():
    shutil.rmtree(_PRIVATE, ignore_errors=True)


class Monitored(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sys = bvdaemons.System().start()

    @classmethod
    def tearDownClass(cls):
        cls.sys.close()

    def processors(self):
        return {str(p["index"]): p for p in self.sys.ctl("processors")}

    def rows(self):
        return {str(r["index"]): r for r in self.sys.ctl("list")}


# -- Prometheus ------------------------------------------------------------

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse_metrics(text):
    """[(name, {label: value}, value text)] of Prometheus' text format."""
    out = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError("not a sample line: " + line)
        labels = {k: bytes(v, "utf-8").decode("unicode_escape") for k, v in LABEL.findall(m.group(2) or "")}
        out.append((m.group(1), labels, m.group(3)))
    return out


class PrometheusTests(Monitored):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port = bvdaemons.free_port(socket.SOCK_STREAM)

        def serves():
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{cls.port}/", timeout=2).read()
                return True
            except OSError:
                return False

        # A server of the test's, in the system's world: stopped with it.
        try:
            cls.exporter = cls.sys.world.start(
                "snmp_exporter",
                [EXPORTER, "--config.file=" + SNMP_YML,
                 f"--web.listen-address=127.0.0.1:{cls.port}"],
                env=dict(os.environ), log=os.path.join(cls.sys.dir, "exporter.log"),
                ready=serves, what="HTTP answer", timeout=20)
        except bvdaemons.DaemonError as e:
            super().tearDownClass()
            raise RuntimeError("snmp_exporter did not start") from e

    @classmethod
    def tearDownClass(cls):
        cls.exporter.stop(timeout=15)
        super().tearDownClass()

    def scrape(self):
        url = (f"http://127.0.0.1:{self.port}/snmp?module=bootvar"
               f"&target=127.0.0.1:{self.sys.port}")
        with urllib.request.urlopen(url, timeout=30) as r:
            return parse_metrics(r.read().decode())

    def test_snmp_yml_is_the_generators_output(self):
        """The build's snmp.yml is what Debian's generator makes of generator.yml
        and the MIB as they are now: the build step follows both."""
        out = os.path.join(self.sys.dir, "snmp.yml")
        r = subprocess.run([os.path.join(MONITORING, "prometheus", "generate"), out],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as a, open(SNMP_YML) as b:
            self.assertEqual(a.read(), b.read())

    def test_metrics_equal_the_service_rows(self):
        before = self.processors()
        metrics = self.scrape()
        after = self.processors()
        self.assertIn(("snmp_scrape_pdus_returned",), [(n,) for n, _, _ in metrics])
        procs = {}
        for name, labels, value in metrics:
            if "oeExtPhysicalProcessorIndex" in labels:
                procs.setdefault(labels["oeExtPhysicalProcessorIndex"], {})[name] = value
        self.assertEqual(set(procs), set(before))
        for idx, p in before.items():
            m = procs[idx]
            # The 64-bit size whole: the exact integer, not 32 bits of it.
            self.assertEqual(int(float(m["oeExtProcMemorySize"])), p["value64"])
            self.assertEqual(float(m["oeExtProcMemorySize"]), float(p["value64"]))
            self.assertEqual(int(float(m["oeExtProcMemorySizeLow"])), p["value1"])
            self.assertEqual(int(float(m["oeExtProcMemorySizeHigh"])), p["value4"])
            self.assertEqual(int(float(m["oeExtProcStoreFsSize"])), p["value2"])
            # The store's file system is shared with other work: its used
            # space may move between the scrape and the CLI's reads.
            used = int(float(m["oeExtProcStoreFsUsed"]))
            self.assertLessEqual(min(abs(used - p["value3"]), abs(used - after[idx]["value3"])),
                                 FS_USED_SLACK_KIB)
        if any(p["value4"] for p in before.values()):
            self.assertTrue(any(int(float(m["oeExtProcMemorySize"])) >= 2 ** 32
                                for m in procs.values()))

        rows = self.rows()
        for column, key in (("oeExtSysBootImageList", "system"),
                            ("oeExtKickstartImageList", "kickstart")):
            got = {l["oeExtConfigRegIndex"]: l[column] for n, l, v in metrics if n == column}
            self.assertEqual(got, {i: r[key] for i, r in rows.items()}, column)
            for n, l, v in metrics:
                if n == column:
                    self.assertEqual(float(v), 1.0)

    def test_a_set_shows_in_the_next_scrape(self):
        value = "bootflash:/prometheus-" + str(os.getpid()) + ".bin"
        r = self.sys.set((f"{bvwire.CONF}.{bvwire.KICKSTART}.23", "s", value))
        self.assertEqual(r.returncode, 0, r.stderr)
        got = [l["oeExtKickstartImageList"] for n, l, v in self.scrape()
               if n == "oeExtKickstartImageList" and l["oeExtConfigRegIndex"] == "23"]
        self.assertEqual(got, [value])


# -- Nagios / Icinga check_snmp ----------------------------------------------

def nagios_commands():
    with open(os.path.join(MONITORING, "nagios", "bootvar.cfg")) as f:
        text = f.read()
    commands = {}
    for body in re.findall(r"define command \{(.*?)\}", text, re.S):
        name = re.search(r"command_name\s+(\S+)", body).group(1)
        commands[name] = re.search(r"command_line\s+(.+)", body).group(1).strip()
    services = re.findall(r"check_command\s+(\S+)", text)
    return commands, services


def run_nagios_command(test, command_line, args):
    """command_line as Nagios runs it: its macros replaced, then "\\;" a
    semicolon and "$$" a dollar, by /bin/sh -c (Nagios hands a command with
    shell characters to the shell)."""
    line = command_line.replace("$USER1$", PLUGINS).replace("$HOSTADDRESS$", "127.0.0.1")
    for i, a in enumerate(args, 1):
        line = line.replace(f"${'ARG'}{i}$", a)
    test.assertNotIn("$", line.replace("$$", ""))
    line = line.replace("\\;", ";").replace("$$", "$")
    return subprocess.run(["/bin/sh", "-c", line], capture_output=True, text=True, timeout=60)


class NagiosTests(Monitored):
    def check(self, command_line, args):
        return run_nagios_command(self, command_line, args)

    def test_commands_of_the_example(self):
        commands, services = nagios_commands()
        self.assertEqual(set(commands), {"check_bootvar_memory", "check_bootvar_store_used",
                                         "check_bootvar_kickstart"})
        # Every service of the example names a defined command with its arguments.
        for s in services:
            self.assertIn(s.split("!")[0], commands)
        port = str(self.sys.port)
        proc = self.processors()["22"]
        row = self.rows()["22"]
        cases = [
            # command, arguments, exit status, text the output must hold
            # The size is a gauge in the performance data (bytes), not a counter.
            ("check_bootvar_memory", [port, "public", "22"], 0,
             f"memory {proc['value64']} bytes | memory={proc['value64']}B;;1:"),
            ("check_bootvar_memory", [port, "public", "999"], 3, "No Such Instance"),
            ("check_bootvar_memory", [port, "wrong-community", "22"], 2, "timed out"),
            ("check_bootvar_store_used", [port, "public", "999"], 3,
             "SNMP UNKNOWN - no store size for row 999: "),
            ("check_bootvar_kickstart", [port, "public", "22", row["kickstart"]], 0,
             row["kickstart"]),
            ("check_bootvar_kickstart", [port, "public", "22", "bootflash:/other.bin"], 2, None),
        ]
        for name, args, status, text in cases:
            with self.subTest(command=name, args=args):
                r = self.check(commands[name], args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                if text:
                    self.assertIn(text, r.stdout)

    def test_store_check_against_the_agent(self):
        """The machine's own file system: the status its used space gives
        (before or after the check, as it moves) at 80 % and 95 % of its size."""
        commands, _ = nagios_commands()
        before = self.processors()["22"]
        r = self.check(commands["check_bootvar_store_used"], [str(self.sys.port), "public", "22"])
        after = self.processors()["22"]
        self.assertIn("store-used", r.stdout)
        self.assertIn(r.returncode, {store_status(p["value2"], p["value3"]) for p in (before, after)},
                      r.stdout)

    def test_kickstart_check_follows_a_set(self):
        commands, _ = nagios_commands()
        value = "bootflash:/nagios.bin"
        args = [str(self.sys.port), "public", "23", value]
        self.assertEqual(self.check(commands["check_bootvar_kickstart"], args).returncode, 2)
        self.assertEqual(self.sys.set((f"{bvwire.CONF}.{bvwire.KICKSTART}.23", "s", value)).returncode, 0)
        r = self.check(commands["check_bootvar_kickstart"], args)
        self.assertEqual(r.returncode, 0, r.stdout)


def store_status(size, used):
    """What the store check must give: WARNING above 80 %, CRITICAL above
    95 % of the size (KiB, whole numbers)."""
    return 0 if used <= size * 80 // 100 else 1 if used <= size * 95 // 100 else 2


# (size, used; None: the row gives none) of the rows a stock snmpd serves
# (override lines), the store check's status each must give.
STORE_CASES = [
    (1000, 0), (1000, 800), (1000, 801), (1000, 950), (1000, 951), (1000, 1000),
    (99, 79), (99, 80), (4294967295, 3435973836), (4294967295, 3435973837),
    (4294967295, 4294967295), (None, 5),
]


class NagiosThresholdTests(unittest.TestCase):
    """The store check's thresholds, on values of the test's choosing: a
    stock snmpd answers each row's size and used space (the real agent
    reports the machine's own file system, which a test cannot steer)."""

    def test_store_thresholds(self):
        d = tempfile.mkdtemp(prefix="bvmon-nagios-")
        self.addCleanup(shutil.rmtree, d, True)
        lines = ["rocommunity public 127.0.0.1"]
        for row, (size, used) in enumerate(STORE_CASES, 1):
            if size is not None:
                lines.append(f"override {bvwire.PROC}.2.{row} unsigned {size}")
            lines.append(f"override {bvwire.PROC}.3.{row} unsigned {used}")
        conf = os.path.join(d, "snmpd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        port = bvdaemons.free_port()
        snmpd = bvdaemons.start_snmpd(conf, [f"udp:127.0.0.1:{port}"], d)
        self.addCleanup(snmpd.stop)
        commands, _ = nagios_commands()
        deadline = time.monotonic() + 15
        while run_nagios_command(self, commands["check_bootvar_store_used"],
                                 [str(port), "public", "1"]).returncode == 3:
            self.assertLess(time.monotonic(), deadline, snmpd.log_text())
            time.sleep(0.1)
        for row, (size, used) in enumerate(STORE_CASES, 1):
            with self.subTest(size=size, used=used):
                r = run_nagios_command(self, commands["check_bootvar_store_used"],
                                       [str(port), "public", str(row)])
                want = 3 if size is None else store_status(size, used)
                self.assertEqual(r.returncode, want, r.stdout + r.stderr)
                if size is not None:
                    self.assertIn(f"store-used={used};0:{size * 80 // 100};0:{size * 95 // 100}",
                                  r.stdout)


# -- pysnmp -----------------------------------------------------------------

class PysnmpTests(Monitored):
    def run_check(self, version, *args):
        if version == "2c":
            auth = ["--community", self.sys.write_community if args[0] == "set"
                    else self.sys.read_community]
        else:
            auth = ["--user", self.sys.v3_user, "--auth", self.sys.v3_auth,
                    "--priv", self.sys.v3_priv]
        r = subprocess.run(["/usr/bin/python3", CHECK, "--port", str(self.sys.port), *auth, *args],
                           capture_output=True, text=True, timeout=120)
        return r

    def expected(self):
        procs = {i: {"memorySizeLow": p["value1"], "storeFsSize": p["value2"],
                     "storeFsUsed": p["value3"], "memorySizeHigh": p["value4"],
                     "memorySize": p["value64"]} for i, p in self.processors().items()}
        conf = {i: {"system": r["system"], "kickstart": r["kickstart"]}
                for i, r in self.rows().items()}
        return procs, conf

    def test_walk_and_bulkwalk_in_v2c_and_v3(self):
        for version in ("2c", "3"):
            for how in ("walk", "bulkwalk"):
                with self.subTest(version=version, how=how):
                    r = self.run_check(version, how)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = json.loads(r.stdout)
                    procs, conf = self.expected()
                    self.assertEqual(set(got["processors"]), set(procs))
                    for i, p in procs.items():
                        g = dict(got["processors"][i])
                        # The store's file system is shared with other work: its
                        # used space may move between the walk and the CLI's read.
                        self.assertLessEqual(abs(g.pop("storeFsUsed") - p.pop("storeFsUsed")),
                                             FS_USED_SLACK_KIB)
                        self.assertEqual(g, p)
                        self.assertEqual(g["memorySize"],
                                         (g["memorySizeHigh"] << 32) | g["memorySizeLow"])
                    self.assertEqual({i: {k: c[k] for k in ("system", "kickstart")}
                                      for i, c in got["config"].items()}, conf)
                    for c in got["config"].values():
                        self.assertEqual(set(c), {"name", "next", "system", "kickstart"})

    def test_set_in_v2c_and_v3(self):
        for version, which in (("2c", "kickstart"), ("3", "system")):
            with self.subTest(version=version):
                value = f"bootflash:/pysnmp-v{version}.bin"
                r = self.run_check(version, "set", "22", which, value)
                self.assertEqual((r.returncode, json.loads(r.stdout)), (0, {"set": True}), r.stderr)
                self.assertEqual(self.rows()["22"][which], value)

    def test_refusals(self):
        # The read community cannot write; row 30 takes no kickstart list.
        before = self.rows()
        r = subprocess.run(["/usr/bin/python3", CHECK, "--port", str(self.sys.port),
                            "--community", self.sys.read_community, "set", "22", "system", "x"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        r = self.run_check("3", "set", "30", "kickstart", "x")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(self.rows(), before)


if __name__ == "__main__":
    unittest.main()
