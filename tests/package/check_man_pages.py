"""Every option the three programs print in --help, and every BOOTVAR_
setting the sources read or the shipped settings file names, has an entry
in the man pages (a paragraph whose tag names it: the line after .TP; a
name only mentioned, in the synopsis or in another entry's text, is not an
entry); every command of bootvarctl's usage has its entry, rendered with
its whole synopsis as --help prints it (its arguments in the tag, not in
the text below); groff reports no warning on any page (-ww); the module's
standard-output lines bootvar-agent(8) lists are the ones its unit test
expects; and its snmpd.conf lines are those of docs/install.md."""

import glob
import os
import re
import subprocess
import sys

BUILD, SOURCE = sys.argv[1], sys.argv[2]
PAGES = {"bootvard": "man/bootvard.8", "bootvar-agent": "man/bootvar-agent.8",
         "bootvarctl": "man/bootvarctl.1"}
PROGRAMS = {"bootvard": "bin/bootvard", "bootvar-agent": "bin/bootvar-agent",
            "bootvarctl": "bin/bootvarctl"}


def plain(roff):
    """roff without the escapes of the plain characters the checks look for."""
    return roff.replace("\\-", "-").replace("\\fB", "").replace("\\fI", "").replace("\\fR", "")


def page_text(name):
    with open(os.path.join(SOURCE, PAGES[name])) as f:
        return plain(f.read())


def entry_tags(text):
    """The tags of a page's entries: each line that follows a .TP."""
    lines = text.splitlines()
    return "\n".join(lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP"))


def render(page):
    """The page as man shows it (80 columns), plain text."""
    r = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=78n", "-rHY=0",
                        os.path.join(SOURCE, page)], capture_output=True, text=True, timeout=60)
    return r.stdout.replace("\u2010", "-").replace("\u2212", "-")


def roff_block(text, after):
    """The lines between .nf and .fi that follow the line `after`, unescaped."""
    i = text.index(after)
    start = text.index(".nf\n", i) + 4
    return text[start:text.index(".fi\n", start)].replace("\\-", "-")


faults = []
for page in PAGES.values():
    # -ww: every warning; -z: no output. A warning is a fault.
    r = subprocess.run(["groff", "-man", "-ww", "-z", os.path.join(SOURCE, page)],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0 or r.stderr:
        faults.append(f"groff -man -ww -z {page}: {r.stderr.strip() or r.returncode}")

with open(os.path.join(SOURCE, PAGES["bootvar-agent"])) as f:
    agent_roff = f.read()
# The module's lines at load and unload, as its unit test expects them.
with open(os.path.join(SOURCE, "tests", "module", "module_test.cpp")) as f:
    expected = re.findall(r'"(DEBUG : [^"]*?)\\n"', f.read())
listed = re.findall(r'^\.B "(DEBUG : [^"]*)"$', agent_roff, re.M)
if not expected or sorted(set(listed)) != sorted(set(expected)):
    faults.append(f"bootvar-agent(8) lists the module's lines {listed}, its test expects {expected}")

# One text for snmpd.conf: the block of docs/install.md, copied into the man page.
with open(os.path.join(SOURCE, "docs", "install.md")) as f:
    readme = re.search(r"```\n(master agentx\n.*?)```", f.read(), re.S)
man_block = roff_block(agent_roff, "Append to Debian's stock\n.I /etc/snmp/snmpd.conf\n")
if not readme or readme.group(1) != man_block:
    faults.append("bootvar-agent(8)'s snmpd.conf lines differ from docs/install.md:\n" +
                  (readme.group(1) if readme else "(no block in docs/install.md)") + "--- man page:\n" + man_block)

for name, exe in PROGRAMS.items():
    usage = subprocess.run([os.path.join(BUILD, exe), "--help"], capture_output=True,
                           text=True, timeout=30).stdout
    text = page_text(name)
    tags = entry_tags(text)
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+|-[A-Za-z])\b", usage))
    if not options:
        faults.append(f"{name}: no options found in --help")
    for opt in sorted(options):
        if not re.search(r"(?<![\w-])" + re.escape(opt) + r"(?![\w-])", tags):
            faults.append(f"{name}(8/1) has no entry for {opt} of --help")
    if name == "bootvarctl":
        commands = re.findall(r"^  ([a-z]+)\b", usage, re.M)
        for cmd in commands:
            if not re.search(r"^(?:\.(?:B|BI|BR) )?" + cmd + r"\b", tags, re.M):
                faults.append(f"bootvarctl(1) has no entry for the command {cmd}")
        rendered = [l.strip() for l in render(PAGES[name]).splitlines()]
        # "  backup [--force] FILE      write ..." -> "backup [--force] FILE"
        for synopsis in re.findall(r"^  ([a-z]+(?: \S+)*)", usage, re.M):
            if not any(l == synopsis or l.startswith(synopsis + " ") for l in rendered):
                faults.append(f"bootvarctl(1) renders no entry \"{synopsis}\" (as --help has it)")

all_tags = "\n".join(entry_tags(page_text(n)) for n in PAGES)
settings = set()
for path in glob.glob(os.path.join(SOURCE, "**", "*.[ch]*"), recursive=True):
    if "/tests/" in path or "/bench/" in path or "/build" in path:
        continue
    with open(path, errors="replace") as f:
        settings |= set(re.findall(r'"(BOOTVAR_[A-Z_]+)"', f.read()))
with open(os.path.join(SOURCE, "packaging", "bootvar.env")) as f:
    settings |= set(re.findall(r"^#?(BOOTVAR_[A-Z_]+)=", f.read(), re.M))
# Names of the build and of compile-time paths are not settings.
settings -= {"BOOTVAR_VERSION"}
if len(settings) < 5:
    faults.append(f"too few settings found: {sorted(settings)}")
for s in sorted(settings):
    if not re.search(r"\b" + s + r"\b", all_tags):
        faults.append(f"no man page has an entry for {s}")

# A setting of the settings' table stops each program that reads it on a bad
# value: each such program's page has its entry.
READERS = {"kService": ["bootvard"], "kAgent": ["bootvar-agent"], "kCli": ["bootvarctl"]}
READERS["kAll"] = READERS["kService"] + READERS["kAgent"] + READERS["kCli"]
with open(os.path.join(SOURCE, "protocol", "settings.h")) as f:
    rows = re.findall(r'\{"(BOOTVAR_\w+)", Kind::\w+, [^{}]*?, (k\w+(?: *\| *k\w+)*)\},', f.read())
if len(rows) < 5:
    faults.append(f"too few rows found in protocol/settings.h: {rows}")
for s, readers in rows:
    for bit in re.split(r" *\| *", readers):
        for program in READERS.get(bit, [f"(unknown reader {bit})"]):
            if program not in PAGES:
                faults.append(f"{s}: {program}")
            elif not re.search(r"\b" + s + r"\b", entry_tags(page_text(program))):
                faults.append(f"{program}'s page has no entry for {s}, which it reads")

# The agent's own configuration directives (snmpd.conf lines).
agent_text = page_text("bootvar-agent")
directives = set()
for path in glob.glob(os.path.join(SOURCE, "agent", "*.cpp")):
    with open(path, errors="replace") as f:
        directives |= set(re.findall(r'"(bootvar[A-Z][A-Za-z]+)"', f.read()))
for d in sorted(directives):
    if not re.search(r"^\.(?:B|BI|BR) " + d + r"\b", agent_text, re.M):
        faults.append(f"bootvar-agent(8) has no entry for the directive {d}")

for f in faults:
    print(f)
print(f"{len(settings)} settings checked")
sys.exit(1 if faults else 0)
