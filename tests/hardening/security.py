#!/usr/bin/env python3
"""Security of the running system, as scripts/run sets it up:
  - the state directory, the store, its log files, the history, the agent
    configuration and the secret files have owner-only modes, the socket
    owner and group;
  - after sets through the write community and SNMPv3, with trace history
    and debug lines switched on, no secret (write community, SNMPv3
    passphrases) appears in any log, trace, change log or store file;
  - SNMPv3 with authentication and privacy reads and writes; a wrong
    passphrase, a lower security level, the read community writing, and an
    unknown community get nothing;
  - the agent has no socket but the address it was given;
  - only allowed local users reach the service (peer credentials): another
    user is refused, and served once it is in --allow-users (with
    the case peer-credentials; needs root to run a command as another user, and
    exits with 77, a skip for ctest, without it).

usage: security.py [--case NAME] [--list]
  (the case peer-credentials runs only when named)
"""

import glob
import os
import pwd
import signal
import stat
import subprocess
import sys
import types

import bvharness as h
import bvdaemons  # noqa: E402 (bvharness put its folder on the path)
import bvwire  # noqa: E402 (bvharness put its folder on the path)

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


@h.case("peer-credentials", default=False, shared=False)
def peer_credentials(_, args):
    """Only allowed local users reach the service: needs root to run a
    client as another user, and reports a skip to ctest without it."""
    if os.geteuid() != 0:
        raise h.Skipped("the peer-credential check needs root to run as another user")
    env = h.Env("peercred")
    other = pwd.getpwnam("nobody")
    pub = os.path.join(env.dir, "pub")
    os.mkdir(pub)
    os.chmod(env.dir, 0o755)
    os.chmod(pub, 0o755)
    sock = os.path.join(pub, "bootvard.sock")

    def as_other(allow):
        env.sock = sock
        extra = ["--allow-users", allow] if allow else []
        env.start_service(extra=extra)
        os.chmod(sock, 0o666)  # past the file mode: only the peer check stands
        r = subprocess.run(["setpriv", f"--reuid={other.pw_uid}", f"--regid={other.pw_gid}",
                            "--clear-groups", os.path.join(bvdaemons.BIN, "bootvarctl"), "--socket", sock, "show", "22"],
                           capture_output=True, text=True, timeout=30)
        env.stop_service()
        return r

    r = as_other(None)
    h.check(r.returncode == 1 and "refused" in r.stderr.lower() + open(env.service_log).read(),
            f"user nobody was served: {r.returncode} {r.stdout} {r.stderr}")
    h.check(f"refused a client of uid {other.pw_uid}" in open(env.service_log).read(),
            "the service did not log the refusal")
    r = as_other("nobody")
    h.check(r.returncode == 0 and "system-7.3.1.bin" in r.stdout,
            f"allowed user nobody was refused: {r.stderr}")
    h.log("security: uid nobody refused by default, served when allowed")


def setup(args):
    """The main job as scripts/run sets it up, on a private state directory
    and a free port, and its secrets."""
    env = h.Env("security")
    env.port = bvdaemons.free_port()
    env.env["BOOTVAR_TRACE_HISTORY_LEVEL"] = "101"
    env.env["BOOTVAR_TRACE_DEBUG_LEVEL"] = "101"
    env.env["BOOTVAR_BUILD_DIR"] = bvdaemons.BUILD
    env.env["BOOTVAR_SKIP_BUILD"] = "1"
    env.env["BOOTVAR_AGENT_PORT"] = str(env.port)
    env.env.pop("BOOTVAR_SOCKET", None)
    env.env.pop("BOOTVAR_TRACE_FILE", None)
    env.env.pop("SNMP_PERSISTENT_DIR", None)
    for k in ("BOOTVAR_WRITE_COMMUNITY", "BOOTVAR_SNMPV3_AUTH_PASS", "BOOTVAR_SNMPV3_PRIV_PASS",
              "BOOTVAR_SNMPV3_USER", "BOOTVAR_READ_COMMUNITY"):
        env.env.pop(k, None)

    # ---- the main job, on a private state directory and a free port ----
    run_out = os.path.join(env.dir, "run.out")
    run = bvdaemons.Daemon("run", ["bash", os.path.join(TOP, "scripts", "run")], env.env, run_out,
                   new_session=True)
    try:
        run.wait_until(lambda: "Logs of both daemons follow" in bvdaemons.read_text(run_out),
                       "its banner", 60, step=0.2)
    except bvdaemons.DaemonError as e:
        h.fail(f"scripts/run did not come up: {e}")

    state = env.state
    secret = lambda name: open(os.path.join(state, name)).read().strip()
    env.write_community = secret("write-community")
    env.v3_auth = secret("snmpv3-auth-pass")
    env.v3_priv = secret("snmpv3-priv-pass")
    env.v3_user = "bootvar-admin"
    secrets_ = {"write community": env.write_community, "SNMPv3 authentication passphrase": env.v3_auth,
                "SNMPv3 privacy passphrase": env.v3_priv}
    return types.SimpleNamespace(env=env, run=run, run_out=run_out, state=state, secrets=secrets_)


# ---- SNMPv3 and access ----
@h.case("snmpv3-and-access")
def snmpv3_and_access(job, args):
    env = job.env
    r = env.snmp("snmpget", f"{bvwire.CONF}.{bvwire.SYSTEM}.22", version="3", check=True)
    h.check("STRING" in r.stdout, f"SNMPv3 authPriv get: {r.stdout}")
    ok, err = h.set_value(env, bvwire.KICKSTART, 22, "v3-kickstart.bin", v3=True)
    h.check(ok, f"SNMPv3 authPriv set: {err}")
    ok, err = h.set_value(env, bvwire.SYSTEM, 22, "v2c-system.bin")
    h.check(ok, f"write-community set: {err}")

    refused = [
        ("wrong authentication passphrase",
         ["-v3", "-l", "authPriv", "-u", env.v3_user, "-a", "SHA", "-A", "wrong-pass-phrase",
          "-x", "AES", "-X", env.v3_priv]),
        ("wrong privacy passphrase",
         ["-v3", "-l", "authPriv", "-u", env.v3_user, "-a", "SHA", "-A", env.v3_auth,
          "-x", "AES", "-X", "wrong-pass-phrase"]),
        ("authentication without privacy",
         ["-v3", "-l", "authNoPriv", "-u", env.v3_user, "-a", "SHA", "-A", env.v3_auth]),
        ("no authentication", ["-v3", "-l", "noAuthNoPriv", "-u", env.v3_user]),
        ("unknown community", ["-v2c", "-c", "not-a-community"]),
    ]
    for what, auth in refused:
        r = subprocess.run(["snmpget", *auth, "-On", "-t", "1", "-r", "0", "-M", "/dev/null",
                            f"udp:127.0.0.1:{env.port}", f"{bvwire.CONF}.{bvwire.SYSTEM}.22"],
                           capture_output=True, text=True, env=env.tool_env)
        h.check(r.returncode != 0 or "STRING" not in r.stdout, f"{what}: read {r.stdout.strip()}")
    r = env.snmp("snmpset", f"{bvwire.CONF}.{bvwire.SYSTEM}.22", "s", "read-community.bin")
    h.check(r.returncode != 0, "the read community could write")
    h.check(env.rows()[22] == ("v2c-system.bin", "v3-kickstart.bin"), f"store: {env.rows()[22]}")
    h.log(f"security: SNMPv3 authPriv works, {len(refused)} weaker or wrong credentials refused")


# ---- the agent's sockets ----
@h.case("agent-sockets")
def agent_sockets(job, args):
    env, state = job.env, job.state
    agent_pid = None
    for p in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            cmd = open(p, "rb").read().split(b"\0")
        except OSError:
            continue
        if cmd and cmd[0].endswith(b"/bootvar-agent") and os.path.join(state, "agent.conf").encode() in cmd:
            agent_pid = int(p.split("/")[2])
    h.check(agent_pid is not None, "agent process not found")
    inodes = set()
    for fd in glob.glob(f"/proc/{agent_pid}/fd/*"):
        try:
            link = os.readlink(fd)
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    want = f"0100007F:{env.port:04X}"
    seen = []
    for proto in ("udp", "udp6", "tcp", "tcp6", "raw", "raw6"):
        with open(f"/proc/net/{proto}") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[9] in inodes:
                    seen.append((proto, parts[1]))
    for proto, local in seen:
        h.check(proto == "udp" and local == want, f"the agent has a {proto} socket on {local}")
    h.check(seen, "the agent listens nowhere")
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[6] in inodes and len(parts) > 7 and parts[3] == "00010000":
                h.fail(f"the agent listens on the Unix socket {parts[7]}")
    h.log(f"security: agent sockets {seen}")


# ---- what is on disk after a run ----
@h.case("secrets-and-modes")
def secrets_and_modes(job, args):
    env, run, run_out, state, secrets_ = job.env, job.run, job.run_out, job.state, job.secrets
    # Sets through SNMPv3 and the write community first, with trace
    # history and debug lines on, so that the secrets have been at work.
    ok, err = h.set_value(env, bvwire.KICKSTART, 22, "v3-kickstart.bin", v3=True)
    h.check(ok, f"SNMPv3 authPriv set: {err}")
    ok, err = h.set_value(env, bvwire.SYSTEM, 22, "v2c-system.bin")
    h.check(ok, f"write-community set: {err}")
    ctl = [os.path.join(bvdaemons.BIN, "bootvarctl"), "--json", "history", "--limit", "1000"]
    history = subprocess.run(ctl, capture_output=True, text=True, env=env.env).stdout
    h.check('"new":"v2c-system.bin"' in history, "the change log lacks the set")
    run.send_signal(signal.SIGINT)
    run.wait(timeout=30)

    modes = {state: 0o700, os.path.join(state, "bootvar.db"): 0o600,
             os.path.join(state, "write-community"): 0o600,
             os.path.join(state, "snmpv3-auth-pass"): 0o600,
             os.path.join(state, "snmpv3-priv-pass"): 0o600,
             os.path.join(state, "agent.conf"): 0o600,
             os.path.join(state, "trace-history"): 0o600}
    for extra in glob.glob(os.path.join(state, "bootvar.db-*")) + glob.glob(os.path.join(state, "trace-history.*")):
        modes[extra] = 0o600
    for path, mode in modes.items():
        h.check(os.path.exists(path), f"{path} missing")
        got = stat.S_IMODE(os.stat(path).st_mode)
        h.check(got & ~mode == 0, f"{path} has mode {got:o}, want at most {mode:o}")

    # Every file the run left, except the configuration and the secret files
    # themselves, and everything it printed after the banner.
    banner_end = open(run_out, errors="replace").read().split("Logs of both daemons follow", 1)
    texts = {"daemon logs": banner_end[1].encode() if len(banner_end) > 1 else b"",
             "change log (CLI)": history.encode()}
    for root, _, files in os.walk(state):
        for name in files:
            path = os.path.join(root, name)
            if name in ("agent.conf", "write-community", "snmpv3-auth-pass", "snmpv3-priv-pass"):
                continue
            if stat.S_ISSOCK(os.lstat(path).st_mode):
                continue
            texts[os.path.relpath(path, state)] = open(path, "rb").read()
    h.check(len(open(os.path.join(state, "trace-history"), "rb").read()) > 0, "no trace history was made")
    for what, value in secrets_.items():
        for where, data in texts.items():
            h.check(value.encode() not in data, f"the {what} appears in {where}")
    h.log(f"security: no secret in {len(texts)} files and logs; modes owner-only")


def teardown(job, args):
    """The job ends as a user ends it, if no case has ended it yet."""
    if job.run.alive():
        job.run.send_signal(signal.SIGINT)
        job.run.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(h.main(__doc__, setup=setup, teardown=teardown))
