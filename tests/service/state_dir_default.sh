#!/bin/bash
# Without BOOTVAR_STATE_DIR, XDG_STATE_HOME and HOME (a service manager,
# env -i, cron): root's service and CLI use /var/lib/bootvar, another user's
# refuse with a message, and nothing is made under /tmp. Runs in a private
# mount namespace with fresh, empty /var/lib and /tmp, so the machine's own
# directories are neither used nor left changed.
# usage: state_dir_default.sh BOOTVARD BOOTVARCTL
set -u
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root"; exit 77; fi
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "SKIP: no mount namespaces here"; exit 77
fi
exec unshare -m --propagation private bash -s "$@" <<'EOF'
set -u
bootvard=$1 ctl=$2
fail() { echo "FAIL: $*"; [ -f /tmp/bootvard.log ] && sed 's/^/  log: /' /tmp/bootvard.log; exit 1; }
# The build tree may itself live under /tmp or /var/lib (a CI clone): hold
# it aside and put it back at its path once the fresh file systems are on.
build=$(cd "$(dirname "$bootvard")/.." && pwd -P)
hold=$(mktemp -d /dev/shm/bootvar-build.XXXXXX) || { echo "SKIP: no /dev/shm"; exit 77; }
mount --bind "$build" "$hold" || { rmdir "$hold"; echo "SKIP: cannot mount"; exit 77; }
mount -t tmpfs -o mode=0755 bootvar-test-lib /var/lib || { echo "SKIP: cannot mount"; exit 77; }
mount -t tmpfs -o mode=1777 bootvar-test-tmp /tmp || { echo "SKIP: cannot mount"; exit 77; }
mkdir -p "$build" && mount --bind "$hold" "$build" || fail "cannot put the build tree back at $build"
umount "$hold" && rmdir "$hold"
# What the build tree's path itself brings into /tmp is not the service's.
case $build in /tmp/*) keep=${build#/tmp/}; keep=${keep%%/*} ;; *) keep="" ;; esac

env -i "$bootvard" 2>/tmp/bootvard.log &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT
for _ in $(seq 200); do [ -S /var/lib/bootvar/bootvard.sock ] && break; sleep 0.025; done
[ -S /var/lib/bootvar/bootvard.sock ] || fail "no socket in /var/lib/bootvar"
grep -q "serving /var/lib/bootvar/bootvard.sock (store /var/lib/bootvar/bootvar.db" /tmp/bootvard.log ||
  fail "the service did not say it serves /var/lib/bootvar"
[ "$(stat -c %a /var/lib/bootvar)" = 700 ] || fail "/var/lib/bootvar is not 0700"

out=$(env -i "$ctl" list 2>&1) || fail "root's CLI under env -i: $out"
echo "$out" | grep -q "^22 " || fail "root's CLI listed: $out"

# Another user has no state directory: a clear refusal, nothing sent or made.
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
out=$(env -i $nobody "$ctl" list 2>&1); rc=$?
[ $rc = 1 ] || fail "another user's CLI exited $rc: $out"
echo "$out" | grep -q "no state directory: set BOOTVAR_STATE_DIR, XDG_STATE_HOME or HOME" ||
  fail "another user's CLI said: $out"
out=$(env -i $nobody "$bootvard" 2>&1); rc=$?
[ $rc = 2 ] || fail "another user's service exited $rc: $out"
echo "$out" | grep -q "no state directory" || fail "another user's service said: $out"

[ -z "$(ls -A /tmp | grep -v -x -e bootvard.log ${keep:+-e "$keep"})" ] || fail "something was made in /tmp: $(ls -A /tmp)"

kill -TERM $pid
wait $pid; rc=$?
[ $rc = 0 ] || fail "the service exited $rc on SIGTERM"
[ ! -e /var/lib/bootvar/bootvard.sock ] || fail "the socket was left behind"
echo "PASS: /var/lib/bootvar for root, a refusal for another user, nothing in /tmp"
EOF
