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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402
import bvwire  # noqa: E402
import access_checks  # noqa: E402

BUILD = os.path.abspath(bvdaemons.BUILD)
SOURCE = os.path.abspath(bvdaemons.SOURCE)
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


def unused_ids(count, first=60000):
    """Numbers that are neither a uid nor a gid of this machine: stand-ins
    for the package's other accounts, used by number only (setpriv), so
    nothing is added to the machine's users."""
    import grp
    import pwd
    out, n = [], first
    while len(out) < count:
        try:
            pwd.getpwuid(n)
        except KeyError:
            try:
                grp.getgrgid(n)
            except KeyError:
                out.append(n)
        n += 1
    return out


# As root: the agent's user bootvar-agent (and its own group), a user in the
# group bootvar (nogroup stands in for it) and one outside it.
AGENT_ID, MEMBER_ID, OUTSIDER_ID = unused_ids(3) if SYSTEM_USER else (None, None, None)


def as_user(uid, groups=()):
    """A run_as of access_checks: the command as uid (its own gid too),
    with these supplementary groups and no capability."""
    def run_as(argv, env=None):
        return run(["setpriv", "--reuid", str(uid), "--regid", str(uid),
                    *(["--groups", ",".join(map(str, groups))] if groups else ["--clear-groups"]),
                    "--inh-caps", "-all", "--", *argv], env=env)
    return run_as


# The packaged service's socket, as the units name it.
PACKAGED_SOCKET = "/run/bootvar/bootvard.sock"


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
        env.pop("BOOTVAR_STATE_DIR", None)  # the socket is named, as an administrator would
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
        # The link to the IETF modules as shipped, then pointed at this
        # machine's erlang-snmp as postinst points it.
        link = os.path.join(cls.root, "usr/lib/bootvar/ietf-mibs")
        cls.shipped_ietf_link = os.readlink(link)
        r = run([os.path.join(cls.root, "usr/lib/bootvar/link-ietf-mibs"), link])
        if r.returncode != 0:
            raise RuntimeError("link-ietf-mibs failed: " + r.stderr)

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
                  "/usr/share/doc/bootvar/examples/prometheus/snmp.yml",
                  "/usr/share/doc/bootvar/examples/prometheus/generator.yml",
                  *("/lib/systemd/system/" + u for u in UNITS),
                  *CONFFILES]:
            self.assertTrue(os.path.isfile(self.r(p)), p)
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), sorted(CONFFILES))
        with open(os.path.join(self.control, "postinst")) as f:
            postinst = f.read()
        self.assertRegex(postinst, r"adduser --system [^\n]*bootvar")
        self.assertIn("make-access-conf /etc/bootvar/access.conf bootvar", postinst)
        # The IETF modules' link: shipped, pointed again at each configure and
        # on the trigger of Erlang's folder, which restarts nothing.
        self.assertRegex(postinst, r'if \[ "\$1" = configure \] \|\| \[ "\$1" = triggered \]; then\n'
                                   r'\t/usr/lib/bootvar/link-ietf-mibs \|\| true\nfi\n')
        with open(os.path.join(self.control, "triggers")) as f:
            self.assertIn("\ninterest-noawait /usr/lib/erlang/lib\n", f.read())
        link = self.r("/usr/lib/bootvar/ietf-mibs")
        self.assertRegex(self.shipped_ietf_link, r"^(\.\./erlang/lib/snmp-[0-9.]+/mibs|/usr/share/snmp/mibs/ietf)$")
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

    # The informational tags lintian may give, and why each is accepted.
    # Not among them: hardening-no-bindnow, hardening-no-fortify-functions,
    # hardening-no-pie, hardening-no-relro (Debian's hardening build flags).
    LINTIAN_INFO_ACCEPTED = (
        # GCC's version note; cpack strips with strip(1), which keeps it.
        "binary-has-unneeded-section .comment",
        # systemd units only: there is no sysvinit script for the daemons.
        "package-supports-alternative-init-but-no-init.d-script",
        # " lon" is a fragment among the binaries' strings, not a word of a message.
        "spelling-error-in-binary lon long",
    )

    def test_lintian_reports_no_error_or_warning(self):
        r = run(["lintian", "-I", "--tag-display-limit", "0", self.deb], timeout=600)
        faults = [l for l in r.stdout.splitlines() if l.startswith(("E:", "W:"))]
        self.assertEqual(faults, [], r.stdout + r.stderr)
        info = {re.sub(r"^I: bootvar: (.*?)(?: \[.*\])?$", r"\1", l)
                for l in r.stdout.splitlines() if l.startswith("I:")}
        self.assertEqual(info - set(self.LINTIAN_INFO_ACCEPTED), set(), r.stdout)
        self.assertIn(r.returncode, (0, 1), r.stderr)

    def test_recommends_nothing_that_replaces_the_machines_tools(self):
        """From this i386 package a plain name means the i386 build: a
        Recommends must be Multi-Arch-qualified (erlang-snmp:any), and snmp,
        which is not Multi-Arch, only suggested."""
        self.assertEqual(self.field("Recommends"), "erlang-snmp:any")
        self.assertEqual(self.field("Suggests"), "snmp")
        for name in ("Depends", "Pre-Depends"):
            for dep in filter(None, (d.strip() for d in self.field(name).split(","))):
                self.assertNotIn(dep.split()[0], ("snmp", "erlang-snmp", "snmpd"), name)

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

    def layout(self, tmp):
        """The folders of the units as systemd makes them, in tmp: the
        service's state (0700, StateDirectory=bootvar), its socket's folder
        (0750 for the group, RuntimeDirectory=bootvar) and the agent's state
        (0700 bootvar-agent, StateDirectory=bootvar-agent). Also what the
        units say of them. Returns (state, socket, agent state)."""
        with open(self.r("/lib/systemd/system/bootvard.service")) as f:
            unit = f.read()
        self.assertIn(f" --socket {PACKAGED_SOCKET} --allow-group bootvar\n", unit)
        for line in ("StateDirectoryMode=0700\n", "RuntimeDirectory=bootvar\n",
                     "RuntimeDirectoryMode=0750\n", "User=bootvar\n"):
            self.assertIn(line, unit)
        for name in ("bootvar-agent.service", "bootvar-agent-subagent.service"):
            with open(self.r("/lib/systemd/system/" + name)) as f:
                unit = f.read()
            for line in ("User=bootvar-agent\n", "SupplementaryGroups=bootvar\n",
                         "StateDirectory=bootvar-agent\n",
                         f"Environment=BOOTVAR_SOCKET={PACKAGED_SOCKET} BOOTVAR_SERVICE_USER=bootvar\n"):
                self.assertIn(line, unit, name)
        state, rundir, agent_state = (os.path.join(tmp, d) for d in ("state", "run", "agent-state"))
        for d, mode, owner in ((state, 0o700, SYSTEM_USER), (rundir, 0o750, SYSTEM_USER),
                               (agent_state, 0o700, AGENT_ID and (AGENT_ID, AGENT_ID))):
            os.makedirs(d)
            os.chmod(d, mode)
            if owner:
                os.chown(d, *owner)
        return state, os.path.join(rundir, "bootvard.sock"), agent_state

    def daemons_envs(self, env, state, sock, agent_state):
        """The service's and the agents' environments, as the units set them."""
        service_env = dict(env, BOOTVAR_STATE_DIR=state)
        agent_env = dict(env, BOOTVAR_STATE_DIR=agent_state, BOOTVAR_SOCKET=sock,
                         SNMP_PERSISTENT_DIR=os.path.join(agent_state, "snmp"))
        if SYSTEM_USER:
            agent_env["BOOTVAR_SERVICE_USER"] = str(SYSTEM_USER[0])
        return service_env, agent_env

    def start_service(self, world, service_env, state, sock):
        return world.start_service(env=service_env, state=state, timeout=15, socket_arg=True,
                                   sock=sock, args=["--allow-group", "nogroup" if SYSTEM_USER
                                                    else str(os.getgid())],
                                   wrapper=bvdaemons.sandbox(state, SYSTEM_USER, False,
                                                             writable=[os.path.dirname(sock)]))

    def agent_sandbox(self, agent_state, network=True):
        return bvdaemons.sandbox(agent_state, AGENT_ID and (AGENT_ID, AGENT_ID), network,
                                 groups=[SYSTEM_USER[1]] if SYSTEM_USER else ())

    def check_separation(self, agent, state, sock, env):
        """As root: the agent runs as its own user in the group, cannot open
        the store, and of the other users the one in the group is served by
        bootvarctl, the one outside is not."""
        if not SYSTEM_USER:
            return
        status = self.proc_status(agent.pid)
        self.assertEqual(status["Uid"].split()[0], str(AGENT_ID))
        self.assertEqual(status["Groups"].split(), [str(SYSTEM_USER[1])])
        as_agent = as_user(AGENT_ID, [SYSTEM_USER[1]])
        for path in (state, os.path.join(state, "bootvar.db"), os.path.join(state, "bootvar.db-wal")):
            self.assertEqual(access_checks.what_user_can_do(as_agent, path), [], path)
        # The socket's folder: entered and listed (0750 for the group), never written.
        self.assertEqual(access_checks.what_user_can_do(as_agent, os.path.dirname(sock)),
                         ["read", "list"])
        self.assertNotEqual(as_agent(["sh", "-c", ': >"$1"', "sh", sock + ".planted"]).returncode, 0)
        ctl = self.r("/usr/bin/bootvarctl")
        ctl_env = dict(env, BOOTVAR_SOCKET=sock, BOOTVAR_SERVICE_USER=str(SYSTEM_USER[0]))
        rows, err = access_checks.ctl_list(as_user(MEMBER_ID, [SYSTEM_USER[1]]), ctl, ctl_env)
        self.assertTrue(rows, err)
        rows, err = access_checks.ctl_list(as_user(OUTSIDER_ID), ctl, ctl_env)
        self.assertIsNone(rows)
        self.assertIn(sock, err)

    def test_unpacked_daemons_walk_and_set(self):
        tmp = tempfile.mkdtemp(prefix="run-", dir=self.tmp)
        env = clean_env(tmp)
        port = bvdaemons.free_port()
        # The write access as the package's postinst makes it.
        access = os.path.join(tmp, "access.conf")
        if SYSTEM_USER:
            # The daemons' users must reach the root and the files, as on a system.
            for d in (self.tmp, tmp):
                os.chmod(d, 0o711)
            # For the agent's group (bootvar-agent's, AGENT_ID standing in).
            r = run([self.r("/usr/lib/bootvar/make-access-conf"), access, str(AGENT_ID)], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual((os.stat(access).st_mode & 0o777, os.stat(access).st_gid),
                             (0o640, AGENT_ID))
        else:
            r = run([self.r("/usr/lib/bootvar/make-access-conf"), access], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.stat(access).st_mode & 0o777, 0o600)
        with open(access) as f:
            access_text = f.read()
        write_community = re.search(r"^com2sec admin 127\.0\.0\.1 (\S+)$", access_text, re.M).group(1)
        m = re.search(r"^createUser (\S+) SHA (\S+) AES (\S+)$", access_text, re.M)
        v3 = bvdaemons.v3_args(m.group(1), m.group(2), m.group(3))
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
        self.assertIn("\nmibs OVRIN-ENT-EXT-MIB\n", client)
        mibdirs = re.search(r"^mibdirs \+(\S+)$", client, re.M).group(1).split(":")
        # No folder named after a version: the link survives an upgrade of erlang-snmp.
        self.assertEqual(mibdirs, ["/usr/share/snmp/mibs", "/usr/lib/bootvar/ietf-mibs",
                                   "/usr/share/snmp/mibs/ietf"])
        client = client.replace("+/usr/share/snmp/mibs:", "+" + self.r("/usr/share/snmp/mibs") + ":")
        client = client.replace(":/usr/lib/bootvar/ietf-mibs:", ":" + self.r("/usr/lib/bootvar/ietf-mibs") + ":")
        with open(os.path.join(env["SNMPCONFPATH"], "snmp.conf"), "w") as f:
            f.write(client)

        state, sock, agent_state = self.layout(tmp)
        service_env, daemon_env = self.daemons_envs(env, state, sock, agent_state)
        world = self.world(tmp)
        peer = f"127.0.0.1:{port}"

        def answers():
            g = run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", "-On", peer,
                     bvdaemons.SYSUPTIME], env=env)
            return g.returncode == 0 and "Timeticks" in g.stdout

        try:
            service = self.start_service(world, service_env, state, sock)
            agent = world.start_agent(agent_conf + "," + access, env=daemon_env,
                                      wrapper=self.agent_sandbox(agent_state), ready=answers)

            # Both run as the units run them: without any capability and
            # with no_new_privs; the service also without a network.
            for proc in (service, agent):
                status = self.proc_status(proc.pid)
                self.assertEqual(status["NoNewPrivs"], "1")
                self.assertEqual(int(status["CapEff"], 16), 0)
                self.assertEqual(int(status["CapBnd"], 16) if os.geteuid() == 0 else 0, 0)
            if SYSTEM_USER:
                self.assertEqual(self.proc_status(service.pid)["Uid"].split()[0], str(SYSTEM_USER[0]))
            if os.geteuid() == 0:
                self.assertNotEqual(os.readlink(f"/proc/{service.pid}/ns/net"),
                                    os.readlink("/proc/self/ns/net"))
                for proc, writable in ((service, [state, os.path.dirname(sock)]),
                                       (agent, [agent_state])):
                    rw = [m for m in writable_mounts(proc.pid)
                          if not re.match(r"^/(proc|sys|dev)(/|$)", m)]
                    self.assertEqual(sorted(rw), sorted(map(os.path.realpath, writable)))

            rows = self.ctl_json(daemon_env, "list")
            self.assertTrue(rows)
            # By name, with no -M or -m: only the client lines say where the MIB is.
            w = run(["snmpwalk", "-v2c", "-c", "public", "-OQ", peer,
                     "OVRIN-ENT-EXT-MIB::oeExtConfigRegTable"], env=env)
            self.assertEqual(w.returncode, 0, w.stderr)
            # Alone, the lines give the MIB and nothing else: not one line on stderr
            # (no module of Net-SNMP's default list that Debian does not ship).
            self.assertEqual(w.stderr, "")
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
            # The change log's table fits the SNMPv3 user's name (bootvar-admin).
            h = run([self.r("/usr/bin/bootvarctl"), "history", "--limit", "3"],
                    env=dict(daemon_env, BOOTVAR_SERVICE_USER=str(SYSTEM_USER[0]))
                    if SYSTEM_USER else daemon_env)
            self.assertEqual(h.returncode, 0, h.stderr)
            self.assertIn(" bootvar-admin ", h.stdout)
            self.assertEqual(access_checks.history_misaligned(h.stdout), [], h.stdout)
            self.check_separation(agent, state, sock, env)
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
                     "RestrictAddressFamilies=AF_UNIX\n", "Type=notify\n"):
            self.assertIn(line, unit)
        self.assertRegex(unit, r"\nAfter=[^\n]*\bsnmpd\.service\b")
        exec_start = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).split()
        self.assertEqual(exec_start[:2], ["/usr/sbin/bootvar-agent", "-C"])
        self.assertIn("-X", exec_start)
        self.assertNotIn("access.conf", " ".join(exec_start))

        tmp = tempfile.mkdtemp(prefix="sub-", dir=self.tmp)
        env = clean_env(tmp)
        sock = os.path.join(tmp, "agentx", "master")
        if SYSTEM_USER:
            for d in (self.tmp, tmp):
                os.chmod(d, 0o711)
        with open(self.r("/etc/bootvar/bootvar-agent-subagent.conf")) as f:
            conf = f.read()
        self.assertIn("\nagentXSocket unix:/run/agentx/master\n", conf)
        # The lines for snmpd.conf it names, used as they are below.
        perms = re.search(r"^#   (agentXPerms 0660 0755 Debian-snmp bootvar-agent)$", conf, re.M).group(1)
        conf = conf.replace("module /usr/lib/bootvar/", "module " + self.r("/usr/lib/bootvar/"))
        conf = conf.replace("unix:/run/agentx/master", "unix:" + sock)
        agent_conf = os.path.join(tmp, "bootvar-agent-subagent.conf")
        with open(agent_conf, "w") as f:
            f.write(conf)
        os.chmod(agent_conf, 0o644)
        argv = [a.replace("/usr/sbin/", self.r("/usr/sbin/"))
                 .replace("/etc/bootvar/bootvar-agent-subagent.conf", agent_conf) for a in exec_start]

        # The master: the socket for the daemons' group only.
        port = bvdaemons.free_port()
        write = "w" + os.urandom(8).hex()
        # As root, for the agent's group (AGENT_ID standing in for bootvar-agent).
        perms = perms.replace("bootvar-agent", str(AGENT_ID)) if SYSTEM_USER else "agentXPerms 0600 0700"
        master_conf = (f"master agentx\nagentXSocket unix:{sock}\n{perms}\n{bvdaemons.AGENTX_TIMEOUT}\n"
                       "view bootvarView included .1.3.6.1.4.1.32473.9.195\n"
                       "rocommunity public 127.0.0.1 -V bootvarView\n"
                       f"rwcommunity {write} 127.0.0.1 -V bootvarView\n")
        state, service_sock, agent_state = self.layout(tmp)
        service_env, daemon_env = self.daemons_envs(env, state, service_sock, agent_state)
        trace = os.path.join(agent_state, "sockets.trace")
        world = self.world(tmp)
        peer = f"127.0.0.1:{port}"
        got = []

        def rows_through_the_master():
            w = run(["snmpwalk", "-v2c", "-c", "public", "-m", "", "-On", "-t", "1", "-r", "0", peer,
                     bvwire.CONF + ".3"], env=env)
            got[:] = [v for v in bvdaemons.parse_varbinds(w.stdout) if v[1] == "STRING"]
            return bool(got)

        try:
            world.start_snmpd(master_conf, [peer], name="snmpd", timeout=15,
                              env=bvdaemons.private_snmp_env(env, os.path.join(tmp, "m")),
                              ready=lambda: os.path.exists(sock))
            self.start_service(world, service_env, state, service_sock)
            # strace runs the agent as its child: the harness stops the
            # agent first (strace would let it run on) and strace with it.
            agent = world.start("bootvar-agent", argv, env=daemon_env, what="rows through the master",
                                wrapper=self.agent_sandbox(agent_state, network=False) +
                                ["strace", "-f", "-qq", "-e", "trace=socket", "-o", trace],
                                ready=rows_through_the_master, timeout=30, step=0.2)
            rows = self.ctl_json(daemon_env, "list")
            self.assertEqual({o for o, _, _ in got}, {f"{bvwire.CONF}.3.{r['index']}" for r in rows})
            index = next(r for r in rows if r["takesKickstart"])["index"]
            value = "bootflash:/via-the-subagent-unit.bin"
            r = run(["snmpset", "-v2c", "-c", write, "-m", "", "-On", peer, f"{bvwire.CONF}.4.{index}",
                     "s", value], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            # The read community does not write through the master.
            r = run(["snmpset", "-v2c", "-c", "public", "-m", "", "-On", peer, f"{bvwire.CONF}.4.{index}",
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

    def test_link_ietf_mibs_follows_erlang_snmp(self):
        """link-ietf-mibs on a stand-in of Erlang's folder: the newest version
        with the base modules (by version, not by letters), again after an
        upgrade that removes the old folder, the fallback without any; never
        over something that is not a link."""
        tmp = tempfile.mkdtemp(prefix="ietf-", dir=self.tmp)
        lib, link, fallback = (os.path.join(tmp, n) for n in ("lib", "ietf-mibs", "fallback"))
        helper = self.r("/usr/lib/bootvar/link-ietf-mibs")

        def erlang(*versions):
            shutil.rmtree(lib, ignore_errors=True)
            for v in versions:
                os.makedirs(os.path.join(lib, f"snmp-{v}", "mibs"))
                if not v.endswith("-empty"):
                    open(os.path.join(lib, f"snmp-{v}", "mibs", "SNMPv2-SMI.mib"), "w").close()

        # (versions installed, the one linked; None: the fallback)
        for versions, want in ((("5.13.3",), "5.13.3"),
                               (("5.9.1", "5.13.3"), "5.13.3"),
                               (("5.14",), "5.14"),  # the upgrade: 5.13.3 gone
                               (("5.13.3", "5.15-empty"), "5.13.3"),
                               ((), None)):
            with self.subTest(versions=versions):
                erlang(*versions)
                r = run([helper, link, lib, fallback])
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(os.readlink(link),
                                 os.path.join(lib, f"snmp-{want}", "mibs") if want else fallback)
        os.unlink(link)
        os.mkdir(link)
        r = run([helper, link, lib, fallback])
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{link} exists and is not a symbolic link", r.stderr)
        self.assertTrue(os.path.isdir(link) and not os.path.islink(link))

    def test_client_lines_via_include_file(self):
        """The documented edit: Debian's snmp.conf ("mibs :") followed by
        includeFile of the shipped lines resolves the MIB's names; without
        the include it does not."""
        tmp = tempfile.mkdtemp(prefix="inc-", dir=self.tmp)
        env = clean_env(tmp)
        with open(self.r("/etc/bootvar/snmp-client.conf")) as f:
            client = f.read().replace("+/usr/share/snmp/mibs:", "+" + self.r("/usr/share/snmp/mibs") + ":")
        client = client.replace(":/usr/lib/bootvar/ietf-mibs:", ":" + self.r("/usr/lib/bootvar/ietf-mibs") + ":")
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
                self.assertIn(f"ExecStart={p('sbin/bootvard')} --state-dir /var/lib/bootvar "
                          "--socket /run/bootvar/bootvard.sock --allow-group bootvar\n", f.read())
            with open(p("lib/systemd/system/bootvar-agent.service")) as f:
                self.assertIn(f"-c {p('etc/bootvar/bootvar-agent.conf')},{p('etc/bootvar/access.conf')}\n",
                              f.read())
            with open(p("etc/bootvar/snmp-client.conf")) as f:
                self.assertIn(f"mibdirs +{p('share/snmp/mibs')}:", f.read())
            env = clean_env(tmp)
            r = run([p("bin/bootvarctl"), "--version"], env=env)
            self.assertEqual((r.returncode, r.stdout.split()[0]), (0, "bootvarctl"), r.stderr)

            # The installed configuration unchanged but for its port.
            port = bvdaemons.free_port()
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
                         f"127.0.0.1:{port}", bvwire.CONF + ".3.22"], env=env)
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
