#!/usr/bin/env python3
"""ELF contract of libbootvarsnmp.so, checked with readelf on the built file.

The agent loads the module with dlopen and provides Net-SNMP; the module
must therefore carry no C++ runtime, no Net-SNMP library and no start files,
and must export exactly its MIB entry points.
"""
import re
import subprocess
import sys

EXPORTS = {
    "_init", "_fini",
    "init_ovrin_ent_ext_mib", "deinit_ovrin_ent_ext_mib", "get_ovrin_ent_ext_mib",
    "ovrin_ent_ext_mib_variables", "ovrin_ent_ext_mib_variables_oid",
    "ovrin_ent_ext_mib_variables_oid1", "ovrin_ent_ext_mib_variables_oid2",
    "get_oeExtPhysicalProcessorTable",
    "entPhysicalProcessorEntry_hton", "entPhysicalProcessorEntry_ntoh",
    "get_oeExtConfigRegTable",
    "set_oeExtSysBootImageList", "set_oeExtKickstartImageList", "set_oeExtConfigRegNext",
    "set_oeConfigEntry",
}
NETSNMP_CALLS = {
    "register_mib", "unregister_mib", "header_generic", "snmp_oid_compare",
    "snmp_set_detail", "snmp_get_do_debugging", "debugmsgtoken", "debugmsg",
}
PLATFORM_CALLS = {
    "msg_transact", "agent_reply_queue", "agent_session_id", "agent_user_name",
    "agent_log_error", "trace_history_skip", "trace_history_add", "trace_debug_on",
    "trace_debug_print", "trace_module_name", "result_text",
}
ALLOWED_NEEDED = {
    "libc.so.6", "libpthread.so.0",
    "libplatutil.so", "libplattrace.so", "libplatresult.so",
}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True,
                          text=True).stdout


def dyn_symbols(path):
    """(name, value, type, bind, ndx) of every dynamic symbol."""
    out = []
    for line in readelf("--dyn-syms", path).splitlines():
        f = line.split()
        if len(f) >= 8 and f[0].endswith(":") and f[0][:-1].isdigit():
            name = f[7].split("@")[0]
            if name:
                out.append((name, int(f[1], 16), f[3], f[4], f[6]))
    return out


def main():
    lib, libc = sys.argv[1], sys.argv[2]
    faults = []

    header = readelf("-h", lib)
    if not re.search(r"Class:\s+ELF32", header):
        faults.append("not ELF32")
    if not re.search(r"Machine:\s+Intel 80386", header):
        faults.append("not i386")

    dynamic = readelf("-d", lib)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
    if not needed <= ALLOWED_NEEDED:
        faults.append(f"unexpected DT_NEEDED: {sorted(needed - ALLOWED_NEEDED)}")
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[(.+?)\]", dynamic)
    if soname != ["libbootvarsnmp.so"]:
        faults.append(f"soname {soname}")
    for tag in ("INIT_ARRAY", "FINI_ARRAY", "PREINIT_ARRAY"):
        m = re.search(r"\(" + tag + r"SZ\)\s+(\d+)", dynamic)
        if m and int(m.group(1)) != 0:
            faults.append(f"{tag} holds {m.group(1)} bytes")

    syms = dyn_symbols(lib)
    defined = {s[0]: s for s in syms if s[4] != "UND"}
    for tag, entry in (("INIT", "_init"), ("FINI", "_fini")):
        m = re.search(r"\(" + tag + r"\)\s+0x([0-9a-f]+)", dynamic)
        if not m:
            faults.append(f"no DT_{tag}")
        elif entry not in defined or defined[entry][1] != int(m.group(1), 16):
            faults.append(f"DT_{tag} is not {entry}")

    exported = {s[0] for s in syms if s[4] != "UND" and s[3] in ("GLOBAL", "WEAK", "UNIQUE")}
    if exported != EXPORTS:
        faults.append(f"exports differ: extra {sorted(exported - EXPORTS)}, "
                      f"missing {sorted(EXPORTS - exported)}")
    unique = [s[0] for s in syms if s[3] == "UNIQUE"]
    for line in readelf("-s", lib).splitlines():
        if " UNIQUE " in line:
            unique.append(line.split()[-1])
    if unique:
        faults.append(f"STB_GNU_UNIQUE symbols: {sorted(set(unique))}")

    libc_defined = {s[0] for s in dyn_symbols(libc) if s[4] != "UND"}
    undefined = {s[0] for s in syms if s[4] == "UND"}
    stray = sorted(u for u in undefined
                   if u not in NETSNMP_CALLS and u not in PLATFORM_CALLS
                   and u not in libc_defined)
    if stray:
        faults.append(f"undefined symbols outside Net-SNMP, platform and libc: {stray}")

    for line in readelf("-S", lib).splitlines():
        m = re.search(r"\]\s+(\.init_array|\.fini_array|\.ctors|\.dtors|\.preinit_array)\s+\S+"
                      r"\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m and int(m.group(2), 16) != 0:
            faults.append(f"section {m.group(1)} has content")

    for f in faults:
        print("FAIL:", f)
    if not faults:
        print(f"ok: {lib}: {len(exported)} exports, needed {sorted(needed)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
