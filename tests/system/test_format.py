"""scripts/format: the repository's .clang-format on the files named (or every
tracked C and C++ file), --check reporting without changing anything, and
refusals that change nothing."""

import os
import re
import shutil
import subprocess
import tempfile
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from bvdaemons import SOURCE  # noqa: E402

FORMAT = os.path.join(SOURCE, "scripts", "format")

# Laid out with 2-space indents: the tree's 4 make lines 2 to 5 change, where
# clang-format's own default (2) would leave the file as it is.
TWO_SPACE = "void f(int a) {\n  if (a) {\n    g();\n    h();\n  }\n}\n"
FOUR_SPACE = "void f(int a) {\n    if (a) {\n        g();\n        h();\n    }\n}\n"


def have_clang_format_14():
    for name in ("clang-format-14", "clang-format"):
        path = shutil.which(name)
        if path and "version 14." in subprocess.run([path, "--version"], capture_output=True,
                                                    text=True).stdout:
            return True
    return False


@unittest.skipUnless(have_clang_format_14(), "needs clang-format 14 (scripts/install-deps)")
class FormatTests(unittest.TestCase):
    def setUp(self):
        d = tempfile.TemporaryDirectory(prefix="bootvar-format-")
        self.addCleanup(d.cleanup)
        self.dir = d.name
        self.file = os.path.join(self.dir, "f.cpp")
        with open(self.file, "w") as f:
            f.write(TWO_SPACE)

    def run_format(self, *args, env=None, cwd=None):
        return subprocess.run([FORMAT, *args], capture_output=True, text=True, timeout=120,
                              env={**os.environ, **(env or {})}, cwd=cwd or self.dir)

    def content(self):
        with open(self.file) as f:
            return f.read()

    def test_check_then_format(self):
        r = self.run_format("--check", self.file)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, f"{self.file}: 4 line(s) would change\n")
        self.assertIn("1 of 1 file(s) not formatted (4 line(s))", r.stderr)
        self.assertEqual(self.content(), TWO_SPACE, "--check changes nothing")

        r = self.run_format("f.cpp")  # relative to where it is called from
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.content(), FOUR_SPACE)

        r = self.run_format("--check", "f.cpp")
        self.assertEqual((r.returncode, r.stdout), (0, "format: 1 file(s) formatted\n"), r.stderr)

    def test_refusals_change_nothing(self):
        link = os.path.join(self.dir, "link.cpp")
        os.symlink(self.file, link)
        cases = [
            ("a link", [link], {}, r"link\.cpp: not a regular file"),
            ("a missing file", [os.path.join(self.dir, "none.cpp")], {}, "not a regular file"),
            ("a link among good files", [self.file, link], {}, "not a regular file"),
            ("an unknown option", ["--fix", self.file], {}, r"unknown option --fix"),
            ("a program that is not there", [self.file], {"CLANG_FORMAT": "/nonexistent/cf"},
             r"clang-format 14 not found \(/nonexistent/cf\)"),
            ("a program that fails", ["--check", self.file], {"CLANG_FORMAT": "false"},
             r"false failed on .*f\.cpp"),
        ]
        for what, args, env, pattern in cases:
            with self.subTest(what):
                r = self.run_format(*args, env=env)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertRegex(r.stderr, pattern)
                self.assertEqual(self.content(), TWO_SPACE)

    def test_without_files_every_tracked_c_and_cpp_file(self):
        tracked = subprocess.run(["git", "ls-files", "*.c", "*.cpp", "*.h"], cwd=SOURCE,
                                 capture_output=True, text=True, check=True).stdout.split()
        # Called from elsewhere: the tree's files all the same.
        r = self.run_format("--check")
        self.assertIn(r.returncode, (0, 1), r.stderr)
        summary = re.search(r"(?:of )?(\d+) file\(s\)", r.stdout + r.stderr)
        self.assertIsNotNone(summary, r.stdout + r.stderr)
        self.assertEqual(int(summary.group(1)), len(tracked))
        named = [line.split(":")[0] for line in r.stdout.splitlines() if "would change" in line]
        self.assertTrue(set(named) <= set(tracked), set(named) - set(tracked))


@unittest.skipUnless(have_clang_format_14(), "needs clang-format 14 (scripts/install-deps)")
class FileListTests(unittest.TestCase):
    """Without files named: git's list in a checkout of the tree, the files
    found in a tree that is not one (a source archive, or a folder inside a
    repository that does not track it), never a build tree's or a hidden
    folder's."""

    def setUp(self):
        d = tempfile.TemporaryDirectory(prefix="bootvar-format-tree-")
        self.addCleanup(d.cleanup)
        self.top = d.name

    def make_tree(self, tree):
        files = {
            "ok.cpp": FOUR_SPACE,
            "sub/bad.h": TWO_SPACE,
            "build/CMakeCache.txt": "",
            "build/CMakeFiles/gen.c": TWO_SPACE,   # a build tree's own files
            "out/CMakeCache.txt": "",
            "out/gen.cpp": TWO_SPACE,              # a build tree of another name
            ".hidden/x.c": TWO_SPACE,
            "notes.txt": TWO_SPACE,
        }
        for rel, text in files.items():
            path = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(FORMAT, os.path.join(tree, "scripts", "format"))
        shutil.copy(os.path.join(SOURCE, ".clang-format"), tree)

    def check(self, tree):
        return subprocess.run([os.path.join(tree, "scripts", "format"), "--check"],
                              capture_output=True, text=True, timeout=120, cwd=self.top)

    def git(self, cwd, *args):
        subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)

    def test_lists(self):
        cases = [
            {"what": "a tree that is not a git checkout", "git": None,
             "files": 2, "listed": "not a git checkout"},
            {"what": "a folder of a repository that does not track it", "git": "outer",
             "files": 2, "listed": "not a git checkout"},
            {"what": "a git checkout: only the tracked files", "git": "own",
             "files": 1, "listed": "tracked by git"},
        ]
        for case in cases:
            with self.subTest(case["what"]):
                tree = os.path.join(self.top, case["what"].replace(" ", "_").replace(":", ""))
                os.makedirs(tree)
                self.make_tree(tree)
                if case["git"] == "outer":
                    self.git(self.top, "init", "-q")
                elif case["git"] == "own":
                    self.git(tree, "init", "-q")
                    self.git(tree, "add", "sub/bad.h")  # ok.cpp stays untracked
                r = self.check(tree)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stdout, "sub/bad.h: 4 line(s) would change\n")
                self.assertIn(f"1 of {case['files']} file(s) not formatted", r.stderr)

                # Formatted, the same list passes and says where it came from.
                with open(os.path.join(tree, "sub", "bad.h"), "w") as f:
                    f.write(FOUR_SPACE)
                r = self.check(tree)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(f"format: {case['files']} file(s) formatted", r.stdout)
                self.assertIn(case["listed"], r.stdout)


if __name__ == "__main__":
    unittest.main()
