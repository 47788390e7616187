#!/usr/bin/env python3
"""Which time_t each binary was built with, read from what it imports from
the C library: glibc on i386 has a 64-bit-time twin of every call that takes
a time or a struct stat (time -> __time64, stat -> __stat64_time64, gmtime_r
-> __gmtime64_r, ...).

usage: check_time_abi.py LIBC --time64 FILE... --net-snmp-abi FILE...
  --time64        must import no call that has a 64-bit-time twin
  --net-snmp-abi  must import no 64-bit-time twin (Net-SNMP's i386 ABI)
"""
import subprocess
import sys


def dynsyms(path, undefined):
    args = ["nm", "-D", "--undefined-only" if undefined else "--defined-only", path]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        name = line.split()[-1]
        names.add(name.split("@")[0])
    return names


def twins_of(name, libc):
    cands = {f"__{name}64", f"__{name}_time64", f"__{name}64_time64"}
    if name.endswith("_r"):
        cands.add(f"__{name[:-2]}64_r")
    return cands & libc


def main():
    libc = dynsyms(sys.argv[1], undefined=False)
    mode, bad = None, []
    checked = 0
    for arg in sys.argv[2:]:
        if arg in ("--time64", "--net-snmp-abi"):
            mode = arg
            continue
        imports = dynsyms(arg, undefined=True)
        checked += 1
        if mode == "--time64":
            old = sorted(n for n in imports if twins_of(n, libc))
            if old:
                bad.append(f"{arg}: 32-bit time calls {', '.join(old)}")
        else:
            new = sorted(n for n in imports if n.startswith("__") and
                         any(n in twins_of(b, libc) for b in _bases(n)))
            if new:
                bad.append(f"{arg}: 64-bit time calls {', '.join(new)} (Net-SNMP's ABI is 32-bit)")
    for b in bad:
        print("FAIL:", b)
    if not bad:
        print(f"time ABI as intended in {checked} files")
    return 1 if bad else 0


def _bases(twin):
    """Names whose twin this could be: __time64 -> time, __stat64_time64 ->
    stat/stat64, __gmtime64_r -> gmtime_r."""
    core = twin[2:]
    out = set()
    for suffix in ("64_time64", "_time64", "64"):
        if core.endswith(suffix):
            out.add(core[: -len(suffix)])
    if core.endswith("64_r"):
        out.add(core[:-4] + "_r")
    out |= {b + "64" for b in list(out)}
    return out


if __name__ == "__main__":
    sys.exit(main())
