"""Every option the three programs print in --help, and every BOOTVAR_
setting the sources read or the shipped settings file names, is in the
man pages; every command of bootvarctl's usage has its entry."""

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


def page_text(name):
    with open(os.path.join(SOURCE, PAGES[name])) as f:
        roff = f.read()
    # roff escapes of the plain characters the checks look for
    return roff.replace("\\-", "-").replace("\\fB", "").replace("\\fI", "").replace("\\fR", "")


faults = []
for name, exe in PROGRAMS.items():
    usage = subprocess.run([os.path.join(BUILD, exe), "--help"], capture_output=True,
                           text=True, timeout=30).stdout
    text = page_text(name)
    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+|-[A-Za-z])\b", usage))
    if not options:
        faults.append(f"{name}: no options found in --help")
    for opt in sorted(options):
        if not re.search(r"(?<![\w-])" + re.escape(opt) + r"(?![\w-])", text):
            faults.append(f"{name}(8/1) lacks {opt} of --help")
    if name == "bootvarctl":
        commands = re.findall(r"^  ([a-z]+)\b", usage, re.M)
        for cmd in commands:
            if not re.search(r"^\.(?:B|BI|BR) " + cmd + r"\b", text, re.M):
                faults.append(f"bootvarctl(1) has no entry for the command {cmd}")

all_pages = "".join(page_text(n) for n in PAGES)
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
    if s not in all_pages:
        faults.append(f"no man page documents {s}")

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
