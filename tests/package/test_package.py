"""The Debian package as a user gets it: cpack builds it into a temporary
folder, dpkg-deb -x unpacks it into a temporary root, and the daemons run
from that root (their RUNPATH finds the platform libraries there) on free
ports with a private state directory, started and stopped by the daemon
harness. Net-SNMP's tools get a private SNMPCONFPATH and SNMP_PERSISTENT_DIR;
nothing under /etc is read or written. Runs as root and as any other user."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import harness  # noqa: E402
import bvdaemons  # noqa: E402

BUILD = os.path.abspath(harness.BUILD)
SOURCE = os.path.abspath(harness.SOURCE)
PREFIX = "/usr"
CONFFILES = ["/etc/bootvar/bootvar-agent.conf", "/etc/bootvar/bootvar-agent-subagent.conf",
             "/etc/bootvar/bootvar.env",
             "/etc/bootvar/snmp-client.conf"]
UNITS = ["bootvard.service", "bootvar-agent.service", "bootvar-agent-subagent.service"]

def system_user():
    """uid and gid the daemons run as when the test is root: nobody and
    nogroup stand in for the package's bootvar user and group."""
    import grp
    import pwd
    return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid


SYSTEM_USER = system_user() if os.geteuid() == 0 else None


def writable_mounts(pid):
    """Mount points that process pid may write to (from its mountinfo)."""
    out = []
    with open(f"/proc/{pid}/mountinfo") as f:
        for line in f:
            fields = line.split()
            target, options = fields[4], fields[5].split(",")
            if "rw" in options:
                out.append(target.replace("\\040", " "))
    return out


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run(cmd, **kw)


def clean_env(tmp):
    """An environment without the build's library paths or the caller's
    SNMP configuration, with Net-SNMP's files kept in tmp."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LD_", "SNMP", "BOOTVAR_", "MIB"))}
    env["SNMPCONFPATH"] = os.path.join(tmp, "snmpconf")
    env["SNMP_PERSISTENT_DIR"] = os.path.join(tmp, "snmp-client")
    env["HOME"] = tmp
    os.makedirs(env["SNMPCONFPATH"], exist_ok=True)
    return env


class Package(unittest.TestCase):
    def ctl_json(self, daemon_env, *args):
        """The unpacked CLI's JSON answer, run as the caller. Root's CLI talks
        to a service of the system account as with the package, where that
        account is "bootvar", found by name."""
        import json
        env = dict(daemon_env)
        if SYSTEM_USER:
            env["BOOTVAR_SERVICE_USER"] = str(SYSTEM_USER[0])
        c = run([self.r("/usr/bin/bootvarctl"), "--json", *args], env=env)
        self.assertEqual(c.returncode, 0, c.stderr)
        return json.loads(c.stdout)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="bvpkg-")
        try:
            cls.make_package()
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def make_package(cls):
        out = os.path.join(cls.tmp, "out")
        r = run(["cpack", "-G", "DEB", "-B", out, "--config",
                 os.path.join(BUILD, "CPackConfig.cmake")], cwd=cls.tmp)
        if r.returncode != 0:
            raise RuntimeError("cpack failed:\n" + r.stdout + r.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        if len(debs) != 1:
            raise RuntimeError(f"expected one .deb, got {debs}")
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        r = run(["dpkg-deb", "-x", cls.deb, cls.root])
        if r.returncode != 0:
            raise RuntimeError("dpkg-deb -x failed: " + r.stderr)
        cls.control = os.path.join(cls.tmp, "control")
        run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name], check=True).stdout.strip()

    def r(self, path):
        """A path of the installed system, inside the unpacked root."""
        return os.path.join(self.root, path.lstrip("/"))

    def elf_files(self):
        found = []
        for d, _, files in os.walk(self.root):
            for f in files:
                p = os.path.join(d, f)
                if os.path.islink(p):
                    continue
                with open(p, "rb") as fh:
                    if fh.read(4) == b"\x7fELF":
                        found.append(p)
        return sorted(found)

    # -- what the package holds -------------------------------------------

    def test_layout_and_control(self):
        self.assertEqual(self.field("Architecture"), "i386")
        self.assertEqual(self.field("Package"), "bootvar")
        for p in ["/usr/sbin/bootvard", "/usr/sbin/bootvar-agent", "/usr/bin/bootvarctl",
                  "/usr/lib/bootvar/libbootvarsnmp.so", "/usr/lib/bootvar/libplatutil.so",
                  "/usr/lib/bootvar/libplattrace.so", "/usr/lib/bootvar/libplatresult.so",
                  "/usr/share/snmp/mibs/OVRIN-ENT-EXT-MIB.txt",
                  "/usr/share/man/man8/bootvard.8.gz", "/usr/share/man/man8/bootvar-agent.8.gz",
                  "/usr/share/man/man1/bootvarctl.1.gz",
                  *("/lib/systemd/system/" + u for u in UNITS),
                  *CONFFILES]:
            self.assertTrue(os.path.isfile(self.r(p)), p)
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), sorted(CONFFILES))
        with open(os.path.join(self.control, "postinst")) as f:
            postinst = f.read()
        self.assertRegex(postinst, r"adduser --system [^\n]*bootvar")
        self.assertIn("make-access-conf /etc/bootvar/access.conf bootvar", postinst)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        # No file of the build tree is named by an installed file.
        for p in self.elf_files() + [self.r(f) for f in CONFFILES]:
            with open(p, "rb") as fh:
                self.assertNotIn(BUILD.encode(), fh.read(), p)

    def test_packaged_service_has_no_test_seam(self):
        # The build tree's bin/bootvard reads a test-only delay; the program
        # that is packaged is built without it.
        with open(self.r("/usr/sbin/bootvard"), "rb") as fh:
            self.assertFalse(b"BOOTVAR_TEST_DELAY_MS" in fh.read(), "packaged bootvard has the test seam")

    def test_elf_files_are_i386_and_find_their_libraries(self):
        elves = self.elf_files()
        self.assertEqual(len(elves), 7, elves)
        for p in elves:
            head = run(["readelf", "-hW", p], check=True).stdout
            self.assertIn("ELF32", head, p)
            self.assertIn("Intel 80386", head, p)
            dyn = run(["readelf", "-dW", p], check=True).stdout
            for path in re.findall(r"R(?:UN)?PATH\)\s+Library r(?:un)?path: \[(.*)\]", dyn):
                for entry in path.split(":"):
                    self.assertTrue(entry.startswith("$ORIGIN"), f"{p}: search path {entry}")
            self.assertNotIn(".debug_info", run(["readelf", "-SW", p], check=True).stdout, p)

    def test_depends_cover_every_library_loaded(self):
        """Each library the programs and the module load from the system
        belongs to a package named in Depends (on this amd64 host the i386
        libstdc++ and libgcc come as lib32stdc++6 / lib32gcc-s1, which are
        libstdc++6 / libgcc-s1 on i386)."""
        depends = {d.strip().split()[0] for d in self.field("Depends").split(",")}
        for want in ("libsnmp40", "libsqlite3-0", "libc6", "adduser"):
            self.assertIn(want, depends)
        env = clean_env(self.tmp)
        for p in self.elf_files():
            out = run(["ldd", p], env=env, check=True).stdout
            self.assertNotIn("not found", out, f"{p}:\n{out}")
            where = dict(re.findall(r"^\s*(\S+) => (/\S+)", out, re.M))
            dyn = run(["readelf", "-dW", p], check=True).stdout
            for name in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dyn):
                lib = where.get(name)
                if name.startswith("ld-linux") or lib is None and name == "linux-gate.so.1":
                    continue
                self.assertIsNotNone(lib, f"{p}: {name} not resolved:\n{out}")
                if lib.startswith(self.root):
                    continue
                owner = run(["dpkg", "-S", lib])
                if owner.returncode != 0:
                    owner = run(["dpkg", "-S", os.path.realpath(lib)])
                self.assertEqual(owner.returncode, 0, f"{p}: {lib} belongs to no package")
                pkg = owner.stdout.split(":")[0].split(",")[0].strip()
                pkg = re.sub(r"^lib32", "lib", pkg)
                self.assertIn(pkg, depends, f"{p} needs {lib} of {pkg}, not in Depends")

    def test_lintian_reports_no_error_or_warning(self):
        # Its informational tags (Debian's hardening build flags, .comment
        # sections, no init.d scripts beside the units) are accepted.
        r = run(["lintian", "--no-tag-display-limit", self.deb], timeout=600)
        faults = [l for l in r.stdout.splitlines() if l.startswith(("E:", "W:"))]
        self.assertEqual(faults, [], r.stdout + r.stderr)
        self.assertIn(r.returncode, (0, 1), r.stderr)

    def test_systemd_analyze_verify_accepts_the_units(self):
        """The units as shipped, with their programs' paths pointed into the
        unpacked root (verify checks that ExecStart= is executable) and their
        Documentation= pages looked up in it. verify exits 0 on an unknown
        key or a bad value too, so any line it prints counts as a failure."""
        d = os.path.join(self.tmp, "units")
        os.makedirs(d, exist_ok=True)
        paths = []
        for u in UNITS:
            with open(self.r("/lib/systemd/system/" + u)) as f:
                text = f.read()
            for key in ("NoNewPrivileges=yes", "PrivateTmp=yes", "ProtectSystem=strict",
                        "CapabilityBoundingSet=\n", "StateDirectory=bootvar", "User=bootvar"):
                self.assertIn(key, text, u)
            text = text.replace("=/usr/sbin/", "=" + self.r("/usr/sbin/"))
            paths.append(os.path.join(d, u))
            with open(paths[-1], "w") as f:
                f.write(text)
        env = dict(os.environ, MANPATH=self.r("/usr/share/man"))
        r = run(["systemd-analyze", "verify"] + paths, env=env)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_man_pages_format_cleanly(self):
        for page in ("man8/bootvard.8.gz", "man8/bootvar-agent.8.gz", "man1/bootvarctl.1.gz"):
            path = self.r("/usr/share/man/" + page)
            r = run(["man", "--warnings", "-E", "UTF-8", "-l", path],
                    env=dict(os.environ, MANWIDTH="80", MAN_KEEP_STDERR="1"))
            self.assertEqual(r.returncode, 0, page)
            self.assertEqual(r.stderr.strip(), "", page)
            self.assertIn("NAME", r.stdout, page)

    # -- the unpacked daemons ---------------------------------------------

    @staticmethod
    def sandbox(state, network=True):
        """The units' hardening as the harness gives it, as root for nobody
        (standing in for User=bootvar); the service also without a network
        (PrivateNetwork=yes). The wrappers exec the daemon, so its pid is
        theirs."""
        return bvdaemons.sandbox(state, SYSTEM_USER, network)

    def world(self, tmp, bin=None):
        """The harness's world for this test's daemons, their programs from
        bin (by default the unpacked root's); its own folder keeps only
        their logs."""
        w = bvdaemons.World(directory=os.path.join(tmp, "daemons"), bin=bin or self.r("/usr/sbin"),
                            mibs=False)
        self.addCleanup(w.close)
        return w

    @staticmethod
    def proc_status(pid):
        deadline = time.time() + 5
        while True:
            with open(f"/proc/{pid}/status") as f:
                status = dict(l.rstrip("\n").split(":\t", 1) for l in f if ":\t" in l)
            # Until the wrappers have exec'd the daemon, the name is theirs.
            if status["Name"] not in ("setpriv", "unshare") or time.time() > deadline:
                return status
            time.sleep(0.05)

    def test_unpacked_daemons_walk_and_set(self):
        tmp = tempfile.mkdtemp(prefix="run-", dir=self.tmp)
        env = clean_env(tmp)
        state = os.path.join(tmp, "state")
        port = harness.free_port()
        # The write access as the package's postinst makes it.
        access = os.path.join(tmp, "access.conf")
        if SYSTEM_USER:
            # The daemons' user must reach the root and the files, as on a system.
            for d in (self.tmp, tmp):
                os.chmod(d, 0o711)
            r = run([self.r("/usr/lib/bootvar/make-access-conf"), access, "nogroup"], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual((os.stat(access).st_mode & 0o777, os.stat(access).st_gid),
                             (0o640, SYSTEM_USER[1]))
        else:
            r = run([self.r("/usr/lib/bootvar/make-access-conf"), access], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.stat(access).st_mode & 0o777, 0o600)
        with open(access) as f:
            access_text = f.read()
        write_community = re.search(r"^com2sec admin 127\.0\.0\.1 (\S+)$", access_text, re.M).group(1)
        m = re.search(r"^createUser (\S+) SHA (\S+) AES (\S+)$", access_text, re.M)
        v3 = harness.v3_args(m.group(1), m.group(2), m.group(3))
        # A second run never replaces the secrets.
        self.assertNotEqual(run([self.r("/usr/lib/bootvar/make-access-conf"), access]).returncode, 0)
        with open(access) as f:
            self.assertEqual(f.read(), access_text)

        # The shipped agent configuration, with the module's path pointed into
        # the root and the address moved to a free port.
        with open(self.r("/etc/bootvar/bootvar-agent.conf")) as f:
            conf = f.read()
        self.assertIn("module /usr/lib/bootvar/libbootvarsnmp.so\n", conf)
        self.assertIn("agentaddress udp:127.0.0.1:10161\n", conf)
        conf = conf.replace("module /usr/lib/bootvar/", "module " + self.r("/usr/lib/bootvar/"))
        conf = conf.replace("udp:127.0.0.1:10161", f"udp:127.0.0.1:{port}")
        agent_conf = os.path.join(tmp, "bootvar-agent.conf")
        with open(agent_conf, "w") as f:
            f.write(conf)

        # The client lines, as /etc/snmp/snmp.conf would include them.
        with open(self.r("/etc/bootvar/snmp-client.conf")) as f:
            client = f.read()
        self.assertIn("mibs +OVRIN-ENT-EXT-MIB\n", client)
        mibdirs = re.search(r"^mibdirs \+(\S+)$", client, re.M).group(1).split(":")
        self.assertEqual(mibdirs[0], "/usr/share/snmp/mibs")
        client = client.replace("+/usr/share/snmp/mibs:", "+" + self.r("/usr/share/snmp/mibs") + ":")
        with open(os.path.join(env["SNMPCONFPATH"], "snmp.conf"), "w") as f:
            f.write(client)

        daemon_env = dict(env, BOOTVAR_STATE_DIR=state,
                          SNMP_PERSISTENT_DIR=os.path.join(state, "snmp"))
        os.makedirs(state, mode=0o700)
        if SYSTEM_USER:
            os.chown(state, *SYSTEM_USER)  # as StateDirectory= makes it
        world = self.world(tmp)
        peer = f"127.0.0.1:{port}"

        def answers():
            g = run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", "-On", peer,
                     harness.SYSUPTIME], env=env)
            return g.returncode == 0 and "Timeticks" in g.stdout

        try:
            service = world.start_service(env=daemon_env, state=state, timeout=15,
                                          wrapper=self.sandbox(state, network=False))
            agent = world.start_agent(agent_conf + "," + access, env=daemon_env,
                                      wrapper=self.sandbox(state), ready=answers)

            # Both run as the units run them: without any capability and
            # with no_new_privs; the service also without a network.
            for proc in (service, agent):
                status = self.proc_status(proc.pid)
                self.assertEqual(status["NoNewPrivs"], "1")
                self.assertEqual(int(status["CapEff"], 16), 0)
                if SYSTEM_USER:
                    self.assertEqual(status["Uid"].split()[0], str(SYSTEM_USER[0]))
                self.assertEqual(int(status["CapBnd"], 16) if os.geteuid() == 0 else 0, 0)
            if os.geteuid() == 0:
                self.assertNotEqual(os.readlink(f"/proc/{service.pid}/ns/net"),
                                    os.readlink("/proc/self/ns/net"))
                for proc in (service, agent):
                    rw = [m for m in writable_mounts(proc.pid)
                          if not re.match(r"^/(proc|sys|dev)(/|$)", m)]
                    self.assertEqual(rw, [os.path.realpath(state)])

            rows = self.ctl_json(daemon_env, "list")
            self.assertTrue(rows)
            # By name, with no -M or -m: only the client lines say where the MIB is.
            w = run(["snmpwalk", "-v2c", "-c", "public", "-OQ", peer,
                     "OVRIN-ENT-EXT-MIB::oeExtConfigRegTable"], env=env)
            self.assertEqual(w.returncode, 0, w.stderr)
            # Alone, the lines add to Net-SNMP's default MIB list, whose other
            # modules Debian does not ship; nothing may be missing for this MIB.
            for line in w.stderr.splitlines():
                self.assertNotRegex(line, r"OVRIN|SNMPv2-(SMI|TC|CONF)|Unknown Object", w.stderr)
            got = dict(l.split(" = ", 1) for l in w.stdout.splitlines())
            for row in rows:
                value = got[f"OVRIN-ENT-EXT-MIB::oeExtSysBootImageList.{row['index']}"]
                self.assertEqual(value.strip('"'), row["system"])

            target = next(r for r in rows if r["takesKickstart"])["index"]
            value = "bootflash:/from-the-package.bin"
            s = run(["snmpset", "-v2c", "-c", write_community, peer,
                     f"OVRIN-ENT-EXT-MIB::oeExtKickstartImageList.{target}", "s", value], env=env)
            self.assertEqual(s.returncode, 0, s.stderr)
            self.assertEqual(self.ctl_json(daemon_env, "show", str(target))["kickstart"], value)
            # The read community does not write.
            s = run(["snmpset", "-v2c", "-c", "public", peer,
                     f"OVRIN-ENT-EXT-MIB::oeExtKickstartImageList.{target}", "s", "x"], env=env)
            self.assertNotEqual(s.returncode, 0)
            self.assertEqual(self.ctl_json(daemon_env, "show", str(target))["kickstart"], value)
            # SNMPv3 with the user and passphrases make-access-conf wrote.
            value3 = "bootflash:/v3.bin"
            s = run(["snmpset", *v3, peer,
                     f"OVRIN-ENT-EXT-MIB::oeExtSysBootImageList.{target}", "s", value3], env=env)
            self.assertEqual(s.returncode, 0, s.stderr)
            g = run(["snmpget", *v3, "-Ovq", peer,
                     f"OVRIN-ENT-EXT-MIB::oeExtSysBootImageList.{target}"], env=env)
            self.assertEqual(g.stdout.strip().strip('"'), value3)
        finally:
            world.stop()

    def test_subagent_unit_walk_and_set_through_a_master(self):
        """bootvar-agent-subagent.service: its ExecStart as shipped (paths
        pointed into the root) with the shipped configuration (its socket
        moved) against a stock snmpd master with the agentXPerms line that
        configuration gives, the agent sandboxed as the unit runs it, in a network
        namespace of its own as root (PrivateNetwork=yes) and making no
        socket but AF_UNIX ones (RestrictAddressFamilies=AF_UNIX)."""
        with open(self.r("/lib/systemd/system/bootvar-agent-subagent.service")) as f:
            unit = f.read()
        for line in ("Conflicts=bootvar-agent.service\n", "PrivateNetwork=yes\n",
                     "RestrictAddressFamilies=AF_UNIX\n"):
            self.assertIn(line, unit)
        self.assertRegex(unit, r"\nAfter=[^\n]*\bsnmpd\.service\b")
        exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).split()
        self.assertEqual(exec_start[:2], ["/usr/sbin/bootvar-agent", "-C"])
        self.assertIn("-X", exec_start)
        self.assertNotIn("access.conf", " ".join(exec_start))

        tmp = tempfile.mkdtemp(prefix="sub-", dir=self.tmp)
        env = clean_env(tmp)
        state = os.path.join(tmp, "state")
        sock = os.path.join(tmp, "agentx", "master")
        if SYSTEM_USER:
            for d in (self.tmp, tmp):
                os.chmod(d, 0o711)
        with open(self.r("/etc/bootvar/bootvar-agent-subagent.conf")) as f:
            conf = f.read()
        self.assertIn("\nagentXSocket unix:/var/agentx/master\n", conf)
        # The lines for snmpd.conf it names, used as they are below.
        perms = re.search(r"^#   (agentXPerms 0660 0755 Debian-snmp bootvar)$", conf, re.M).group(1)
        conf = conf.replace("module /usr/lib/bootvar/", "module " + self.r("/usr/lib/bootvar/"))
        conf = conf.replace("unix:/var/agentx/master", "unix:" + sock)
        agent_conf = os.path.join(tmp, "bootvar-agent-subagent.conf")
        with open(agent_conf, "w") as f:
            f.write(conf)
        os.chmod(agent_conf, 0o644)
        argv = [a.replace("/usr/sbin/", self.r("/usr/sbin/"))
                 .replace("/etc/bootvar/bootvar-agent-subagent.conf", agent_conf) for a in exec_start]

        # The master: the socket for the daemons' group only.
        port = harness.free_port()
        write = "w" + os.urandom(8).hex()
        # As root, for the daemons' group (nogroup standing in for bootvar).
        perms = perms.replace("bootvar", "nogroup") if SYSTEM_USER else "agentXPerms 0600 0700"
        master_conf = (f"master agentx\nagentXSocket unix:{sock}\n{perms}\n{harness.AGENTX_TIMEOUT}\n"
                       "view bootvarView included .1.3.6.1.4.1.32473.9.195\n"
                       "rocommunity public 127.0.0.1 -V bootvarView\n"
                       f"rwcommunity {write} 127.0.0.1 -V bootvarView\n")
        daemon_env = dict(env, BOOTVAR_STATE_DIR=state, SNMP_PERSISTENT_DIR=os.path.join(state, "snmp"))
        os.makedirs(state, mode=0o700)
        if SYSTEM_USER:
            os.chown(state, *SYSTEM_USER)
        trace = os.path.join(state, "sockets.trace")
        world = self.world(tmp)
        peer = f"127.0.0.1:{port}"
        got = []

        def rows_through_the_master():
            w = run(["snmpwalk", "-v2c", "-c", "public", "-m", "", "-On", "-t", "1", "-r", "0", peer,
                     harness.CONF + ".3"], env=env)
            got[:] = [v for v in harness.parse_varbinds(w.stdout) if v[1] == "STRING"]
            return bool(got)

        try:
            world.start_snmpd(master_conf, [peer], name="snmpd", timeout=15,
                              env=bvdaemons.private_snmp_env(env, os.path.join(tmp, "m")),
                              ready=lambda: os.path.exists(sock))
            world.start_service(env=daemon_env, state=state, timeout=15,
                                wrapper=self.sandbox(state, network=False))
            # strace runs the agent as its child: the harness stops the
            # agent first (strace would let it run on) and strace with it.
            agent = world.start("bootvar-agent", argv, env=daemon_env, what="rows through the master",
                                wrapper=self.sandbox(state, network=False) +
                                ["strace", "-f", "-qq", "-e", "trace=socket", "-o", trace],
                                ready=rows_through_the_master, timeout=30, step=0.2)
            rows = self.ctl_json(daemon_env, "list")
            self.assertEqual({o for o, _, _ in got}, {f"{harness.CONF}.3.{r['index']}" for r in rows})
            index = next(r for r in rows if r["takesKickstart"])["index"]
            value = "bootflash:/via-the-subagent-unit.bin"
            r = run(["snmpset", "-v2c", "-c", write, "-m", "", "-On", peer, f"{harness.CONF}.4.{index}",
                     "s", value], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            # The read community does not write through the master.
            r = run(["snmpset", "-v2c", "-c", "public", "-m", "", "-On", peer, f"{harness.CONF}.4.{index}",
                     "s", "x"], env=env)
            self.assertNotEqual(r.returncode, 0)
            entry = self.ctl_json(daemon_env, "history", "--limit", "1")[0]
            self.assertEqual((entry["new"], entry["user"]), (value, "agentx"))
            # The subagent answers nothing itself: the shipped agentaddress
            # (udp:127.0.0.1:10161) goes unused in this role.
            if os.geteuid() == 0:
                self.assertNotEqual(os.readlink(f"/proc/{agent.pid}/ns/net"),
                                    os.readlink("/proc/self/ns/net"))
            # strace exits with its child's status: 0 when the agent ended on
            # SIGTERM, a kill's when it had to be killed.
            self.assertEqual(agent.stop(timeout=15), 0,
                             "the subagent did not stop on SIGTERM:\n" + agent.log_text())
        finally:
            world.stop()
        with open(trace) as f:
            calls = [l for l in f.read().splitlines() if "socket(" in l]
        self.assertTrue(calls)
        self.assertEqual([l for l in calls if "socket(AF_UNIX" not in l], [], "\n".join(calls))

    def test_client_lines_via_include_file(self):
        """The documented edit: Debian's snmp.conf ("mibs :") followed by
        includeFile of the shipped lines resolves the MIB's names; without
        the include it does not."""
        tmp = tempfile.mkdtemp(prefix="inc-", dir=self.tmp)
        env = clean_env(tmp)
        with open(self.r("/etc/bootvar/snmp-client.conf")) as f:
            client = f.read().replace("+/usr/share/snmp/mibs:", "+" + self.r("/usr/share/snmp/mibs") + ":")
        snippet = os.path.join(tmp, "snmp-client.conf")
        with open(snippet, "w") as f:
            f.write(client)
        conf = os.path.join(env["SNMPCONFPATH"], "snmp.conf")
        name = "OVRIN-ENT-EXT-MIB::oeExtProcMemorySize"
        for include, want in ((False, None), (True, ".1.3.6.1.4.1.32473.9.195.1.1.1.5")):
            with open(conf, "w") as f:
                f.write("mibs :\n" + (f"includeFile {snippet}\n" if include else ""))
            r = run(["snmptranslate", "-On", name], env=env)
            if want:
                self.assertEqual((r.returncode, r.stdout.strip(), r.stderr), (0, want, ""))
            else:
                self.assertNotEqual(r.returncode, 0)


if __name__ == "__main__":
    unittest.main()


class CmakeInstall(unittest.TestCase):
    """cmake --install with a prefix other than /usr: every path the
    installed files name is under that prefix, and the installed agent
    configuration finds the installed module as it is."""

    def test_install_under_a_prefix_runs_as_installed(self):
        tmp = tempfile.mkdtemp(prefix="bvinst-")
        try:
            prefix = os.path.join(tmp, "opt", "bootvar")
            r = run(["cmake", "--install", BUILD, "--prefix", prefix])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            p = lambda *parts: os.path.join(prefix, *parts)  # noqa: E731
            for f in ("sbin/bootvard", "sbin/bootvar-agent", "bin/bootvarctl",
                      "lib/bootvar/libbootvarsnmp.so", "lib/bootvar/libplatutil.so",
                      "share/snmp/mibs/OVRIN-ENT-EXT-MIB.txt", "share/man/man1/bootvarctl.1.gz",
                      "lib/systemd/system/bootvard.service", "etc/bootvar/bootvar-agent.conf"):
                self.assertTrue(os.path.isfile(p(f)), f)
            with open(p("lib/systemd/system/bootvard.service")) as f:
                self.assertIn(f"ExecStart={p('sbin/bootvard')} --state-dir /var/lib/bootvar\n", f.read())
            with open(p("lib/systemd/system/bootvar-agent.service")) as f:
                self.assertIn(f"-c {p('etc/bootvar/bootvar-agent.conf')},{p('etc/bootvar/access.conf')}\n",
                              f.read())
            with open(p("etc/bootvar/snmp-client.conf")) as f:
                self.assertIn(f"mibdirs +{p('share/snmp/mibs')}:", f.read())
            env = clean_env(tmp)
            r = run([p("bin/bootvarctl"), "--version"], env=env)
            self.assertEqual((r.returncode, r.stdout.split()[0]), (0, "bootvarctl"), r.stderr)

            # The installed configuration unchanged but for its port.
            port = harness.free_port()
            with open(p("etc/bootvar/bootvar-agent.conf")) as f:
                conf = f.read()
            self.assertIn(f"module {p('lib/bootvar/libbootvarsnmp.so')}\n", conf)
            agent_conf = os.path.join(tmp, "agent.conf")
            with open(agent_conf, "w") as f:
                f.write(conf.replace("udp:127.0.0.1:10161", f"udp:127.0.0.1:{port}"))
            state = os.path.join(tmp, "state")
            denv = dict(env, BOOTVAR_STATE_DIR=state, SNMP_PERSISTENT_DIR=os.path.join(state, "snmp"))
            world = bvdaemons.World(directory=os.path.join(tmp, "daemons"), bin=p("sbin"), mibs=False)
            log = os.path.join(tmp, "daemons.log")

            def answers():
                g = run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", "-On", "-m", "",
                         f"127.0.0.1:{port}", harness.CONF + ".3.22"], env=env)
                return g.returncode == 0 and "STRING" in g.stdout

            try:
                # The state directory from the environment, as the installed
                # program reads it.
                world.start_service(env=denv, state=state, state_arg=False, log=log, timeout=15)
                world.start_agent(agent_conf, env=denv, log=log, ready=answers)
            finally:
                world.close()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
