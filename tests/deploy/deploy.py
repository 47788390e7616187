"""The package on a real Debian 12 under systemd, as an administrator meets it.

cpack builds the package; mmdebstrap makes a bookworm root with systemd,
Debian's stock snmpd, snmp and erlang-snmp (amd64, with i386 enabled and the
package's i386 dependencies downloaded into apt's cache, so that the
container, which has no network, resolves them from the mirror's lists);
systemd-nspawn boots it; the steps below run in it through nsenter on the
container's systemd. The deployment blocks of docs/install.md (marked
"<!-- deploy: NAME -->") are the commands run: the instructions and this test
cannot drift apart.

The root is cached as a tarball keyed by a hash of everything that makes it,
so a second run does not build it again. Needs root, mmdebstrap,
systemd-nspawn and, for a first run, Debian's mirror; without them it says
why and exits 77 (skipped). Everything it starts it stops, by pid, even on
failure.
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import access_checks  # noqa: E402

SKIP = 77
SOURCE = os.environ.get("BOOTVAR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("BOOTVAR_BUILD_DIR", os.path.join(SOURCE, "build"))
INSTALL_DOC = os.path.join(SOURCE, "docs", "install.md")
MIRROR = os.environ.get("BOOTVAR_DEPLOY_MIRROR", "http://deb.debian.org/debian")
SUITE = "bookworm"
CACHE = os.environ.get("BOOTVAR_DEPLOY_CACHE", "/var/cache/bootvar-deploy")
# What the administrator's machine has before the package: systemd, the
# stock SNMP daemon and tools, erlang-snmp, apt; sudo because the instructions
# commands use it.
PACKAGES = ["systemd", "systemd-sysv", "dbus", "apt", "sudo", "procps",
            "snmpd", "snmp", "erlang-snmp", "snmptrapd"]
SUBTREE = ".1.3.6.1.4.1.32473.9.195"
KICKSTART_22 = SUBTREE + ".1.2.1.4.22"
UNITS = ("bootvard", "bootvar-agent", "bootvar-agent-subagent")
# systemd-analyze security's exposure, at most.
EXPOSURE_GOAL = {"bootvard": 1.0, "bootvar-agent": 1.5, "bootvar-agent-subagent": 1.0}
BOOT_TIMEOUT = 120
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def log(*a):
    print(*a, flush=True)


def run(cmd, timeout=600, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(cmd, timeout=timeout, **kw)


def check(cond, what, detail=""):
    if not cond:
        raise Failure(what + ("\n" + detail if detail else ""))


# -- the deployment blocks of docs/install.md -----------------------------------------

BLOCK = re.compile(r"^<!-- deploy: ([a-z0-9-]+) -->\n```sh\n(.*?)^```$", re.M | re.S)


def readme_blocks():
    with open(INSTALL_DOC) as f:
        text = f.read()
    blocks = {}
    for name, body in BLOCK.findall(text):
        check(name not in blocks, f"{INSTALL_DOC}: deployment block '{name}' is marked twice")
        blocks[name] = body
    markers = re.findall(r"^<!-- deploy: ([^ ]*) -->", text, re.M)
    check(len(markers) == len(blocks),
          f"{INSTALL_DOC}: a '<!-- deploy: NAME -->' marker is not followed by a ```sh block",
          f"markers {markers}, blocks {sorted(blocks)}")
    return blocks


# -- the packages -------------------------------------------------------------

def build_packages(tmp):
    """The package as cpack makes it, and the same with a bumped version for
    the upgrade (its files unchanged: what an upgrade does to the running
    system is what is tested)."""
    out = os.path.join(tmp, "out")
    r = run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")], cwd=tmp)
    check(r.returncode == 0, "cpack failed", r.stdout + r.stderr)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check(len(debs) == 1, f"expected one .deb in {out}, got {debs}")
    deb = os.path.join(out, debs[0])
    field = lambda name: run(["dpkg-deb", "-f", deb, name]).stdout.strip()  # noqa: E731
    version = field("Version")
    tree = os.path.join(tmp, "bumped")
    run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    bumped = version + "+deploy1"
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", "Version: " + bumped, text, flags=re.M))
    deb2 = os.path.join(out, f"bootvar_{bumped}_i386.deb")
    r = run(["dpkg-deb", "--root-owner-group", "-b", tree, deb2])
    check(r.returncode == 0, "dpkg-deb -b of the bumped package failed", r.stdout + r.stderr)
    return deb, deb2, {"Depends": field("Depends"), "Recommends": field("Recommends")}


# -- the root -----------------------------------------------------------------

def safe_cache_dir():
    """The cache folder, root's own: a tarball from it is booted as a system."""
    os.makedirs(CACHE, mode=0o700, exist_ok=True)
    st = os.lstat(CACHE)
    check(stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022,
          f"{CACHE}: refusing the root cache: it must be a folder of root's, not writable by others "
          f"(mode {stat.S_IMODE(st.st_mode):o}, owner {st.st_uid})")
    return CACHE


def root_tarball(deb, fields):
    """The cached root for these packages and this package's dependencies,
    made with mmdebstrap when missing."""
    hooks = [
        # The package's dependencies in apt's cache (the container has no
        # network), the lists kept for apt to resolve them.
        f'copy-in {deb} /root',
        f'chroot "$1" apt-get install --download-only -y -q -o APT::Install-Recommends=true '
        f'/root/{os.path.basename(deb)}',
        f'rm -f "$1/root/{os.path.basename(deb)}"',
        # The host name resolves, as on an installed system (sudo asks).
        'echo "127.0.1.1 $(cat "$1/etc/hostname")" >> "$1/etc/hosts"',
    ]
    recipe = {"suite": SUITE, "mirror": MIRROR, "packages": PACKAGES, "archs": ["amd64", "i386"],
              "hooks": [h.replace(deb, "DEB").replace(os.path.basename(deb), "DEB") for h in hooks],
              "fields": fields, "version": 1}
    key = hashlib.sha256(json.dumps(recipe, sort_keys=True).encode()).hexdigest()[:16]
    tar = os.path.join(safe_cache_dir(), f"{SUITE}-{key}.tar")
    try:
        st = os.lstat(tar)
    except FileNotFoundError:
        st = None
    if st is not None:
        check(stat.S_ISREG(st.st_mode) and st.st_uid == 0 and not st.st_mode & 0o022,
              f"{tar}: refusing the cached root: not a regular file of root's, or writable by others")
        log(f"deploy: root from the cache {tar}")
        return tar
    try:
        urllib.request.urlopen(f"{MIRROR}/dists/{SUITE}/Release", timeout=15).close()
    except OSError as e:
        raise Skip(f"no root in {CACHE} and Debian's mirror {MIRROR} is not reachable ({e})")
    log(f"deploy: making the root {tar} with mmdebstrap")
    started = time.time()
    part = f"{tar}.{os.getpid()}.part"  # two runs at once each make their own
    cmd = ["mmdebstrap", "--mode=root", "--variant=apt", "--architectures=amd64,i386",
           "--include=" + ",".join(PACKAGES),
           "--skip=cleanup/apt/lists", "--skip=cleanup/apt/cache",
           *("--customize-hook=" + h for h in hooks), "--format=tar", SUITE, part, MIRROR]
    r = run(cmd, timeout=1200)
    if r.returncode != 0:
        try:
            os.unlink(part)
        except FileNotFoundError:
            pass
        raise Failure("mmdebstrap failed", r.stdout[-3000:] + r.stderr[-3000:])
    os.rename(part, tar)
    log(f"deploy: root made in {time.time() - started:.0f} s")
    # A root of another package list or setup is not used again: about
    # 500 MB each, so the cache keeps only the one in use.
    for old in os.listdir(CACHE):
        path = os.path.join(CACHE, old)
        if re.fullmatch(re.escape(SUITE) + r"-[0-9a-f]{16}\.tar", old) and path != tar:
            log(f"deploy: removing the root of an earlier setup {path}")
            os.unlink(path)
    return tar


# -- the container --------------------------------------------------------------

def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(p) for p in f.read().split()]
    return out


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


class Container:
    """One booted root under systemd-nspawn. This machine's PID 1 is not
    systemd: no machine registration or scope of its own (--register=no,
    --keep-unit); entered with nsenter on the container's systemd."""

    def __init__(self, root, name, logdir):
        self.root, self.name, self.logdir = root, name, logdir
        self.nspawn = None
        self.init = None
        self.boots = 0

    def boot(self):
        self.boots += 1
        logpath = os.path.join(self.logdir, f"boot{self.boots}.log")
        logf = open(logpath, "w")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "-b", "--register=no", "--keep-unit", "--private-network",
             "-D", self.root, f"--machine={self.name}"],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT, start_new_session=True)
        logf.close()
        deadline = time.time() + BOOT_TIMEOUT
        while time.time() < deadline:
            if self.nspawn.poll() is not None:
                with open(logpath) as f:
                    tail = f.read()[-3000:]
                what = f"systemd-nspawn ended (exit {self.nspawn.returncode}) before {self.root} had booted"
                # A machine that cannot boot a container at all is a skip;
                # a root that booted once and not again is a failure.
                raise (Skip if self.boots == 1 else Failure)(what + ":\n" + tail)
            if self.init is None:
                try:
                    self.init = next((p for p in children(self.nspawn.pid) if comm(p) == "systemd"), None)
                except OSError:
                    pass
            if self.init is not None:
                r = self.sh("systemctl is-system-running", check=False, timeout=30)
                if r.stdout.strip() in ("running", "degraded"):
                    failed = self.sh("systemctl --failed --no-legend --plain", check=False).stdout
                    log(f"deploy: booted ({r.stdout.strip()}; init pid {self.init})" +
                        (f", failed units:\n{failed}" if failed.strip() else ""))
                    return
            time.sleep(0.5)
        raise Failure(f"boot {self.boots}: the container's systemd did not reach running in {BOOT_TIMEOUT} s")

    def sh(self, script, check=True, timeout=300):
        """A shell script as root in the container (its namespaces, its root),
        in /root, with a clean environment."""
        r = run(["nsenter", "-t", str(self.init), "-a", "--", "/usr/bin/env", "-i", "PATH=" + PATH,
                 "HOME=/root", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive", "TERM=dumb",
                 "/bin/sh", "-ec", "cd /root\n" + script],
                timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise Failure(f"in the container, exit {r.returncode}:\n{script}", r.stdout + r.stderr)
        return r

    def poweroff(self, timeout=90):
        self.sh("systemctl poweroff", check=False, timeout=30)
        try:
            self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the container did not power off in {timeout} s")
        self.nspawn, self.init = None, None

    def kill(self):
        """At worst: SIGKILL the container's init (the whole PID namespace goes
        with it), then its nspawn."""
        if self.nspawn is None or self.nspawn.poll() is not None:
            return
        if self.init is not None:
            try:
                os.kill(self.init, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.nspawn.wait(15)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait(15)


# -- helpers on the running system ------------------------------------------------

class Deploy:
    def __init__(self, box, blocks, debs):
        self.box, self.blocks = box, blocks
        self.deb, self.deb2 = debs
        self.scores = {}

    def block(self, name, *, secrets=False, must_pass=True):
        """A block of docs/install.md as written; secrets: after the block that reads
        them from access.conf."""
        body = (self.blocks["secrets"] if secrets else "") + self.blocks[name]
        log(f"deploy: docs/install.md block '{name}'")
        return self.box.sh(body, check=must_pass)

    def apt_answers(self, simulate):
        """What the administrator answers apt: yes (and, for the dry run,
        simulate), for docs/install.md's commands as written."""
        conf = 'APT::Get::Assume-Yes "true";\n' + ('APT::Get::Simulate "true";\n' if simulate else "")
        self.box.sh(f"cat > /etc/apt/apt.conf.d/99bootvar-deploy <<'EOF'\n{conf}EOF")

    def main_pid(self, unit):
        return int(self.box.sh(f"systemctl show -P MainPID {unit}").stdout.strip())

    def active(self, unit):
        return self.box.sh(f"systemctl is-active {unit}", check=False).stdout.strip()

    def enabled(self, unit):
        return self.box.sh(f"systemctl is-enabled {unit}", check=False).stdout.strip()

    def get(self, peer, oid, community="public"):
        return self.box.sh(f"snmpget -v2c -c {community} -On -t 2 -r 1 {peer} {oid}", check=False)

    def wait_for(self, what, probe, timeout=60):
        deadline = time.time() + timeout
        while True:
            got = probe()
            if got:
                return got
            if time.time() > deadline:
                raise Failure(f"{what}: not within {timeout} s")
            time.sleep(0.5)

    def rows_answer(self, peer):
        """The module's rows, read through peer with the read community."""
        def probe():
            r = self.box.sh(f"snmpwalk -v2c -c public -On -t 2 -r 1 {peer} {SUBTREE}.1.2", check=False)
            return r.stdout if r.returncode == 0 and "STRING" in r.stdout else None
        return self.wait_for(f"a walk of {SUBTREE}.1.2 through {peer}", probe)

    def kickstart(self, peer):
        r = self.get(peer, KICKSTART_22)
        m = re.search(r'STRING: "(.*)"', r.stdout)
        return m.group(1) if m else None

    def file_hash(self, path):
        return self.box.sh(f"sha256sum {path} 2>/dev/null || true").stdout.split(" ")[0]


# -- the steps, in order ------------------------------------------------------------

def step_copy_packages(d):
    os.makedirs(os.path.join(d.box.root, "root", "build"), exist_ok=True)
    for deb in (d.deb, d.deb2):
        shutil.copy(deb, os.path.join(d.box.root, "root", "build"))
    check("./build/" + os.path.basename(d.deb) in d.blocks["install"],
          f"docs/install.md's install block does not install the package built here ({os.path.basename(d.deb)})",
          d.blocks["install"])


def step_install_removes_nothing(d):
    """The install command of docs/install.md, simulated: nothing of the machine is
    removed or replaced (no i386 build of the amd64 tools)."""
    d.apt_answers(simulate=True)
    r = d.block("install", must_pass=False)
    d.box.sh("rm /etc/apt/apt.conf.d/99bootvar-deploy")
    log(r.stdout)
    check(re.search(r"^Inst bootvar", r.stdout, re.M), "apt-get install -s does not install bootvar",
          r.stdout + r.stderr)
    removed = re.findall(r"^Remv .*$", r.stdout, re.M)
    check(not removed, "installing the package removes packages of the machine", "\n".join(removed))


def step_install(d):
    before = d.box.sh("dpkg-query -W -f '${Package}:${Architecture} ' snmp snmpd erlang-snmp").stdout
    d.apt_answers(simulate=False)
    r = d.block("install", must_pass=False)
    d.box.sh("rm /etc/apt/apt.conf.d/99bootvar-deploy")
    check(r.returncode == 0, "docs/install.md's install block failed", r.stdout[-3000:] + r.stderr)
    check(r.stdout.split()[-2:] == ["active", "active"], "bootvard and bootvar-agent are not active",
          r.stdout[-2000:])
    after = d.box.sh("dpkg-query -W -f '${Package}:${Architecture} ' snmp snmpd erlang-snmp").stdout
    check(before == after, "the machine's SNMP packages changed", f"{before}\n{after}")
    d.rows_answer("127.0.0.1:10161")


def step_walk_and_set(d):
    r = d.block("walk", secrets=True)
    out = r.stdout
    check(out.count("STRING") >= 3, "the walk shows no image lists", out)
    # Printed by the set and again by the SNMPv3 get.
    check(out.count('.4.22 = STRING: "bootflash:/kickstart-new.bin"') == 2,
          "the SNMPv3 get does not read the v2c set", out)
    check("bootflash:/system-new.bin" in out and "bootflash:/kickstart-new.bin" in out,
          "the change history does not show both sets", out)


def step_who_reaches_the_store(d):
    """The agent's user reaches the service's socket and nothing of the
    store; an administrator in the group bootvar uses bootvarctl and is
    named in the change log; a user outside the group is refused."""
    d.box.sh("id admin1 >/dev/null 2>&1 || useradd -m -G bootvar admin1; "
             "id other1 >/dev/null 2>&1 || useradd -m other1")

    sock = "/run/bootvar/bootvard.sock"

    def run_as(user):
        def run(argv, env=None):
            return d.box.sh(f"runuser -u {user} -- env BOOTVAR_SOCKET={sock} " +
                            " ".join(shlex.quote(a) for a in argv), check=False)
        return run

    agent = run_as("bootvar-agent")
    for path in ("/var/lib/bootvar", "/var/lib/bootvar/bootvar.db", "/var/lib/bootvar/bootvar.db-wal"):
        could = access_checks.what_user_can_do(agent, path)
        check(could == [], f"the agent's user can {could} {path}")
    rows, err = access_checks.ctl_list(run_as("admin1"), "bootvarctl")
    check(rows, "a member of bootvar cannot list with bootvarctl", err)
    r = d.box.sh(f"runuser -u admin1 -- bootvarctl --socket {sock} set 22 kickstart bootflash:/by-admin1.bin"
                 f" && bootvarctl --socket {sock} --json history --limit 1", check=False)
    check(r.returncode == 0 and '"admin1"' in r.stdout, "the change log does not name the group member",
          r.stdout + r.stderr)
    rows, err = access_checks.ctl_list(run_as("other1"), "bootvarctl")
    check(rows is None, "a user outside bootvar lists the rows", str(rows))


def step_reload_and_restart(d, units=("bootvard", "bootvar-agent"), peer="127.0.0.1:10161"):
    """reload keeps each daemon (same pid, still serving), restart replaces it."""
    for unit in units:
        pid = d.main_pid(unit)
        r = d.box.sh(f"systemctl reload {unit}", check=False)
        check(r.returncode == 0, f"systemctl reload {unit} failed", r.stderr)
        check(d.active(unit) == "active" and d.main_pid(unit) == pid, f"{unit} did not stay up over reload")
        d.rows_answer(peer)
        d.box.sh(f"systemctl restart {unit}")
        check(d.active(unit) == "active" and d.main_pid(unit) not in (0, pid), f"{unit}: restart")
        d.rows_answer(peer)


def step_security(d):
    """systemd-analyze security of each unit, against its goal."""
    for unit in UNITS:
        r = d.box.sh(f"systemd-analyze security --no-pager {unit}.service", check=False)
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout)
        check(m, f"systemd-analyze security {unit}: no score", r.stdout + r.stderr)
        d.scores[unit] = float(m.group(1))
        log("\n".join(l for l in r.stdout.splitlines() if l.startswith("✗")))
        log(f"deploy: systemd-analyze security {unit}: {d.scores[unit]} (goal <= {EXPOSURE_GOAL[unit]})")
    over = {u: s for u, s in d.scores.items() if s > EXPOSURE_GOAL[u]}
    check(not over, f"exposure above the goal: {over}")


def step_reinstall_keeps_the_running_agent(d):
    """A subagent enabled for the next boot while bootvar-agent runs: the
    package's configure (a reinstall, as an upgrade) restarts the running
    agent, and does not swap it for the other."""
    d.box.sh("systemctl enable bootvar-agent-subagent")
    r = d.box.sh(f"apt-get install -y --reinstall ./build/{os.path.basename(d.deb)}", check=False)
    check(r.returncode == 0, "the reinstall failed", r.stdout[-3000:] + r.stderr)
    check((d.active("bootvar-agent"), d.active("bootvar-agent-subagent")) == ("active", "inactive"),
          "the package's configure stopped the running agent and started the other")
    d.box.sh("systemctl disable bootvar-agent-subagent")
    d.rows_answer("127.0.0.1:10161")


def step_agentx(d):
    """The AgentX lines of docs/install.md appended to Debian's stock snmpd.conf, the
    subagent enabled: the agent disabled, one agent running."""
    md5 = d.box.sh("md5sum /etc/snmp/snmpd.conf").stdout.split()[0]
    shipped = d.box.sh("dpkg-query -W -f '${Conffiles}' snmpd").stdout
    check(f"/etc/snmp/snmpd.conf {md5}" in shipped, "the container's snmpd.conf is not Debian's stock file",
          shipped)
    d.block("agentx")
    check(d.active("bootvar-agent-subagent") == "active", "the subagent is not active")
    check(d.enabled("bootvar-agent-subagent") == "enabled", "the subagent is not enabled")
    check((d.active("bootvar-agent"), d.enabled("bootvar-agent")) == ("inactive", "disabled"),
          "bootvar-agent still enabled or running beside the subagent")


def step_agentx_walk(d):
    """Through snmpd on 161: the machine's own MIB with public, the module's
    rows, a set with the write community, a get with SNMPv3."""
    d.rows_answer("127.0.0.1")
    r = d.block("agentx-walk", secrets=True)
    out = r.stdout
    check(re.search(r"^\.?(iso|SNMPv2-MIB::sysDescr|\.1)\S*1\.1\.0 = STRING: ", out, re.M) and "Linux" in out,
          "sysDescr.0 no longer answers public", out)
    check(out.count("STRING") >= 4, "the walk through snmpd shows no image lists", out)
    check(out.rstrip().endswith('"bootflash:/kickstart-agentx.bin"'), "the set through snmpd did not hold", out)


def step_notification_through_snmpd(d):
    """A change made with bootvarctl reaches a receiver through the
    master's sink (the docs' notify block), by the notification's OID."""
    d.box.sh("printf 'authCommunity log public\\n' > /root/trapd.conf; rm -f /root/traps.log; "
             "systemd-run --unit=deploy-trapd /usr/sbin/snmptrapd -f -C -c /root/trapd.conf "
             "-Lf /root/traps.log udp:127.0.0.1:10162")
    d.block("notify")
    d.rows_answer("127.0.0.1")
    d.box.sh("bootvarctl --socket /run/bootvar/bootvard.sock set 22 system bootflash:/notified.bin")

    def probe():
        r = d.box.sh("cat /root/traps.log 2>/dev/null || true", check=False)
        return r.stdout if "32473.9.195.0.1" in r.stdout and "notified.bin" in r.stdout else None
    d.wait_for("the change's notification in snmptrapd's log", probe, timeout=30)
    d.box.sh("systemctl stop deploy-trapd", check=False)


def step_subagent_under_reload_and_restart(d):
    step_reload_and_restart(d, units=("bootvar-agent-subagent", "bootvard", "snmpd"), peer="127.0.0.1")


def step_reboot(d):
    """Power off, boot the same root: the subagent alone runs, rows and
    history kept."""
    history = d.box.sh("bootvarctl --socket /run/bootvar/bootvard.sock history").stdout
    d.box.poweroff()
    d.box.boot()
    d.rows_answer("127.0.0.1")
    check(d.kickstart("127.0.0.1") == "bootflash:/kickstart-agentx.bin", "the set value did not survive a reboot")
    check((d.active("bootvar-agent-subagent"), d.active("bootvar-agent")) == ("active", "inactive"),
          "after the reboot the wrong agent runs")
    after = d.box.sh("bootvarctl --socket /run/bootvar/bootvard.sock history").stdout
    check(after == history, "the change history changed over the reboot", f"{history}\n---\n{after}")


def step_upgrade(d):
    """An upgrade keeps the conffiles, the secrets and the running agent
    (also when the other one is left enabled as well)."""
    d.box.sh("echo '# kept by the upgrade' >> /etc/bootvar/bootvar.env; systemctl enable bootvar-agent")
    access = d.file_hash("/etc/bootvar/access.conf")
    r = d.box.sh(f"apt-get install -y ./build/{os.path.basename(d.deb2)}", check=False)
    check(r.returncode == 0, "the upgrade failed", r.stdout[-3000:] + r.stderr)
    version = d.box.sh("dpkg-query -W -f '${Version}' bootvar").stdout
    check(version.endswith("+deploy1"), f"installed version {version} after the upgrade")
    check((d.active("bootvar-agent-subagent"), d.active("bootvar-agent")) == ("active", "inactive"),
          "the upgrade did not keep the running agent (subagent) and only it")
    check("# kept by the upgrade" in d.box.sh("cat /etc/bootvar/bootvar.env").stdout, "bootvar.env replaced")
    check(d.file_hash("/etc/bootvar/access.conf") == access, "access.conf changed by the upgrade")
    d.box.sh("systemctl disable bootvar-agent")
    check(d.kickstart("127.0.0.1") == "bootflash:/kickstart-agentx.bin", "the set value did not survive the upgrade")


def step_remove(d):
    d.secrets = d.file_hash("/etc/bootvar/access.conf")
    d.box.sh("apt-get remove -y bootvar")
    for unit in UNITS:
        check(d.active(unit) != "active", f"{unit} still runs after apt-get remove")
    left = d.box.sh("ls /etc/bootvar /var/lib/bootvar").stdout
    log("deploy: after remove:\n" + left)
    check("bootvar.db" in left and "access.conf" in left, "remove took the store or the secrets", left)


def step_purge(d):
    d.box.sh("apt-get purge -y bootvar")
    r = d.box.sh("ls -d /etc/bootvar /var/lib/bootvar /var/lib/bootvar-agent 2>&1 || true; "
                 "getent passwd bootvar || true; "
                 "find / -xdev \\( -user bootvar -o -group bootvar \\) -print 2>/dev/null | head")
    log("deploy: after purge:\n" + r.stdout)
    check(r.stdout.count("No such file") == 3,
          "purge left /etc/bootvar, /var/lib/bootvar or /var/lib/bootvar-agent", r.stdout)
    check(re.search(r"^bootvar:", r.stdout, re.M), "purge removed the system user (docs/install.md: it is kept)", r.stdout)


def step_reinstall_after_purge(d):
    """A reinstall starts empty, with new secrets: the old rows do not come
    back."""
    d.apt_answers(simulate=False)
    d.block("install")
    d.box.sh("rm /etc/apt/apt.conf.d/99bootvar-deploy")
    check(d.file_hash("/etc/bootvar/access.conf") != d.secrets, "the secrets are the old ones")
    d.rows_answer("127.0.0.1:10161")
    value = d.kickstart("127.0.0.1:10161")
    check(value is not None and "kickstart-agentx" not in value and "kickstart-new" not in value,
          f"the purged store's rows came back: {value}")
    history = d.box.sh("bootvarctl --socket /run/bootvar/bootvard.sock history").stdout
    check("kickstart-agentx" not in history, "the purged history came back", history)


STEPS = [step_copy_packages, step_install_removes_nothing, step_install, step_walk_and_set,
         step_who_reaches_the_store,
         step_reload_and_restart, step_security, step_reinstall_keeps_the_running_agent, step_agentx, step_agentx_walk,
         step_notification_through_snmpd,
         step_subagent_under_reload_and_restart, step_reboot, step_upgrade, step_remove, step_purge,
         step_reinstall_after_purge]


def preconditions():
    if os.geteuid() != 0:
        raise Skip("needs root (mmdebstrap and systemd-nspawn boot a Debian root)")
    for tool in ("mmdebstrap", "systemd-nspawn", "nsenter", "cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed (scripts/install-deps installs it)")


def main():
    # A SIGTERM (ctest's timeout, Ctrl-C's cousin) still runs the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.time()
    box = None
    tmp = None
    try:
        preconditions()
        blocks = readme_blocks()
        for name in ("install", "secrets", "walk", "agentx", "agentx-walk", "notify"):
            check(name in blocks, f"{INSTALL_DOC}: no deployment block '{name}'")
        tmp = tempfile.mkdtemp(prefix="bootvar-deploy-", dir="/var/tmp")
        deb, deb2, fields = build_packages(tmp)
        tar = root_tarball(deb, fields)
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        run(["tar", "-C", root, "-xf", tar], check=True)
        box = Container(root, f"bvdeploy-{os.getpid()}", tmp)
        box.boot()
        d = Deploy(box, blocks, (deb, deb2))
        for step in STEPS:
            t = time.time()
            step(d)
            log(f"deploy: {step.__name__[5:]} passed ({time.time() - t:.1f} s)")
        log("deploy: systemd-analyze security: " + ", ".join(f"{u} {s}" for u, s in d.scores.items()))
        log(f"deploy: passed in {time.time() - started:.0f} s")
        return 0
    except Skip as e:
        log(f"deploy: skipped: {e}")
        return SKIP
    except Failure as e:
        log(f"deploy: FAILED: {e}")
        if box is not None and box.init is not None:
            r = box.sh("journalctl -b --no-pager -u 'bootvar*' -u snmpd | tail -40", check=False)
            log("journal of the container:\n" + r.stdout)
        return 1
    finally:
        if box is not None:
            box.kill()
        if tmp is not None:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
