"""Every option the three programs print in --help, and every BOOTVAR_
setting the sources read or the shipped settings file names, has an entry
in the man pages (a paragraph whose tag names it: the line after .TP);
every command of bootvarctl's usage has its entry. A name only mentioned
(in the synopsis, or in another entry's text) is not an entry."""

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


faults = []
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
            if not re.search(r"^\.(?:B|BI|BR) " + cmd + r"\b", tags, re.M):
                faults.append(f"bootvarctl(1) has no entry for the command {cmd}")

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

for f in faults:
    print(f)
print(f"{len(settings)} settings checked")
sys.exit(1 if faults else 0)
