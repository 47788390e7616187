#!/usr/bin/env python3
"""A component that is missing stops the configuration, naming it: a copy of
the tree without one component folder (and one without a test folder) must
fail to configure with that folder in the message."""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = {".git", "__pycache__"}


def configure_without(source, cmake, folder):
    with tempfile.TemporaryDirectory(prefix="bootvar-missing-") as tmp:
        tree = os.path.join(tmp, "src")
        def ignore(d, names):
            return [n for n in names if n in SKIP or (d == source and n.startswith("build"))]
        shutil.copytree(source, tree, symlinks=True, ignore=ignore)
        shutil.rmtree(os.path.join(tree, folder))
        r = subprocess.run([cmake, "-S", tree, "-B", os.path.join(tmp, "build")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return r.returncode, r.stdout


def main(source, cmake):
    failed = 0
    cases = [("protocol", "component protocol is missing"),
             ("agent", "component agent is missing"),
             (os.path.join("tests", "fuzz", "cli"), "test folder tests/fuzz/cli is missing")]
    for folder, expect in cases:
        rc, out = configure_without(source, cmake, folder)
        if rc == 0 or expect not in out:
            print(f"FAIL without {folder}: rc {rc}, wanted {expect!r} in:\n{out[-2000:]}")
            failed += 1
        else:
            print(f"ok   without {folder}: {expect}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
