#!/usr/bin/env python3
"""A crossing include fails the build, not only the layering test: in a copy
of the tree, an include by a "../" path that compiles (the protocol's header,
which the trace library links anyway) is planted into a header and then into
a source of the trace library, and building that library must fail with the
file, the include and the rule; taken out again, the build passes."""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = {".git", "__pycache__"}
TARGET = "plattrace"
CROSSING = '#include "../../protocol/byte_span.h"\n'
RULE = "outside its folder and its targets"


def build(cmake, tree, bld):
    r = subprocess.run([cmake, "--build", bld, "--target", TARGET, "-j", "2"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def main(source, cmake):
    with tempfile.TemporaryDirectory(prefix="bootvar-layering-build-") as tmp:
        tree, bld = os.path.join(tmp, "src"), os.path.join(tmp, "build")

        def ignore(d, names):
            return [n for n in names if n in SKIP or (d == source and n.startswith("build"))]
        shutil.copytree(source, tree, symlinks=True, ignore=ignore)
        r = subprocess.run([cmake, "-S", tree, "-B", bld, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            print("the copy does not configure:\n" + r.stdout[-3000:])
            return 1

        failed = 0

        def expect_pass(what):
            nonlocal failed
            rc, out = build(cmake, tree, bld)
            if rc != 0:
                print(f"FAIL {what}: the build fails:\n{out[-3000:]}")
                failed += 1
            else:
                print(f"ok   {what}: builds")

        def expect_refused(what, rel):
            nonlocal failed
            rc, out = build(cmake, tree, bld)
            want = f"{rel} includes \"{CROSSING.split(chr(34))[1]}\", {RULE}"
            if rc == 0 or want not in out:
                print(f"FAIL {what}: rc {rc}, wanted {want!r} in:\n{out[-3000:]}")
                failed += 1
            else:
                print(f"ok   {what}: refused ({want})")

        expect_pass("the tree as it is")
        for rel in ("platform-libs/trace/trace_internal.h", "platform-libs/trace/trace.cpp"):
            path = os.path.join(tree, rel)
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(CROSSING + text)
            expect_refused(f"a crossing include planted in {rel}", rel)
            with open(path, "w") as f:
                f.write(text)
            expect_pass(f"{rel} restored")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
