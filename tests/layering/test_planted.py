#!/usr/bin/env python3
"""The layering check catches each kind of crossing, planted one at a time
into the build's own manifest (which passes as it is)."""
import contextlib
import copy
import io
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
import check_layering  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PLANTED = os.path.join(HERE, "planted")


def run(manifest):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(manifest, f)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            rc = check_layering.main(f.name)
    finally:
        os.unlink(f.name)
    return rc, out.getvalue()


def target(manifest, name):
    return next(t for t in manifest["targets"] if t["name"] == name)


def exported(manifest, name):
    return target(manifest, name)["exports"].split("|")[0]


def plant_unit(source, include=""):
    def plant(m):
        m["targets"].append({"name": "planted", "type": "EXECUTABLE", "dir": PLANTED,
                             "sources": source, "include": include, "exports": ""})
    return plant


def add_include(name, of):
    def plant(m):
        t = target(m, name)
        t["include"] += "|" + exported(m, of)
    return plant


CASES = [
    {"what": "a relative path into another component", "plant": plant_unit("cross.cpp"),
     "expect": "includes \"../../../service/src/store.h\", outside its folder"},
    {"what": "another component's header from the root", "plant": plant_unit("from_root.cpp"),
     "expect": "includes \"service/src/store.h\" from the repository's root"},
    {"what": "the records through the module's folder",
     "plant": lambda m: plant_unit("through_module.cpp", exported(m, "bootvarsnmp_headers"))(m),
     "expect": "includes \"records/bootvar_records.h\" through feature/bootvar/snmp; "
               "it is bootvar_records's"},
    {"what": "the repository's root as an include directory",
     "plant": lambda m: plant_unit("plain.cpp", m["root"])(m),
     "expect": "include directory . is no target's"},
    {"what": "the module reaching the protocol",
     "plant": add_include("bootvarsnmp", "bootvar_protocol"),
     "expect": "bootvarsnmp: reaches bootvar_protocol; it may use only"},
    {"what": "a platform library reaching the service",
     "plant": add_include("platutil", "bootvard_core"),
     "expect": "platutil (layer 2) reaches bootvard_core (layer 3): not below it"},
    {"what": "the protocol reaching a platform library",
     "plant": add_include("bootvar_protocol", "plattrace_reader"),
     "expect": "bootvar_protocol (layer 1) reaches plattrace_reader (layer 2)"},
]


def main(path):
    with open(path) as f:
        manifest = json.load(f)
    rc, out = run(manifest)
    failed = 0
    if rc != 0:
        print("the build's own manifest does not pass:\n" + out)
        failed += 1
    for case in CASES:
        m = copy.deepcopy(manifest)
        case["plant"](m)
        rc, out = run(m)
        if rc == 0 or case["expect"] not in out:
            print(f"FAIL {case['what']}: rc {rc}, wanted {case['expect']!r} in:\n{out}")
            failed += 1
        else:
            print(f"ok   {case['what']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
