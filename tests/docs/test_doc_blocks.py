"""The pages' fenced blocks, taken from the text and run or compared, so that
what a user is told and what the code does cannot drift apart.

Every block has a marker (doc_blocks.py); a block without one fails
test_every_block_is_marked. Each block marked run or text is handled by one
case below (COVERED_BY); deploy blocks by tests/deploy/deploy.py, which must
name them. The commands run in a world of the suite's harness
(bvdaemons.World: a private state directory, free loopback ports, Net-SNMP
settings of its own for the daemons and for the managers, everything
stopped on failure), by bash with -e -o pipefail from the top of the tree,
and must exit 0 with nothing on standard error. What the text writes for a
user's machine is replaced, and only that (PLACES, and the substitutions a
case names, each of which must occur in the block):

  127.0.0.1:10161          the agent's free port
  ~/.local/state/bootvar   the world's state directory (scripts/run's default)
  udp:127.0.0.1:10162, udp:192.0.2.10:162   the trap receiver's free port
  traps.log, mgr.conf, BACKUP, AUTHPASS, PRIVPASS   files and secrets of the world

and the environment gives PATH with the build's bin/ first (bootvarctl is
build/bin/bootvarctl until installed), STATE and STATE_DIR the state
directory, and for the install block DESTDIR and a sudo that runs the
command as the test's own user (nothing is installed on the machine)."""

import json
import os
import pwd
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import bvdaemons  # noqa: E402
from bvdaemons import BIN, BUILD, MODULE, SOURCE, access_conf, free_port  # noqa: E402
import doc_blocks  # noqa: E402

DEPLOY = os.path.join(SOURCE, "tests", "deploy", "deploy.py")
SYSUPTIME = "1.3.6.1.2.1.1.3.0"
# The trace-history line's time: UTC, milliseconds, Z.
TRACE_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
UPTIME = re.compile(r"Timeticks: \(\d+\) [0-9:.]+")

# Which case runs or compares each block marked run or text.
COVERED_BY = {
    "quick-tour": "test_quick_tour",
    "try-lines": "test_the_lines_to_try",
    "local-conf": "test_agent_local_conf",
    "install-tree": "test_install_and_package",
    "snmp-client": "test_snmp_client_lines",
    "agentx-lines": "test_agentx_lines",
    "notification-sinks": "test_notifications_by_name",
    "trap-receiver-user": "test_notifications_by_name",
    "trap-receiver": "test_notifications_by_name",
    "notification-line": "test_notifications_by_name",
    "service-synopsis": "test_service_synopsis",
    "restore": "test_restore",
    "trace-history": "test_trace_history_format",
}


def all_blocks():
    return doc_blocks.scan(SOURCE)


def block(kind, name):
    found = [b for b in all_blocks()[0] if b.kind == kind and b.name == name]
    if len(found) != 1:
        raise AssertionError(f"no block marked '{kind}: {name}' in the pages (found {len(found)})")
    return found[0]


def user_name():
    return pwd.getpwuid(os.getuid()).pw_name


def run_group(argv, cwd, env, timeout):
    """argv in a process group of its own: on a timeout, and once it has
    ended, whatever it left running (a hung cpack, a stray background job)
    is killed with it, by the group's id."""
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        err += f"\n(killed after {timeout} s)"
        p.returncode = p.returncode or -signal.SIGKILL
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return subprocess.CompletedProcess(argv, p.returncode, out, err)


class Site:
    """bootvard and bootvar-agent (the module, read community public, a
    write community, an SNMPv3 user) in a private world, as scripts/run
    sets them up: the write community also in $STATE/write-community, and
    the agent reading $STATE/agent.local.conf after its own file when it
    exists."""

    def __init__(self, test):
        self.world = bvdaemons.World(prefix="bvdocs-")
        test.addCleanup(self.world.close)
        self.test = test
        self.dir, self.state = self.world.dir, self.world.state
        self.port = free_port()
        self.wc = "w" + secrets.token_hex(10)
        self.v3 = ("bootvar-admin", "a" + secrets.token_hex(8), "p" + secrets.token_hex(8))
        self.conf = os.path.join(self.dir, "agent.conf")
        self.local = os.path.join(self.state, "agent.local.conf")
        self.agent = None

    def start_service(self):
        self.service = self.world.start_service(ready="connect")
        path = os.path.join(self.state, "write-community")
        if not os.path.exists(path):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(self.wc + "\n")

    def start_agent(self, extra=""):
        with open(os.open(self.conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(access_conf("public", self.wc, *self.v3) + extra)
        confs = self.conf + ("," + self.local if os.path.exists(self.local) else "")
        self.agent = self.world.start_agent(confs, [f"udp:127.0.0.1:{self.port}"],
                                            modules=[MODULE], ready=self.answers)
        # A line of a page's configuration that the agent takes only in part
        # (a sink it cannot create, a misplaced argument) is a fault too.
        self.test.assertNotRegex(self.agent.log_text(), r"line \d+: (Warning|Error)",
                                 "the agent's configuration:\n" + bvdaemons.read_text(self.conf))

    def start(self, extra=""):
        self.start_service()
        self.start_agent(extra)
        return self

    def snmp(self, tool, *args, community="public"):
        return subprocess.run([tool, "-v2c", "-c", community, "-t", "2", "-r", "1", "-m", "",
                               "-On", f"127.0.0.1:{self.port}", *args], capture_output=True,
                              text=True, env=self.world.tool_env, timeout=60)

    def answers(self, community="public"):
        r = self.snmp("snmpget", SYSUPTIME, community=community)
        return r.returncode == 0 and "Timeticks" in r.stdout

    def env(self, **extra):
        e = dict(self.world.tool_env)
        e.update(BOOTVAR_STATE_DIR=self.state, STATE=self.state, STATE_DIR=self.state,
                 PATH=BIN + os.pathsep + e.get("PATH", "/usr/bin:/bin"))
        e.pop("BOOTVAR_SOCKET", None)
        e.update(extra)
        return e

    def places(self):
        """The substitutions of every block: what names this user's machine."""
        return {"127.0.0.1:10161": f"127.0.0.1:{self.port}", "~/.local/state/bootvar": self.state}

    def ctl(self, *args):
        r = subprocess.run([os.path.join(BIN, "bootvarctl"), "--json", *args], capture_output=True,
                           text=True, env=self.env(), timeout=30)
        self.test.assertEqual(r.returncode, 0, f"bootvarctl {args}: {r.stderr}")
        return json.loads(r.stdout) if r.stdout.strip() else None

    def run_block(self, b, subs=(), env=None, stderr_empty=True):
        """The block's commands as bash runs a script of them, with the
        world's substitutions (those of places() the block holds) and subs
        (each must occur); its exit status must be 0 and, unless told
        otherwise, its standard error empty."""
        text = b.body
        for old, new in self.places().items():
            text = text.replace(old, new)
        text = doc_blocks.substitute(text, subs)
        script = os.path.join(self.dir, f"block-{b.name}.sh")
        trace = script + ".trace"
        header = f"exec 9>'{trace}'\nBASH_XTRACEFD=9\nPS4='+ line $((LINENO - 4)): '\nset -e -o pipefail -x\n"
        with open(script, "w") as f:
            f.write(header + text)
        r = run_group(["bash", script], cwd=SOURCE, env=env or self.env(), timeout=120)
        shown = (f"{b.where()} block '{b.name}' as run:\n{text}--- trace:\n"
                 f"{bvdaemons.read_text(trace)}--- stdout:\n{r.stdout}--- stderr:\n{r.stderr}")
        self.test.assertEqual(r.returncode, 0, f"exit status {r.returncode}: " + shown)
        if stderr_empty:
            self.test.assertEqual(r.stderr, "", "output on standard error: " + shown)
        return r, shown


class Markers(unittest.TestCase):
    """The markers themselves: on every block, and each kept by its test."""

    def test_every_block_is_marked(self):
        blocks, faults = all_blocks()
        self.assertEqual(faults, [], "\n".join(faults))
        counts = {}
        for b in blocks:
            counts[b.kind] = counts.get(b.kind, 0) + 1
        print(f"\ndoc blocks: {len(blocks)} in all, " +
              ", ".join(f"{k} {n}" for k, n in sorted(counts.items())), file=sys.stderr)

    def test_each_run_and_text_block_has_its_case(self):
        named = {b.name: b for b in all_blocks()[0] if b.kind in ("run", "text")}
        for name, b in named.items():
            self.assertIn(name, COVERED_BY, f"{b.where()}: no case of tests/docs runs '{name}'")
            self.assertTrue(hasattr(Blocks, COVERED_BY[name]), COVERED_BY[name])
        for name in COVERED_BY:
            self.assertIn(name, named, f"COVERED_BY names '{name}', which no page marks")

    def test_deploy_blocks_are_the_deployment_tests(self):
        """Each deploy block is one of docs/install.md's (where deploy.py reads
        them, as ```sh blocks) and one that deploy.py runs."""
        with open(DEPLOY) as f:
            used = set(re.findall(r'(?:block\(|blocks\[)"([a-z0-9-]+)"', f.read()))
        for b in all_blocks()[0]:
            if b.kind != "deploy":
                continue
            self.assertEqual(b.path, os.path.join("docs", "install.md"), b.where())
            self.assertEqual(b.info, "sh", f"{b.where()}: deploy.py reads ```sh blocks only")
            self.assertIn(b.name, used, f"{b.where()}: deploy.py never runs the block '{b.name}'")


class Checker(unittest.TestCase):
    """The scanner on small pages: what it must refuse."""

    CASES = [
        # (what, page text, the fault's words or None)
        ("marked", "<!-- run: a -->\n```sh\nls\n```\n", None),
        ("unmarked", "text\n\n```sh\nls\n```\n", "has no marker"),
        ("bare fence unmarked", "```\nmibs X\n```\n", "has no marker"),
        ("tilde fence unmarked", "~~~\nls\n~~~\n", "has no marker"),
        ("blank line between", "<!-- run: a -->\n\n```sh\nls\n```\n", "has no marker"),
        ("marker alone", "<!-- text: a -->\nprose\n", "not right above"),
        ("unknown kind", "<!-- runs: a -->\n```sh\nls\n```\n", "unknown marker"),
        ("no reason", "<!-- not run: slow -->\n```sh\nls\n```\n", "needs its reason"),
        ("bad name", "<!-- run: A b -->\n```sh\nls\n```\n", "is not a name"),
        ("never closed", "<!-- run: a -->\n```sh\nls\n", "never closed"),
        ("longer close", "<!-- run: a -->\n````\n```\n````\n", None),
    ]

    def test_cases(self):
        for what, text, fault in self.CASES:
            with self.subTest(what):
                _, faults = doc_blocks.parse("p.md", text)
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(fault in f for f in faults), faults)

    def test_name_marked_twice(self):
        top = tempfile.mkdtemp(prefix="bvdocs-scan-")
        self.addCleanup(shutil.rmtree, top)
        for p in ("a.md", "b.md"):
            with open(os.path.join(top, p), "w") as f:
                f.write("<!-- run: same -->\n```sh\nls\n```\n")
        self.assertTrue(any("marked already" in f for f in doc_blocks.scan(top)[1]))

    def test_a_placeholder_the_block_lacks_is_a_fault(self):
        with self.assertRaises(AssertionError):
            doc_blocks.substitute("snmpget 127.0.0.1:161", [("127.0.0.1:10161", "x")])


class Blocks(unittest.TestCase):
    """The blocks themselves, each run or compared."""

    def walk_and_set(self, name):
        s = Site(self).start()
        r, shown = s.run_block(block("run", name))
        # The walk by name, then the set's own answer: the list as set.
        self.assertIn("OVRIN-ENT-EXT-MIB::oeExtKickstartImageList.22 = STRING: ", r.stdout, shown)
        self.assertIn("OVRIN-ENT-EXT-MIB::oeExtKickstartImageList.22 = STRING: bootflash:/ks.bin",
                      r.stdout, shown)
        self.assertEqual(s.ctl("show", "22")["kickstart"], "bootflash:/ks.bin")
        return s, r, shown

    def test_quick_tour(self):
        s, r, shown = self.walk_and_set("quick-tour")
        # bootvarctl list: the rows; history: who changed what, from what to what.
        entry = s.ctl("history", "--limit", "1")[0]
        self.assertEqual((entry["user"], entry["new"]), ("admin", "bootflash:/ks.bin"), entry)
        for word in ("admin", entry["old"], "bootflash:/ks.bin"):
            self.assertIn(word, r.stdout.split("bootflash:/ks.bin", 1)[1], shown)

    def test_the_lines_to_try(self):
        self.walk_and_set("try-lines")

    def test_agent_local_conf(self):
        s = Site(self)
        s.start_service()
        s.run_block(block("run", "local-conf"))
        st = os.lstat(s.local)
        self.assertEqual(st.st_mode & 0o777, 0o600)
        s.start_agent()
        self.assertTrue(s.answers("monitor"), "the community of agent.local.conf is not served")

    def test_install_and_package(self):
        """cmake --install as the page says, into DESTDIR: the layout of the
        paragraph below it, stripped; cpack's package where it says."""
        if not os.path.samefile(BUILD, os.path.join(SOURCE, "build")):
            self.skipTest(f"the block names build/, the suite's build is {BUILD}")
        s = Site(self)
        dest = os.path.join(s.dir, "dest")
        bindir = os.path.join(s.dir, "bin")
        os.mkdir(bindir)
        with open(os.path.join(bindir, "sudo"), "w") as f:
            f.write('#!/bin/sh\nexec "$@"\n')
        os.chmod(os.path.join(bindir, "sudo"), 0o755)
        started = time.time()
        b = block("run", "install-tree")
        s.run_block(b, env=s.env(
            DESTDIR=dest, PATH=bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")))
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)
        top = dest + prefix
        etc = "/etc/bootvar" if prefix == "/usr" else os.path.join(prefix, "etc", "bootvar")
        units = "/lib/systemd/system" if prefix == "/usr" else os.path.join(prefix, "lib/systemd/system")
        want = ["sbin/bootvard", "sbin/bootvar-agent", "bin/bootvarctl",
                "lib/bootvar/libbootvarsnmp.so", "lib/bootvar/libplatutil.so",
                "lib/bootvar/libplattrace.so", "lib/bootvar/libplatresult.so",
                "include/platform", "share/snmp/mibs/OVRIN-ENT-EXT-MIB.txt"]
        missing = [p for p in want if not os.path.exists(os.path.join(top, p))]
        missing += [p for p in ("man8/bootvard.8", "man8/bootvar-agent.8", "man1/bootvarctl.1")
                    if not any(os.path.exists(os.path.join(top, "share/man", p + z)) for z in ("", ".gz"))]
        missing += [u for u in ("bootvard.service", "bootvar-agent.service",
                                "bootvar-agent-subagent.service")
                    if not os.path.exists(dest + os.path.join(units, u))]
        missing += [c for c in ("bootvar-agent.conf", "snmp-client.conf")
                    if not os.path.exists(dest + os.path.join(etc, c))]
        self.assertEqual(missing, [], f"not where docs/install.md says (under {top})")
        sections = subprocess.run(["readelf", "-S", "-W", os.path.join(top, "sbin/bootvard")],
                                  capture_output=True, text=True, check=True).stdout
        self.assertNotIn(".symtab", sections, "--strip left the symbol table")
        # The package where the block's own comment says cpack puts it.
        deb = os.path.join(SOURCE, re.search(r"\bbuild/\S+\.deb\b", b.body).group(0))
        self.assertTrue(os.path.exists(deb) and os.path.getmtime(deb) >= started - 1,
                        f"cpack made no {deb}")

    def test_snmp_client_lines(self):
        """The lines as the package ships them: the packaging folder's
        install script for the prefix /usr, into a temporary root."""
        b = block("text", "snmp-client")
        dest = tempfile.mkdtemp(prefix="bvdocs-pkg-")
        self.addCleanup(shutil.rmtree, dest)
        subprocess.run(["cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-P",
                        os.path.join(BUILD, "packaging", "cmake_install.cmake")],
                       env=dict(os.environ, DESTDIR=dest), capture_output=True, check=True,
                       timeout=120)
        with open(os.path.join(dest, "etc", "bootvar", "snmp-client.conf")) as f:
            shipped = "".join(line for line in f if line.strip() and not line.startswith("#"))
        self.assertEqual(b.body, shipped, f"{b.where()}: not the shipped snmp-client.conf")

    def test_agentx_lines(self):
        """The lines scripts/run prints for /etc/snmp/snmpd.conf and runs its
        private master on: its own function, with the names in capitals."""
        b = block("text", "agentx-lines")
        with open(os.path.join(SOURCE, "scripts", "run")) as f:
            run = f.read()
        parts = [re.search(r"^subtree=.*$", run, re.M).group(0),
                 re.search(r"^v3user=.*$", run, re.M).group(0),
                 re.search(r"^master_lines\(\) \{\n.*?^\}$", run, re.M | re.S).group(0),
                 'master_lines /run/agentx/master "0660 0755 Debian-snmp GROUP" '
                 "WRITE-COMMUNITY AUTH-PASS PRIV-PASS"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("BOOTVAR_")}
        r = subprocess.run(["bash", "-c", "\n".join(parts)], capture_output=True, text=True,
                           env=env, timeout=30, check=True)
        self.assertEqual(b.body, r.stdout, f"{b.where()}: not what scripts/run's master_lines makes")

    def test_service_synopsis(self):
        """The two synopsis lines as the programs' --help gives them."""
        b = block("text", "service-synopsis")
        lines = b.body.splitlines()

        def help_of(program):
            return subprocess.run([os.path.join(BIN, program), "--help"], capture_output=True,
                                  text=True, timeout=30).stdout

        h = help_of("bootvard")
        usage = " ".join(h.split("\n  -", 1)[0].split())
        self.assertEqual(lines[0], usage.removeprefix("usage: "), f"{b.where()}: bootvard --help")
        h = help_of("bootvarctl")
        usage = " ".join(h.split("\n", 1)[0].split()).removeprefix("usage: ")
        commands = re.findall(r"^  ([a-z]+)\b", h.split("commands:", 1)[1], re.M)
        self.assertEqual(lines[1], usage.replace("COMMAND", "|".join(commands)),
                         f"{b.where()}: bootvarctl --help")
        self.assertEqual(len(lines), 2)

    def test_restore(self):
        """A backup taken, a later change, the service stopped; the block
        run with the backup; the service started again serves the backup."""
        s = Site(self)
        s.start_service()
        backup = os.path.join(s.dir, "copy.db")
        s.ctl("set", "22", "system", "before.bin")
        s.ctl("backup", backup)
        s.ctl("set", "22", "system", "after.bin")
        self.assertEqual(s.service.stop(), 0)
        for f in ("bootvar.db-wal", "bootvar.db-shm"):
            # The page: after a clean stop there are none.
            self.assertFalse(os.path.exists(os.path.join(s.state, f)), f)
        s.run_block(block("run", "restore"), subs=[("BACKUP", backup)])
        s.start_service()
        self.assertEqual(s.ctl("show", "22")["system"], "before.bin")
        self.assertEqual(s.ctl("history", "--limit", "1")[0]["new"], "before.bin")

    def test_trace_history_format(self):
        """The page's record is the one the module writes for a kickstart list
        with a semicolon, field for field but the time; the first line
        names the fields."""
        b = block("text", "trace-history")
        schema, example = b.body.splitlines()
        s = Site(self).start()
        r = s.snmp("snmpset", "1.3.6.1.4.1.32473.9.195.1.2.1.4.22", "s", "a;b", community=s.wc)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        got = [line for line in bvdaemons.read_text(os.path.join(s.state, "trace-history")).splitlines()
               if "No Semicolons" in line]
        self.assertEqual(len(got), 1, got)
        fields, want = got[0].split("\t"), example.split("\t")
        self.assertEqual(len(schema.split("<TAB>")), len(fields), schema)
        self.assertTrue(schema.endswith("<LF>"))
        self.assertRegex(fields[0], TRACE_TIME)
        self.assertRegex(want[0], TRACE_TIME)
        self.assertEqual(want[1:], fields[1:], f"{b.where()}: the record differs")

    def test_notifications_by_name(self):
        """The receiver as the page runs it, the sink lines in the agent's
        configuration: a CLI set gives the page's line once for each sink
        (trap, inform, v3 inform), but for the uptime and, not as root, the
        user's name."""
        s = Site(self)
        s.start_service()
        port = free_port()
        log = os.path.join(s.dir, "traps.log")
        user_conf = os.path.join(s.dir, "mgr.conf")
        auth, priv = "a" + secrets.token_hex(8), "p" + secrets.token_hex(8)
        secret_subs = [("AUTHPASS", auth), ("PRIVPASS", priv)]
        with open(os.open(user_conf, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(doc_blocks.substitute(block("text", "trap-receiver-user").body, secret_subs))
        receiver = block("run", "trap-receiver")
        cmd = doc_blocks.substitute(receiver.body, [
            ("udp:127.0.0.1:10162", f"udp:127.0.0.1:{port}"), ("traps.log", log),
            ("mgr.conf", user_conf)])
        # Debian's snmptrapd is in /usr/sbin, which a normal user's PATH leaves out.
        s.world.start("snmptrapd", ["bash", "-c", f"cd {shlex.quote(SOURCE)} && exec {cmd.strip()}"],
                      env=s.env(PATH="/usr/sbin" + os.pathsep + s.env()["PATH"]),
                      log=os.path.join(s.dir, "snmptrapd.out"),
                      ready=lambda: "NET-SNMP version" in bvdaemons.read_text(log), timeout=20)
        sinks = doc_blocks.substitute(block("text", "notification-sinks").body,
                                      [("udp:192.0.2.10:162", f"udp:127.0.0.1:{port}")] + secret_subs)
        s.start_agent("\n" + sinks)
        # The agent has learnt where the change log ends: later changes are sent.
        notified = os.path.join(s.world.env["SNMP_PERSISTENT_DIR"], "bootvar-notify.state")
        s.agent.wait_until(lambda: os.path.exists(notified), "its notification state", 10)
        s.ctl("set", "22", "system", "cli.bin")
        line = block("text", "notification-line").body.rstrip("\n")
        want = UPTIME.sub("Timeticks: T", line).replace("STRING: root", "STRING: " + user_name())
        def received():
            return [UPTIME.sub("Timeticks: T", l) for l in bvdaemons.read_text(log).splitlines()
                    if l.startswith("NOTIFICATION")]

        deadline = time.monotonic() + 15
        while len(received()) < 3 and time.monotonic() < deadline:
            time.sleep(0.1)
        got = received()
        # An inform answered late is sent again and logged twice: that is
        # the receiver's way, not the page's, so only the lines are held.
        self.assertTrue(len(got) >= 3 and set(got) == {want},
                        f"{block('text', 'notification-line').where()}: want each line\n{want}\n"
                        f"receiver's log:\n{bvdaemons.read_text(log)}\n"
                        f"its output:\n{bvdaemons.read_text(os.path.join(s.dir, 'snmptrapd.out'))}\n"
                        f"the agent's log:\n{s.agent.log_text()[-3000:]}")
        self.assertEqual(bvdaemons.read_text(os.path.join(s.dir, "snmptrapd.out")), "",
                         "the receiver's own output")


if __name__ == "__main__":
    unittest.main()
