"""The man-page check against pages with one entry taken out: each such
page fails it with a line naming what lost its entry, though the name is
still in the page (the synopsis, another entry's text); the pages as they
are pass. Run by ctest with the build and source folders as arguments."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_man_pages.py")


def without_entry(roff, name):
    """roff with the .TP paragraph whose tag names name removed: from its
    .TP to the next .TP or section."""
    lines = roff.splitlines(keepends=True)
    out, i = [], 0
    removed = False
    while i < len(lines):
        tag = lines[i + 1] if i + 1 < len(lines) else ""
        if lines[i].startswith(".TP") and name in tag.replace("\\-", "-") and not removed:
            i += 1
            while i + 1 < len(lines) and not lines[i + 1].startswith((".TP", ".SH")):
                i += 1
            i += 1
            removed = True
            continue
        out.append(lines[i])
        i += 1
    assert removed, f"no entry for {name}"
    return "".join(out)


class CheckManPages(unittest.TestCase):
    def run_check(self, page=None, edit=None):
        """The check on a copy of the sources whose page (a path under
        man/) went through edit; its exit status and output."""
        with tempfile.TemporaryDirectory(prefix="bootvar-man-") as tmp:
            for entry in os.listdir(SOURCE):
                if entry != "man" and not entry.startswith((".", "build")):
                    os.symlink(os.path.join(SOURCE, entry), os.path.join(tmp, entry))
            shutil.copytree(os.path.join(SOURCE, "man"), os.path.join(tmp, "man"))
            if page:
                path = os.path.join(tmp, page)
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(edit(text))
            r = subprocess.run([sys.executable, CHECK, BUILD, tmp], capture_output=True, text=True,
                               timeout=60)
            return r.returncode, r.stdout + r.stderr

    def test_pages_as_they_are_pass(self):
        rc, out = self.run_check()
        self.assertEqual(rc, 0, out)

    def test_an_entry_taken_out_fails(self):
        cases = [
            # page, the name whose entry goes, what the failure says
            ("man/bootvard.8", "--log-file", ["bootvard(8/1) has no entry for --log-file of --help"]),
            ("man/bootvarctl.1", "--state-dir",
             ["bootvarctl(8/1) has no entry for --state-dir of --help"]),
            ("man/bootvar-agent.8", "-m ", ["bootvar-agent(8/1) has no entry for -m of --help"]),
            # The command's tag names its option too.
            ("man/bootvarctl.1", "\\fBbackup\\fR",
             ["bootvarctl(8/1) has no entry for --force of --help",
              "bootvarctl(1) has no entry for the command backup",
              'bootvarctl(1) renders no entry "backup [--force] FILE" (as --help has it)']),
            ("man/bootvard.8", "BOOTVAR_HISTORY_KEEP",
             ["no man page has an entry for BOOTVAR_HISTORY_KEEP",
              "bootvard's page has no entry for BOOTVAR_HISTORY_KEEP, which it reads"]),
            # Another page's entry does not stand for the page of a program
            # that refuses to start on a bad value.
            ("man/bootvarctl.1", "BOOTVAR_TRACE_DEBUG_LEVEL",
             ["bootvarctl's page has no entry for BOOTVAR_TRACE_DEBUG_LEVEL, which it reads"]),
        ]
        for page, name, message in cases:
            with self.subTest(name=name):
                word = re.sub(r"\\f[BIR]", "", name).strip().split()[-1]

                def edit(text):
                    out = without_entry(text, name)
                    # The name stays in the page: in the synopsis for an
                    # option, in a sentence for the others.
                    if word not in out.replace("\\-", "-"):
                        out += f".PP\nSee also {word}.\n"
                    self.assertIn(word, out.replace("\\-", "-"))
                    return out

                rc, out = self.run_check(page, edit)
                self.assertEqual(rc, 1, out)
                self.assertEqual([line for line in out.splitlines() if "entry" in line], message)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
