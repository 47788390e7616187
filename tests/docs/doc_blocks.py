"""The fenced blocks of the tree's Markdown pages and their markers.

Every fenced block (``` or ~~~) of every Markdown page a user reads has a
marker on the line right above its opening fence, saying what becomes of it:

  <!-- run: NAME -->      commands run by tests/docs against daemons of the
                          suite's harness (tests/support/bvdaemons.py)
  <!-- deploy: NAME -->   commands run by the deployment test on a booted
                          Debian 12 (tests/deploy/deploy.py; docs/install.md)
  <!-- text: NAME -->     a configuration text or printed output, compared
                          by tests/docs with what the code uses or prints,
                          or used by one of its runs as it is written
  <!-- not run: REASON -->  neither, on purpose, and why

A block without one, a marker without a block, an unknown kind and a name
marked twice are faults (faults()), so a new block cannot slip in unchecked.
"""

import os
import re

MARKER = re.compile(r"^<!-- (run|deploy|text|not run): (.*?) -->$")
ANY_MARKER = re.compile(r"^<!-- ([a-z ]+): ")
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
NAME = re.compile(r"^[a-z0-9][a-z0-9-]*$")


class Block:
    def __init__(self, path, line, info, marker, body):
        self.path = path        # relative to the tree
        self.line = line        # of the opening fence, from 1
        self.info = info        # what follows the fence (sh, console, ...)
        self.marker = marker    # (kind, name or reason), or None
        self.body = body        # the lines between the fences, each with its newline

    @property
    def kind(self):
        return self.marker[0] if self.marker else None

    @property
    def name(self):
        return self.marker[1] if self.marker else None

    def where(self):
        return f"{self.path}:{self.line}"


def pages(top):
    """The Markdown pages of the tree at top, relative to it, sorted: every
    *.md but in hidden folders and build trees (a folder with a
    CMakeCache.txt), as scripts/format takes files outside a checkout."""
    out = []
    for d, dirs, files in os.walk(top):
        dirs[:] = sorted(x for x in dirs if not x.startswith(".") and
                         not os.path.exists(os.path.join(d, x, "CMakeCache.txt")))
        out += [os.path.relpath(os.path.join(d, f), top) for f in files if f.endswith(".md")]
    return sorted(out)


def parse(path, text):
    """(blocks, faults) of one page's text; path names it in both."""
    blocks, faults = [], []
    lines = text.splitlines(keepends=True)
    pending = None        # a marker line waiting for its block: (line number, kind, name)
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        m = FENCE.match(line)
        if not m:
            mm = MARKER.match(line)
            if pending is not None and line.strip():
                faults.append(f"{path}:{pending[0]}: marker '{pending[1]}: {pending[2]}' is not "
                              f"right above a fenced block")
                pending = None
            if mm:
                pending = (i + 1, mm.group(1), mm.group(2).strip())
            elif ANY_MARKER.match(line):
                faults.append(f"{path}:{i + 1}: unknown marker {line!r} (run, deploy, text, not run)")
            i += 1
            continue
        fence, info = m.group(2), m.group(3).strip()
        end = i + 1
        close = re.compile(r"^\s*" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}\s*$")
        while end < len(lines) and not close.match(lines[end].rstrip("\n")):
            end += 1
        if end == len(lines):
            faults.append(f"{path}:{i + 1}: fenced block never closed")
        marker = None
        if pending is not None and pending[0] == i:
            marker = (pending[1], pending[2])
        else:
            faults.append(f"{path}:{i + 1}: fenced block ```{info} has no marker on the line above "
                          f"(<!-- run: NAME -->, <!-- text: NAME -->, <!-- not run: REASON -->; "
                          f"see tests/docs/doc_blocks.py)")
        pending = None
        blocks.append(Block(path, i + 1, info, marker, "".join(lines[i + 1:end])))
        i = end + 1
    if pending is not None:
        faults.append(f"{path}:{pending[0]}: marker '{pending[1]}: {pending[2]}' is not right above "
                      f"a fenced block")
    for b in blocks:
        if b.kind in ("run", "deploy", "text") and not NAME.match(b.name):
            faults.append(f"{b.where()}: '{b.name}' is not a name (lower case, digits, '-')")
        if b.kind == "not run" and len(b.name.split()) < 3:
            faults.append(f"{b.where()}: 'not run' needs its reason, got {b.name!r}")
    return blocks, faults


def scan(top):
    """(blocks, faults) of every page of the tree at top; a name is one
    block's alone within its kind."""
    blocks, faults = [], []
    for p in pages(top):
        with open(os.path.join(top, p), encoding="utf-8") as f:
            b, fl = parse(p, f.read())
        blocks += b
        faults += fl
    seen = {}
    for b in blocks:
        if b.kind in ("run", "deploy", "text"):
            key = (b.kind, b.name)
            if key in seen:
                faults.append(f"{b.where()}: '{b.kind}: {b.name}' is marked already at {seen[key]}")
            seen.setdefault(key, b.where())
    return blocks, faults


def substitute(text, table):
    """text with each (literal, replacement) of table replaced, in order;
    a literal that text does not hold is a fault (the doc changed and the
    substitution would silently do nothing)."""
    for old, new in table:
        if old not in text:
            raise AssertionError(f"placeholder {old!r} not in the block:\n{text}")
        text = text.replace(old, new)
    return text
