"""Every program takes or refuses a setting alike: a bad value stops
bootvard, bootvar-agent and bootvarctl before they start, each with the same
line (the setting, the value, what is allowed) and exit status 2; a good
value gets each of them past the settings."""

import os
import subprocess
import tempfile
import unittest

BUILD = os.environ["BOOTVAR_BUILD_DIR"]
PROGRAMS = ("bootvard", "bootvar-agent", "bootvarctl")
NUMBER = "{name}={value} is not a number from {lo} to {hi}"
GROUP = "{name}={value} is not a group of this system (a group name or gid)"
USER = "{name}={value} is not a user of this system (a user name or uid)"
FLAG = "{name}={value} is not 0 (off) or 1 (on)"
LEVEL = NUMBER.replace("{lo}", "-2147483648").replace("{hi}", "2147483647")
# Bad in every number: a blank, an exponent, a base prefix, a plus sign.
SHAPES = [" 50", "50 ", "1e3", "0x10", "+5", "abc"]
AGENT = ("bootvar-agent",)

# (setting, what a refusal says, who reads it, bad values, a good value)
SETTINGS = [
    ("BOOTVAR_SPIN_US", NUMBER.replace("{lo}", "0").replace("{hi}", "1000"), PROGRAMS,
     ["abc", "-1", "1001", "1e3", "0x10", " 50", "50 ", "+5", "99999999999999999999"], "50"),
    ("BOOTVAR_MAX_CLIENTS", NUMBER.replace("{lo}", "1").replace("{hi}", "1000"),
     ("bootvard",), ["0", "1001", "12k"], "1000"),
    ("BOOTVAR_MAX_CLIENTS_PER_USER", NUMBER.replace("{lo}", "1").replace("{hi}", "1000"),
     ("bootvard",), ["0", "-3"], "1"),
    ("BOOTVAR_FRAME_TIMEOUT_MS", NUMBER.replace("{lo}", "10").replace("{hi}", "600000"),
     ("bootvard",), ["9", "600001", "2s"], "10"),
    ("BOOTVAR_HISTORY_KEEP", NUMBER.replace("{lo}", "1").replace("{hi}", "100000000"),
     ("bootvard",), ["0", "100000001"], "100000000"),
    ("BOOTVAR_STATE_GROUP", GROUP, PROGRAMS,
     ["no-such-group-bootvar", "12abc", "4294967295", "-1"], "0"),
    ("BOOTVAR_SERVICE_USER", USER, PROGRAMS, ["no-such-user-bootvar", "1x", "-5"], "root"),
    # Trace levels are signed: "-1" is a level, a bare sign or one past
    # the 32-bit range is not.
    ("BOOTVAR_TRACE_HISTORY_LEVEL", LEVEL, AGENT,
     SHAPES + ["-", "--1", "1-", "2147483648", "-2147483649", "99999999999999999999"], "-1"),
    ("BOOTVAR_TRACE_DEBUG_LEVEL", LEVEL, PROGRAMS, SHAPES + ["102x", "2147483648"], "102"),
    ("BOOTVAR_TRACE_MAX_BYTES", NUMBER.replace("{lo}", "1").replace("{hi}", "1073741824"),
     AGENT, SHAPES + ["-1", "0", "1073741825", " -1"], "150"),
    ("BOOTVAR_WRAP_CACHE", FLAG, AGENT, SHAPES + ["-1", "2", "yes"], "0"),
]


def clean_env(tmp):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BOOTVAR_")}
    env.update(BOOTVAR_STATE_DIR=os.path.join(tmp, "state"), HOME=tmp,
               SNMP_PERSISTENT_DIR=os.path.join(tmp, "snmp"))
    return env


def command(program, tmp):
    """Each program with arguments that would make it fail after its settings
    (exit 1): a file where bootvard wants its state directory, an address the
    agent cannot open (port 99999), a socket no service listens on."""
    blocker = os.path.join(tmp, "not-a-dir")
    if not os.path.exists(blocker):
        open(blocker, "w").close()
    return {
        "bootvard": [os.path.join(BUILD, "bin", "bootvard"), "--state-dir",
                     os.path.join(blocker, "state")],
        "bootvar-agent": [os.path.join(BUILD, "bin", "bootvar-agent"), "-C",
                          "udp:127.0.0.1:99999"],
        "bootvarctl": [os.path.join(BUILD, "bin", "bootvarctl"), "--socket",
                       os.path.join(tmp, "none.sock"), "list"],
    }[program]


def run(program, name, value, tmp):
    env = clean_env(tmp)
    env[name] = value
    return subprocess.run(command(program, tmp), env=env, capture_output=True, text=True,
                          timeout=30)


class SettingsTest(unittest.TestCase):
    def test_bad_values_refused_alike(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, refusal, readers, bad, _ in SETTINGS:
                for value in bad:
                    want = refusal.format(name=name, value=value)
                    for program in readers:
                        with self.subTest(setting=name, value=value, program=program):
                            r = run(program, name, value, tmp)
                            lines = r.stderr.splitlines()
                            self.assertEqual(r.returncode, 2, r.stderr)
                            self.assertTrue(lines, "no message")
                            self.assertEqual(lines[0], f"{program}: {want}")
            # Refused before anything was made.
            self.assertFalse(os.path.exists(os.path.join(tmp, "state")))
            self.assertFalse(os.path.exists(os.path.join(tmp, "snmp")))

    def test_good_values_taken(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, _, readers, _, good in SETTINGS:
                for program in readers:
                    with self.subTest(setting=name, value=good, program=program):
                        r = run(program, name, good, tmp)
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertNotIn(name, r.stderr)

    def test_others_do_not_judge_what_they_do_not_read(self):
        # The service's own limits mean nothing to the agent or the CLI, the
        # module's trace history and the agent's TCP-wrappers cache nothing
        # to the service or the CLI.
        with tempfile.TemporaryDirectory() as tmp:
            for name, _, readers, bad, _ in SETTINGS:
                for program in set(PROGRAMS) - set(readers):
                    with self.subTest(setting=name, program=program):
                        r = run(program, name, bad[0], tmp)
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertNotIn(name, r.stderr)


if __name__ == "__main__":
    unittest.main()
