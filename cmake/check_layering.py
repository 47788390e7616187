#!/usr/bin/env python3
"""Checks that every component reaches another only through its targets.

Reads the manifest CMake writes (build/layering.json: each target's folder,
sources, the include directories it compiles with and those it exports) and
fails when
  - a target compiles with an include directory of the source tree that no
    target exports (the repository's root, another component's folder);
  - a target reaches a component of a layer above its own, or the module
    reaches anything but the records and the platform's declarations;
  - a quoted include resolves outside the target's own folder and its
    include directories (a "../" path into another component), or from the
    repository's root, or through a directory wider than that of the target
    the header belongs to ("records/x.h" through the module's folder).

Run by the build before any target compiles (cmake/layering.cmake): with
--stamp it writes that file when the tree passes, and with --depfile it
lists every file it read as the stamp's dependencies, so the step runs
again when a source or a header changes.
"""
import argparse
import json
import os
import re
import sys

# Layers, from the bottom: a target may use the targets of lower layers.
LAYERS = {
    "bootvar_records": 0, "platform_headers": 0,
    "bootvar_protocol": 1,
    "platutil": 2, "plattrace": 2, "plattrace_reader": 2, "platresult": 2,
    "bootvarsnmp": 3, "bootvarsnmp_headers": 3, "bootvard_core": 3,
    "bootvard": 3, "bootvard_release": 3, "bootvar-agent": 3, "agent_parts": 3,
    "bootvarctl_lib": 3, "bootvarctl": 3,
}
TOP = 4  # tests, bench and anything else built on the components
# The module uses nothing but its records and the platform's declarations.
ONLY = {"bootvarsnmp": {"bootvar_records", "platform_headers"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def inside(path, folder):
    return os.path.commonpath([path, folder]) == folder


def main(manifest_path, depfile=None, stamp=None):
    with open(manifest_path) as f:
        manifest = json.load(f)
    read = [os.path.realpath(manifest_path)]
    root = os.path.realpath(manifest["root"])
    targets = manifest["targets"]

    def split(s):
        return [os.path.realpath(x) for x in s.split("|") if x]

    exporters = {}  # include directory -> the targets that export it
    o_dir = {t["name"]: t["dir"] for t in targets}
    for t in targets:
        for d in split(t["exports"]):
            exporters.setdefault(d, set()).add(t["name"])

    errors = []
    for t in targets:
        name, folder = t["name"], os.path.realpath(t["dir"])
        layer = LAYERS.get(name, TOP)
        dirs = [d for d in split(t["include"]) if inside(d, root)]
        for d in dirs:
            owners = exporters.get(d, set())
            if not owners:
                errors.append(f"{name}: include directory {os.path.relpath(d, root) or '.'} "
                              "is no target's (reach a component through its target)")
                continue
            # The targets of one folder are one component (a program and its library).
            if name in owners or any(o_dir.get(o) == t["dir"] for o in owners):
                continue
            if name in ONLY and not owners & ONLY[name]:
                errors.append(f"{name}: reaches {', '.join(sorted(owners))}; it may use only "
                              f"{', '.join(sorted(ONLY[name]))}")
            low = min(LAYERS.get(o, TOP) for o in owners)
            if low >= layer and layer < TOP:
                errors.append(f"{name} (layer {layer}) reaches {', '.join(sorted(owners))} "
                              f"(layer {low}): not below it")
        # Sources, then the headers they include from the target's own folder
        # or its own exported directories; another target's headers are
        # checked as that target's.
        own = [folder] + [d for d in split(t["exports"])]
        queue = []
        if t["type"] == "INTERFACE_LIBRARY":
            for d in split(t["exports"]):
                if inside(d, root):
                    for dp, _, files in os.walk(d):
                        queue += [os.path.join(dp, x) for x in files if x.endswith((".h", ".hpp"))]
        for s in t["sources"].split("|"):
            if s:
                queue.append(os.path.realpath(os.path.join(folder, s)))
        seen = set()
        while queue:
            src = queue.pop()
            if src in seen or not os.path.isfile(src):
                continue
            seen.add(src)
            if not src.endswith((".c", ".cc", ".cpp", ".h", ".hpp")):
                continue
            with open(src, errors="replace") as f:
                text = f.read()
            read.append(src)
            for inc in INCLUDE.findall(text):
                where = os.path.relpath(src, root)
                here = os.path.realpath(os.path.join(os.path.dirname(src), inc))
                if os.path.isfile(here):
                    if not any(inside(here, o) for o in own):
                        errors.append(f"{name}: {where} includes \"{inc}\", outside its folder "
                                      "and its targets")
                        continue
                    queue.append(here)
                    continue
                found = via = None
                for d in dirs:
                    cand = os.path.realpath(os.path.join(d, inc))
                    if os.path.isfile(cand):
                        found, via = cand, d
                        break
                if found is None:
                    # Outside the tree (Net-SNMP, SQLite, a generated file) or missing:
                    # the compiler has the last word, unless the name is one of ours.
                    if os.path.isfile(os.path.join(root, inc)):
                        errors.append(f"{name}: {where} includes \"{inc}\" from the repository's "
                                      "root; link the target that provides it")
                    continue
                if any(inside(found, o) for o in own):
                    queue.append(found)
                    continue
                # Through the directory of the target that holds the header,
                # not a wider one that happens to contain it.
                holder = max((d for d in exporters if inside(found, d)), key=len, default=via)
                if holder != via:
                    errors.append(f"{name}: {where} includes \"{inc}\" through "
                                  f"{os.path.relpath(via, root)}; it is "
                                  f"{', '.join(sorted(exporters[holder]))}'s: link that target")

    if depfile:
        write_depfile(depfile, stamp or manifest_path, read)
    for e in sorted(set(errors)):
        print("layering:", e)
    if errors:
        print(f"layering: {len(set(errors))} problem(s)")
        if stamp and os.path.exists(stamp):
            os.unlink(stamp)  # the next build checks again, whatever the times say
        return 1
    if stamp:
        with open(stamp, "w") as f:
            f.write(f"{len(targets)} targets, {len(set(read)) - 1} files\n")
    else:
        print(f"layering: {len(targets)} targets, every include through a target")
    return 0


def write_depfile(path, output, inputs):
    """A make-style rule: `output` depends on every file in `inputs`."""
    def esc(p):
        return p.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")
    lines = [esc(output) + ":"] + [esc(p) for p in sorted(set(inputs))]
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(" \\\n  ".join(lines) + "\n")
    os.replace(tmp, path)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("manifest", help="layering.json, as CMake writes it")
    ap.add_argument("--depfile", help="write the files read as make dependencies of the stamp")
    ap.add_argument("--stamp", help="touch this file when the tree passes")
    a = ap.parse_args()
    sys.exit(main(a.manifest, a.depfile, a.stamp))
