"""Without BOOTVAR_STATE_DIR, XDG_STATE_HOME and HOME (a service manager,
env -i, cron): root's service and CLI use /var/lib/bootvar, another user's
refuse with a message, and nothing is made under /tmp. Runs in a private
mount namespace with fresh, empty /var/lib and /tmp, so the machine's own
directories are neither used nor left changed; the daemon harness starts
and stops the service there.
usage: state_dir_default.py BOOTVARD BOOTVARCTL (exit 77: skipped)"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import bvdaemons  # noqa: E402

INSIDE = "BOOTVAR_PRIVATE_MOUNTS"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
STATE = "/var/lib/bootvar"
SOCK = STATE + "/bootvard.sock"


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


def sh(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True).returncode == 0


def enter_private_mounts():
    """This script again in a mount namespace of its own (same pid)."""
    if os.geteuid() != 0:
        skip("needs root")
    if not sh("unshare", "-m", "--propagation", "private", "true"):
        skip("no mount namespaces here")
    os.environ[INSIDE] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                          os.path.abspath(__file__), *sys.argv[1:]])


def fresh_file_systems(build):
    """Empty /var/lib and /tmp; the build tree (which may itself live under
    /tmp or /var/lib, as a CI clone does) held aside and put back at its
    path once they are on."""
    if not os.path.isdir("/dev/shm"):
        skip("no /dev/shm")
    hold = tempfile.mkdtemp(prefix="bootvar-build.", dir="/dev/shm")
    if not sh("mount", "--bind", build, hold):
        os.rmdir(hold)
        skip("cannot mount")
    if not (sh("mount", "-t", "tmpfs", "-o", "mode=0755", "bootvar-test-lib", "/var/lib") and
            sh("mount", "-t", "tmpfs", "-o", "mode=1777", "bootvar-test-tmp", "/tmp")):
        skip("cannot mount")
    os.makedirs(build, exist_ok=True)
    if not sh("mount", "--bind", hold, build):
        raise AssertionError(f"cannot put the build tree back at {build}")
    sh("umount", hold)
    os.rmdir(hold)


def main(bootvard, ctl):
    build = os.path.realpath(os.path.join(os.path.dirname(bootvard), ".."))
    fresh_file_systems(build)
    # What the build tree's path itself brings into /tmp is not the service's.
    keep = build[len("/tmp/"):].split("/")[0] if build.startswith("/tmp/") else None
    # The harness's own folder, where neither the service nor the check looks.
    world = bvdaemons.World(directory="/var/lib/bootvar-test-harness", mibs=False)
    try:
        try:
            svc = world.start_service(program=bootvard, env={}, state=STATE, state_arg=False)
        except bvdaemons.DaemonError as e:
            raise AssertionError(f"no socket in {STATE}: {e}")
        log = svc.log_text()
        assert f"serving {SOCK} (store {STATE}/bootvar.db" in log, \
            f"the service did not say it serves {STATE}:\n{log}"
        mode = os.stat(STATE).st_mode & 0o777
        assert mode == 0o700, f"{STATE} is mode {mode:04o}, not 0700"

        r = subprocess.run([ctl, "list"], env={}, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, f"root's CLI under env -i: {r.stdout}{r.stderr}"
        assert any(line.startswith("22 ") for line in r.stdout.splitlines()), \
            f"root's CLI listed: {r.stdout}"

        # Another user has no state directory: a clear refusal, nothing sent or made.
        r = subprocess.run(NOBODY + [ctl, "list"], env={}, capture_output=True, text=True,
                           timeout=30)
        out = r.stdout + r.stderr
        assert r.returncode == 1, f"another user's CLI exited {r.returncode}: {out}"
        assert "no state directory: set BOOTVAR_STATE_DIR, XDG_STATE_HOME or HOME" in out, \
            f"another user's CLI said: {out}"
        try:
            other = world.start_service(program=bootvard, env={}, state=STATE, state_arg=False,
                                        name="bootvard-nobody", wrapper=NOBODY,
                                        sock="/nonexistent/never")
            raise AssertionError(f"another user's service ran:\n{other.log_text()}")
        except bvdaemons.DaemonError as e:
            other = e.daemon
            if other is None or other.alive():
                raise AssertionError(f"another user's service did not refuse: {e}")
        out = other.log_text()
        assert other.returncode == 2, f"another user's service exited {other.returncode}: {out}"
        assert "no state directory" in out, f"another user's service said: {out}"

        made = sorted(n for n in os.listdir("/tmp") if n != keep)
        assert not made, f"something was made in /tmp: {made}"

        rc = svc.stop()
        assert rc == 0, f"the service exited {rc} on SIGTERM:\n{svc.log_text()}"
        assert not os.path.exists(SOCK), "the socket was left behind"
    finally:
        world.close()
    print(f"PASS: {STATE} for root, a refusal for another user, nothing in /tmp")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if os.environ.get(INSIDE) != "1":
        enter_private_mounts()
    try:
        main(sys.argv[1], sys.argv[2])
    except AssertionError as e:
        print(f"FAIL: {e}")
        sys.exit(1)
