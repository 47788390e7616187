"""The daemon harness itself, with plain programs standing in for the
daemons: readiness, exits before it, stopping a stopped process, programs
from a folder of their own, wrappers (the sandbox, and those that run the
daemon as their child), that nothing it started outlives its world or
the interpreter, the System's command lines and managers, and the parse
of the tools' output."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bvdaemons  # noqa: E402


def gone(pid):
    """The process has exited (and was reaped, or is a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pid, timeout=5):
    """gone(pid) within timeout (an orphan is reaped by whoever adopts it)."""
    deadline = time.monotonic() + timeout
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return gone(pid)


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def read_pid(path, daemon, timeout=10):
    """The pid a test process wrote to path once it runs."""
    daemon.wait_until(lambda: bvdaemons.read_text(path).endswith("\n"), path, timeout, 0.02)
    return int(bvdaemons.read_text(path))


# A wrapper that runs the daemon as its child and reports how it ended, as
# strace or a shell without exec does: a signal to the wrapper alone would
# leave the daemon running.
# Its own SIGTERM it takes only once the daemon has ended (a shell runs a
# trap after the command it waits for).
FORKING_WRAPPER = ["sh", "-c", 'trap : TERM; "$@"; echo "daemon ended $?"', "sh"]


class DaemonTests(unittest.TestCase):
    def setUp(self):
        self.world = bvdaemons.World(prefix="bvdaemons-test-")
        self.addCleanup(self.world.close)

    def start(self, script, name="d"):
        return self.world._start(name, ["sh", "-c", script], None, None)

    def test_ready_when_the_check_holds(self):
        flag = os.path.join(self.world.dir, "flag")
        d = self.start(f"sleep 0.3; echo up; touch {flag}; exec sleep 30")
        self.assertIs(d.wait_until(lambda: os.path.exists(flag), "flag", 10), d)
        self.assertTrue(d.alive())
        self.assertIn("up", d.log_text())

    def test_an_exit_before_ready_names_the_status_and_the_log(self):
        d = self.start("echo refused >&2; exit 3")
        with self.assertRaises(bvdaemons.DaemonError) as e:
            d.wait_until(lambda: False, "socket", 10)
        self.assertIn("exited with 3", str(e.exception))
        self.assertIn("refused", str(e.exception))
        self.assertIn(d.log, str(e.exception))
        self.assertIs(e.exception.daemon, d)
        self.assertEqual(e.exception.daemon.returncode, 3)

    def test_not_ready_in_time(self):
        d = self.start("exec sleep 30")
        t = time.monotonic()
        with self.assertRaises(bvdaemons.DaemonError) as e:
            d.wait_until(lambda: False, "answer", 0.5)
        self.assertLess(time.monotonic() - t, 5)
        self.assertIn("no answer within 0.5 s", str(e.exception))

    def test_stop_ends_a_stopped_process(self):
        # As the service does, it handles SIGTERM: a stopped process runs
        # its handler only once it is continued.
        flag = os.path.join(self.world.dir, "trapped")
        d = self.start(f"trap 'exit 7' TERM; touch {flag}; while :; do sleep 0.1; done")
        d.wait_until(lambda: os.path.exists(flag), "trap", 10)
        os.kill(d.pid, signal.SIGSTOP)
        self.assertEqual(d.stop(timeout=5), 7)
        self.assertTrue(gone(d.pid))
        self.assertNotIn(d, bvdaemons._live)

    def test_stop_kills_what_ignores_the_signal(self):
        flag = os.path.join(self.world.dir, "trapped")
        d = self.start(f"trap '' TERM; touch {flag}; while :; do sleep 0.1; done")
        d.wait_until(lambda: os.path.exists(flag), "trap", 10)
        self.assertEqual(d.stop(timeout=0.5), -signal.SIGKILL)

    def test_close_ends_every_daemon_and_removes_the_directory(self):
        world = bvdaemons.World(prefix="bvdaemons-test-")
        a = world._start("a", ["sleep", "30"], None, None)
        b = world._start("b", ["sleep", "30"], None, None)
        world.close()
        self.assertTrue(gone(a.pid) and gone(b.pid))
        self.assertFalse(os.path.exists(world.dir))

    def test_nothing_outlives_the_interpreter(self):
        here = os.path.dirname(os.path.abspath(__file__))
        child = textwrap.dedent(f"""
            import sys
            sys.path.insert(0, {here!r})
            import bvdaemons
            d = bvdaemons.Daemon("s", ["sleep", "30"], None, {os.path.join(self.world.dir, "s.log")!r})
            print(d.pid, flush=True)
            raise SystemExit(1)
            """)
        r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        pid = int(r.stdout.split()[0])
        deadline = time.monotonic() + 5
        while not gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(gone(pid), f"sleep {pid} outlived the interpreter that started it")


class WrapperTests(unittest.TestCase):
    def setUp(self):
        self.world = bvdaemons.World(prefix="bvdaemons-test-")
        self.addCleanup(self.world.close)

    def daemon_behind(self, wrapper, trap="exit 7", where=None):
        """A shell standing in for a daemon, behind wrapper: it writes its
        pid (into where, else the world's folder), ends with trap on
        SIGTERM; its Daemon and pid."""
        pidfile = os.path.join(where or self.world.dir, "daemon.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        d = self.world.start("d", ["sh", "-c", f"trap '{trap}' TERM; echo $$ > {pidfile}; "
                                   "while :; do sleep 0.05; done"], wrapper=wrapper)
        return d, read_pid(pidfile, d)

    def test_stop_ends_the_daemon_a_wrapper_runs_as_its_child_first(self):
        d, daemon = self.daemon_behind(FORKING_WRAPPER)
        self.assertNotEqual(daemon, d.pid)
        self.assertEqual(d.argv[:len(FORKING_WRAPPER)], FORKING_WRAPPER)
        # The daemon had its signal and ended by its handler; the wrapper
        # saw it end, then ended itself.
        self.assertEqual(d.stop(timeout=5), 0)
        self.assertTrue(wait_gone(daemon), f"daemon {daemon} outlived its wrapper's stop")
        self.assertIn("daemon ended 7", d.log_text())

    def test_a_process_that_ends_while_its_state_is_read_counts_as_gone(self):
        # /proc/PID/stat opens, then the process is reaped: the read fails
        # with ESRCH. Seen at -j15 as a stop() that returned no status.
        class Vanished:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                return False

            def read(self):
                raise ProcessLookupError(3, "No such process")

        d, daemon = self.daemon_behind(FORKING_WRAPPER)
        with mock.patch("bvdaemons.open", create=True, return_value=Vanished()):
            self.assertTrue(bvdaemons._zombie(daemon))
            self.assertIsNone(bvdaemons._start_time(daemon))
        self.assertEqual(d.stop(timeout=5), 0)

    def test_kill_ends_everything_below_the_wrapper(self):
        d, daemon = self.daemon_behind(FORKING_WRAPPER, trap="")
        self.assertEqual(d.kill(), -signal.SIGKILL)
        self.assertTrue(wait_gone(daemon), f"daemon {daemon} outlived the kill of its wrapper")

    def test_a_wrapped_daemon_does_not_outlive_the_interpreter(self):
        here = os.path.dirname(os.path.abspath(__file__))
        pidfile = os.path.join(self.world.dir, "child.pid")
        child = textwrap.dedent(f"""
            import os, sys, time
            sys.path.insert(0, {here!r})
            import bvdaemons
            d = bvdaemons.Daemon("s", ["sh", "-c", "trap '' TERM; echo $$ > {pidfile}; exec sleep 30"],
                                 None, {os.path.join(self.world.dir, "s.log")!r},
                                 wrapper={FORKING_WRAPPER!r})
            while not os.path.exists({pidfile!r}):
                time.sleep(0.02)
            raise SystemExit(1)
            """)
        r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(pidfile) as f:
            daemon = int(f.read())
        self.assertTrue(wait_gone(daemon), f"{daemon} outlived the interpreter that started it")

    def test_sandbox_applies_and_its_daemon_is_stopped_by_pid(self):
        state = os.path.join(self.world.dir, "state")
        os.makedirs(state)
        nobody = (65534, 65534)
        if os.geteuid() == 0:
            os.chmod(self.world.dir, 0o711)
            os.chown(state, *nobody)
        extra = os.path.join(self.world.dir, "run")
        os.makedirs(extra)
        # (network, supplementary groups, further writable directories)
        for network, groups, writable in ((True, (), ()), (False, (), ()),
                                          (True, (65534, 0), (extra,))):
            with self.subTest(network=network, groups=groups):
                d, daemon = self.daemon_behind(
                    bvdaemons.sandbox(state, nobody, network, groups=groups, writable=writable),
                    where=state)
                # Each part of the sandbox execs the next: the pid is the daemon's.
                self.assertEqual(daemon, d.pid)
                status = proc_status(daemon)
                self.assertEqual(status["NoNewPrivs"], "1")
                if os.geteuid() == 0:
                    self.assertEqual(status["Uid"].split(), [str(nobody[0])] * 4)
                    self.assertEqual(status["Groups"].split(), [str(g) for g in sorted(groups)])
                    for caps in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
                        self.assertEqual(int(status[caps], 16), 0, caps)
                    own_net = os.readlink(f"/proc/{daemon}/ns/net") != os.readlink("/proc/self/ns/net")
                    self.assertEqual(own_net, not network)
                    with open(f"/proc/{daemon}/mountinfo") as f:
                        rw = [line.split()[4] for line in f if "rw" in line.split()[5].split(",")]
                    rw = [m for m in rw if not m.startswith(("/proc", "/sys", "/dev"))]
                    self.assertEqual(sorted(rw), sorted(os.path.realpath(p) for p in (state, *writable)))
                else:
                    self.assertEqual(status["Uid"].split()[0], str(os.getuid()))
                self.assertEqual(d.stop(timeout=5), 7)
                self.assertTrue(gone(daemon))

    def test_a_sandbox_as_root_needs_a_user(self):
        if os.geteuid() != 0:
            self.assertEqual(bvdaemons.sandbox("/x"), ["setpriv", "--no-new-privs", "--"])
        else:
            with self.assertRaises(ValueError):
                bvdaemons.sandbox("/x")


class ProgramTests(unittest.TestCase):
    """Programs from a folder of their own (an unpacked package's) and a
    service whose state directory the environment names."""

    # A stand-in service: its arguments and state directory in its log, and
    # its socket where the state directory is.
    SERVICE = """#!/bin/sh
echo "argv: $*"
state=${BOOTVAR_STATE_DIR}
[ "$1" = --state-dir ] && state=$2
echo "state: $state"
mkdir -p "$state" && touch "$state/bootvard.sock"
exec sleep 30
"""

    def setUp(self):
        self.world_dir = tempfile.mkdtemp(prefix="bvdaemons-test-")
        self.bin = os.path.join(self.world_dir, "sbin")
        os.makedirs(self.bin)
        path = os.path.join(self.bin, "bootvard")
        with open(path, "w") as f:
            f.write(self.SERVICE)
        os.chmod(path, 0o755)
        self.world = bvdaemons.World(directory=os.path.join(self.world_dir, "w"), bin=self.bin)
        self.addCleanup(shutil.rmtree, self.world_dir, True)
        self.addCleanup(self.world.close)

    def test_programs_come_from_bin(self):
        self.assertEqual(self.world.program("bootvar-agent"), os.path.join(self.bin, "bootvar-agent"))
        d = self.world.start_service()
        self.assertEqual(d.argv, [os.path.join(self.bin, "bootvard"), "--state-dir", self.world.state])
        self.assertIn(f"state: {self.world.state}\n", d.log_text())

    def test_state_from_the_environment_with_its_socket_there(self):
        state = os.path.join(self.world_dir, "elsewhere")
        env = dict(self.world.env, BOOTVAR_STATE_DIR=state)
        d = self.world.start_service(env=env, state=state, state_arg=False, timeout=5)
        self.assertEqual(d.argv, [os.path.join(self.bin, "bootvard")])
        self.assertIn(f"state: {state}\n", d.log_text())
        self.assertTrue(os.path.exists(os.path.join(state, "bootvard.sock")))

    def test_a_program_of_its_own(self):
        other = os.path.join(self.world_dir, "other-bootvard")
        shutil.copy(os.path.join(self.bin, "bootvard"), other)
        d = self.world.start_service(program=other)
        self.assertEqual(d.argv[0], other)


class EnvironmentTests(unittest.TestCase):
    def test_private_net_snmp_settings(self):
        with tempfile.TemporaryDirectory() as d:
            base = {"SNMP_PERSISTENT_FILE": "/var/lib/snmp/x.conf", "MIBS": "ALL",
                    "MIBDIRS": "/usr/share/snmp/mibs", "KEEP": "1"}
            e = bvdaemons.private_snmp_env(base, d, mibs=False)
            self.assertEqual(e["SNMPCONFPATH"], os.path.join(d, "snmp-conf"))
            self.assertEqual(e["SNMP_PERSISTENT_DIR"], os.path.join(d, "snmp"))
            self.assertEqual(e["MIBS"], "")
            self.assertEqual(e["MIBDIRS"], "/usr/share/snmp/mibs")  # left as it was
            self.assertNotIn("SNMP_PERSISTENT_FILE", e)
            self.assertEqual(e["KEEP"], "1")
            for sub in ("snmp-conf", "snmp", "snmp/cert_indexes"):
                mode = os.stat(os.path.join(d, sub)).st_mode & 0o777
                self.assertEqual(mode & 0o077, 0, sub)
            self.assertEqual(base["MIBS"], "ALL")  # the caller's dict untouched

    def test_world_state_and_socket(self):
        w = bvdaemons.World(prefix="bvdaemons-test-", base_env={"BOOTVAR_SOCKET": "/elsewhere"},
                            mibs=False)
        try:
            self.assertEqual(w.env["BOOTVAR_STATE_DIR"], w.state)
            self.assertNotIn("BOOTVAR_SOCKET", w.env)
            self.assertEqual(w.sock, os.path.join(w.state, "bootvard.sock"))
            self.assertNotEqual(w.tool_env["SNMPCONFPATH"], w.env["SNMPCONFPATH"])
        finally:
            w.close()


def stand_in(folder, name, script):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)
    return path


# A stand-in tool or program: its arguments one a line, then the Net-SNMP
# world it was given; it fails with 5 when told to (FAIL in its arguments).
ECHO_ARGS = """for a in "$@"; do echo "arg: $a"; done
echo "conf: $SNMPCONFPATH"
echo "persist: $SNMP_PERSISTENT_DIR"
for a in "$@"; do [ "$a" = FAIL ] && { echo refused >&2; exit 5; }; done
exit 0
"""


def args_of(text):
    return [line[5:] for line in text.splitlines() if line.startswith("arg: ")]


class SystemTests(unittest.TestCase):
    """The System's command lines, with stand-ins for the programs and the
    tools: what each manager is given, and that its daemons stop with it."""

    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="bvdaemons-test-bin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.tool = stand_in(self.bin, "snmptool", ECHO_ARGS)
        # The CLI's stand-in says its arguments on stderr, its answer on stdout.
        stand_in(self.bin, "bootvarctl", "exec 3>&1 1>&2\n" +
                 ECHO_ARGS.replace("exit 0", 'echo \'{"answer": 42}\' >&3'))
        stand_in(self.bin, "bootvard", ProgramTests.SERVICE.split("\n", 1)[1])
        stand_in(self.bin, "bootvar-agent", "exec sleep 30\n")
        self.sys = bvdaemons.System(bin=self.bin, modules=("/m/one.so", "/m/two.so"),
                                    agent_args=["-Le"], env={"EXTRA": "1"})
        self.addCleanup(self.sys.close)

    def test_managers_by_version_and_community(self):
        s = self.sys
        # (keywords, the options that say who asks)
        for kw, who in (({}, ["-v2c", "-c", "public"]),
                        ({"write": True}, ["-v2c", "-c", s.write_community]),
                        ({"version": "1", "community": "other"}, ["-v1", "-c", "other"]),
                        ({"version": "3"}, bvdaemons.v3_args(s.v3_user, s.v3_auth, s.v3_priv))):
            with self.subTest(kw=kw):
                r = s.snmp(self.tool, "1.3.6", **kw)
                self.assertEqual(args_of(r.stdout), who + ["-t", "5", "-r", "1", "-m", "", "-On",
                                                           f"127.0.0.1:{s.port}", "1.3.6"])
        # set: snmpset of the triples, with the write community unless told.
        stand_in(self.bin, "snmpset", ECHO_ARGS)
        s.tool_env["PATH"] = self.bin + os.pathsep + s.tool_env.get("PATH", "/usr/bin:/bin")
        for kw, who in (({}, ["-v2c", "-c", s.write_community]),
                        ({"community": "public"}, ["-v2c", "-c", "public"]),
                        ({"version": "3"}, bvdaemons.v3_args(s.v3_user, s.v3_auth, s.v3_priv))):
            with self.subTest(set=kw):
                r = s.set(("1.3.6.1", "s", "v w"), ("1.3.6.2", "i", "3"), **kw)
                self.assertEqual(args_of(r.stdout)[:len(who)], who)
                self.assertEqual(args_of(r.stdout)[-6:], ["1.3.6.1", "s", "v w", "1.3.6.2", "i", "3"])

    def test_managers_in_a_world_of_their_own(self):
        r = self.sys.snmp(self.tool, "x")
        self.assertIn(f"conf: {self.sys.tool_env['SNMPCONFPATH']}\n", r.stdout)
        self.assertIn(f"persist: {self.sys.tool_env['SNMP_PERSISTENT_DIR']}\n", r.stdout)
        self.assertNotEqual(self.sys.tool_env["SNMPCONFPATH"], self.sys.env["SNMPCONFPATH"])
        self.assertTrue(self.sys.tool_env["SNMP_PERSISTENT_DIR"].startswith(self.sys.dir + "/"))

    def test_a_suites_defaults_and_check(self):
        class NoRetries(bvdaemons.System):
            SNMP_TIMEOUT = 6
            SNMP_RETRIES = 0
        s = NoRetries(bin=self.bin, tcp=True)
        self.addCleanup(s.close)
        got = args_of(s.snmp(self.tool, "x", mib=True, numeric=False, tcp=True).stdout)
        self.assertEqual(got[3:], ["-t", "6", "-r", "0", "-M", s.mibs, "-m", "OVRIN-ENT-EXT-MIB",
                                   f"tcp:127.0.0.1:{s.tcp_port}", "x"])
        self.assertEqual(s.snmp(self.tool, "FAIL").returncode, 5)
        with self.assertRaises(RuntimeError) as e:
            s.snmp(self.tool, "FAIL", check=True)
        self.assertIn("refused", str(e.exception))

    def test_ctl_names_the_socket_and_parses_its_answer(self):
        s = self.sys
        self.assertEqual(s.ctl("list"), {"answer": 42})
        r = s.run_ctl("show", "22")
        self.assertEqual(args_of(r.stderr), ["--socket", s.sock, "show", "22"])
        self.assertEqual(r.stdout, '{"answer": 42}\n')
        self.assertEqual(args_of(s.run_ctl("list", stdin="rows").stderr), ["--socket", s.sock, "list"])
        with self.assertRaises(RuntimeError) as e:
            s.ctl("set", "FAIL")
        self.assertTrue(str(e.exception).startswith("bootvarctl set FAIL: 5 "), str(e.exception))
        self.assertTrue(str(e.exception).endswith("refused"), str(e.exception))

    def test_the_agents_command_line_and_its_stop(self):
        s = self.sys
        s.write_conf("module /m/three.so")
        self.assertTrue(bvdaemons.read_text(s.conf).endswith("module /m/three.so\n"))
        self.assertEqual(os.stat(s.conf).st_mode & 0o777, 0o600)
        service = s.start_service()
        agent = s.start_agent(wait=False)
        self.assertEqual(agent.argv, [os.path.join(self.bin, "bootvar-agent"), "-C", "-c", s.conf,
                                      "-m", "/m/one.so", "-m", "/m/two.so", "-Le",
                                      f"udp:127.0.0.1:{s.port}"])
        self.assertIn(f"state: {s.state}\n", service.log_text())
        self.assertEqual(s.env["EXTRA"], "1")
        self.assertEqual(s.stop_agent(), -signal.SIGTERM)
        self.assertIsNone(s.agent)
        self.assertIsNone(s.stop_agent())   # nothing runs: nothing to stop
        self.assertTrue(service.alive())
        # A subagent (-X) listens on no address; listen names them instead.
        s.agent_args = ["-X", "-x", "unix:/x"]
        self.assertEqual(s.start_agent(wait=False).argv[-3:], ["-X", "-x", "unix:/x"])
        s.stop_agent()
        self.assertEqual(s.start_agent(wait=False, listen=["udp:127.0.0.1:1"]).argv[-1],
                         "udp:127.0.0.1:1")
        pids = (service.pid, s.agent.pid)
        s.close()
        self.assertTrue(all(wait_gone(p) for p in pids))
        self.assertFalse(os.path.exists(s.dir))

    def test_an_agent_that_exits_before_it_answers(self):
        s = self.sys
        stand_in(self.bin, "bootvar-agent", "echo no module >&2; exit 1\n")
        s.start_agent(wait=False)
        with self.assertRaises(bvdaemons.DaemonError) as e:
            s.wait_agent(timeout=5)
        self.assertIn("no module", str(e.exception))


class StatusFieldTests(unittest.TestCase):
    def test_fields_by_their_whole_name(self):
        me = os.getpid()
        self.assertGreater(bvdaemons.status_field(me, "VmRSS"), 0)
        self.assertGreaterEqual(bvdaemons.status_field(me, "voluntary_ctxt_switches"), 0)
        self.assertEqual(bvdaemons.status_field(me, "Pid"), me)
        # A prefix of a field is not that field.
        self.assertIsNone(bvdaemons.status_field(me, "Vm"))
        self.assertIsNone(bvdaemons.status_field(me, "NoSuchField"))


class ParseTests(unittest.TestCase):
    def test_numeric_tool_output(self):
        text = textwrap.dedent("""\
            .1.3.6.1.4.1.9.1.3.22 = STRING: "sys.bin,1"
            .1.3.6.1.4.1.9.1.4.22 = ""
            1.3.6.1.4.1.9.1.1.22 = Gauge32: 7
            .1.3.6.1.4.1.9.1.5.22 = STRING: "say "hi""
            .1.3.6.1.4.1.9.2 = No Such Object available on this agent at this OID
            Timeout: No Response from 127.0.0.1
            """)
        self.assertEqual(bvdaemons.parse_varbinds(text), [
            ("1.3.6.1.4.1.9.1.3.22", "STRING", "sys.bin,1"),
            ("1.3.6.1.4.1.9.1.4.22", "STRING", ""),
            ("1.3.6.1.4.1.9.1.1.22", "Gauge32", "7"),
            ("1.3.6.1.4.1.9.1.5.22", "STRING", 'say "hi"'),
            ("1.3.6.1.4.1.9.2", None, bvdaemons.NO_SUCH_OBJECT)])

    def test_identifiers_sort_as_the_agent_orders_them(self):
        self.assertEqual(sorted(["1.3.10", ".1.3.9", "1.3.9.1"], key=bvdaemons.oid_key),
                         [".1.3.9", "1.3.9.1", "1.3.10"])


if __name__ == "__main__":
    unittest.main()
