"""Who may reach what on a machine with the package: small checks that any
test able to run a command as a given user calls, the package test through
setpriv under stand-in users, a test on a booted system through its users.

run_as(argv, env) runs argv as that user and returns its CompletedProcess
(text output)."""

import json
import re

# The columns bootvarctl history prints, in order.
HISTORY_COLUMNS = ("ID", "TIME (UTC)", "INDEX", "ACTION", "LIST", "USER", "SESSION", "UID",
                   "OLD -> NEW")


def what_user_can_do(run_as, path, env=None):
    """What the user can do to path (a file of the store, or its folder):
    [] when nothing; else among "read", "append to", "list"."""
    could = []
    for what, script in (("read", ': <"$1"'), ("append to", ': >>"$1"'),
                         ("list", 'test -d "$1" && ls -- "$1" >/dev/null')):
        if run_as(["sh", "-c", script, "sh", path], env).returncode == 0:
            could.append(what)
    return could


def ctl_list(run_as, ctl, env=None):
    """bootvarctl --json list as the user: (the rows or None, its stderr)."""
    r = run_as([ctl, "--json", "list"], env)
    return (json.loads(r.stdout) if r.returncode == 0 else None), r.stderr


def history_misaligned(text):
    """The lines of bootvarctl history's table whose columns do not start
    under their headings (a value too wide for its column shifts the rest);
    [] when every line fits."""
    lines = text.splitlines()
    header = lines[0]
    starts = [header.index(c) for c in HISTORY_COLUMNS]
    assert header.split() == " ".join(HISTORY_COLUMNS).split(), header
    bad = []
    for line in lines[1:]:
        # Each column starts after a blank and with a character of its own;
        # the time holds a blank of its own and OLD -> NEW is last and free.
        if any(line[s - 1:s] != " " or line[s:s + 1] in ("", " ") for s in starts[1:]):
            bad.append(line)
        elif re.match(r"^\d+ ", line) is None:
            bad.append(line)
    return bad
