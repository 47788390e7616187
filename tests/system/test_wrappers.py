"""The agent's TCP-wrappers check, end to end: the agent runs in a mount
namespace of its own where /etc/hosts.allow and /etc/hosts.deny are bind
mounts of this test's files, so the machine's own files are never touched.
Needs root (mount namespaces and bind mounts); skipped otherwise."""

import ctypes
import os
import shutil
import struct
import subprocess
import time
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bvdaemons import SYSUPTIME, System  # noqa: E402

ALLOW, DENY = "/etc/hosts.allow", "/etc/hosts.deny"
# Bind the two files over /etc's, then become the agent.
BIND = ('mount --bind "$1" /etc/hosts.allow && mount --bind "$2" /etc/hosts.deny && '
        'shift 2 && exec "$@"')
IN_OPEN = 0x20
IN_CLOSE_NOWRITE = 0x10


def why_not():
    if os.geteuid() != 0:
        return "needs root for a mount namespace"
    if not shutil.which("unshare") or not shutil.which("mount"):
        return "needs unshare and mount"
    if not (os.path.isfile(ALLOW) and os.path.isfile(DENY)):
        return "needs /etc/hosts.allow and /etc/hosts.deny to bind over"
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"]).returncode != 0:
        return "cannot make a mount namespace here"
    return None


class OpenCounter:
    """Counts opens of one file (inotify), whoever opens it."""

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        # Closes are watched too: identical events in a row would be merged.
        mask = IN_OPEN | IN_CLOSE_NOWRITE
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def take(self):
        n = 0
        while True:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                return n
            at = 0
            while at + 16 <= len(buf):
                _wd, mask, _cookie, name_len = struct.unpack_from("iIII", buf, at)
                at += 16 + name_len
                if mask & IN_OPEN:
                    n += 1

    def close(self):
        os.close(self.fd)


@unittest.skipIf(why_not(), why_not())
class WrappersTests(unittest.TestCase):
    def start(self, allow, deny, env=None):
        self.sys = System(env=env)
        self.allow = os.path.join(self.sys.dir, "hosts.allow")
        self.deny = os.path.join(self.sys.dir, "hosts.deny")
        self.rewrite(self.allow, allow)
        self.rewrite(self.deny, deny)
        self.sys.wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c", BIND, "sh",
                            self.allow, self.deny]
        self.addCleanup(self.sys.close)
        self.sys.start()

    @staticmethod
    def rewrite(path, text):
        """In place (same inode), as the bind mount needs."""
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)

    def answered(self):
        r = self.sys.snmp("snmpget", SYSUPTIME, timeout=1, retries=0)
        return r.returncode == 0 and "Timeticks" in r.stdout

    @staticmethod
    def settle():
        # Files changed within the last second are read again for every
        # packet; past that the decision comes from the cache.
        time.sleep(1.2)

    def test_allow_and_deny_rules_and_changes_take_effect_on_the_next_packet(self):
        self.start("bootvar-agent: 127.0.0.1\n", "ALL: ALL\n")
        self.assertTrue(self.answered())
        # Same size, same inode: only the timestamps tell the change.
        self.rewrite(self.allow, "bootvar-agent: 127.0.0.2\n")
        self.assertFalse(self.answered(), "hosts.deny's ALL: ALL refuses 127.0.0.1")
        self.rewrite(self.allow, "bootvar-agent: 127.0.0.1\n")
        self.assertTrue(self.answered())
        self.settle()
        for _ in range(3):
            self.assertTrue(self.answered())
        self.rewrite(self.allow, "bootvar-agent: 127.0.0.2\n")
        self.assertFalse(self.answered(), "a change after cached answers is seen at once")
        # A deny rule of its own, and lifting it.
        self.rewrite(self.allow, "")
        self.rewrite(self.deny, "bootvar-agent: 127.0.0.1\n")
        self.assertFalse(self.answered())
        self.settle()
        self.assertFalse(self.answered())
        self.rewrite(self.deny, "bootvar-agent: 127.0.0.2\n")
        self.assertTrue(self.answered())

    def opens_per_packets(self, env, packets=20):
        self.start("bootvar-agent: 127.0.0.1\n", "ALL: ALL\n", env=env)
        self.settle()
        self.assertTrue(self.answered())
        counter = OpenCounter(self.allow)
        self.addCleanup(counter.close)
        for _ in range(packets):
            self.assertTrue(self.answered())
        return counter.take()

    def test_files_are_not_read_for_every_packet(self):
        self.assertLessEqual(self.opens_per_packets(None), 1)

    def test_without_the_cache_libwrap_reads_them_for_every_packet(self):
        # The counting itself works: libwrap alone opens hosts.allow per packet.
        self.assertGreaterEqual(self.opens_per_packets({"BOOTVAR_WRAP_CACHE": "0"}), 20)

    def test_spawn_rule_runs_for_every_packet(self):
        self.start("bootvar-agent: 127.0.0.1\n", "ALL: ALL\n")
        out = os.path.join(self.sys.dir, "spawned")
        self.rewrite(self.allow, f"bootvar-agent: 127.0.0.1: spawn /bin/sh -c 'echo x >> {out}'\n")
        self.settle()
        for i in range(5):
            self.assertTrue(self.answered())
            with open(out) as f:
                self.assertEqual(f.read(), "x\n" * (i + 1))


if __name__ == "__main__":
    unittest.main()
