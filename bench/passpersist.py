#!/usr/bin/python3
"""The configuration table as an administrator would serve it without the
module: a pass_persist script for a stock snmpd that keeps every row in
memory. Rows come from a file of lines INDEX<TAB>SYSTEM<TAB>KICKSTART, the
same file the benchmark loads into the service.

Usage (snmpd.conf):
    pass_persist .1.3.6.1.4.1.32473.9.195.1.2 /usr/bin/python3 passpersist.py ROWS.tsv
"""
import bisect
import os
import sys

# The table's identifier and columns come from the MIB, through the tests' helper.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import bvwire  # noqa: E402

BASE = tuple(int(a) for a in bvwire.CONF.split("."))
COLUMNS = tuple(c.number for c in bvwire.CONF_COLUMNS)
WRITABLE = {bvwire.SYSTEM: 0, bvwire.KICKSTART: 1}   # column -> position in the row's pair of lists


def load(path):
    rows = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3 or not parts[0].isdigit():
                continue
            rows[int(parts[0])] = [parts[1], parts[2]]
    return rows


def parse_oid(text):
    try:
        return tuple(int(x) for x in text.strip().strip(".").split(".") if x != "")
    except ValueError:
        return ()


def fmt_oid(oid):
    return "." + ".".join(str(x) for x in oid)


class Table:
    def __init__(self, rows):
        self.rows = rows
        self.indexes = sorted(rows)
        # Column-major order is SNMP order: every row of column 1, then 2...
        self.keys = [BASE + (c, i) for c in COLUMNS for i in self.indexes]

    def value(self, oid):
        col, idx = oid[len(BASE)], oid[len(BASE) + 1]
        if col in WRITABLE:
            return self.rows[idx][WRITABLE[col]]
        return ""

    def get(self, oid):
        if len(oid) != len(BASE) + 2 or oid[:len(BASE)] != BASE:
            return None
        if oid[-2] not in COLUMNS or oid[-1] not in self.rows:
            return None
        return oid

    def getnext(self, oid):
        pos = bisect.bisect_right(self.keys, oid)
        return self.keys[pos] if pos < len(self.keys) else None


def main():
    table = Table(load(sys.argv[1]) if len(sys.argv) > 1 else {})
    out = sys.stdout
    inp = sys.stdin
    while True:
        cmd = inp.readline()
        if not cmd:
            return
        cmd = cmd.strip()
        if cmd == "PING":
            out.write("PONG\n")
        elif cmd in ("get", "getnext"):
            oid = parse_oid(inp.readline())
            hit = table.get(oid) if cmd == "get" else table.getnext(oid)
            if hit is None:
                out.write("NONE\n")
            else:
                out.write("%s\nstring\n%s\n" % (fmt_oid(hit), table.value(hit)))
        elif cmd == "set":
            oid = parse_oid(inp.readline())
            typed = inp.readline().rstrip("\n")
            kind, _, val = typed.partition(" ")
            hit = table.get(oid)
            if hit is None or hit[-2] not in WRITABLE:
                out.write("not-writable\n")
            elif kind != "string":
                out.write("wrong-type\n")
            else:
                if len(val) >= 2 and val[0] == '"' and val[-1] == '"':
                    val = val[1:-1]
                if len(val.encode()) > 255:
                    out.write("wrong-length\n")
                else:
                    table.rows[hit[-1]][WRITABLE[hit[-2]]] = val
                    out.write("DONE\n")
        else:
            out.write("NONE\n")
        out.flush()


if __name__ == "__main__":
    main()
