"""The layers of the library, as the README's Layout table lists them, hold
for the tree: every folder of cgi/ is a row, each row names exactly the units
its folder holds (a unit is a .h or .cpp stem; NAME_internal.h belongs to
NAME), and no file includes a header of a folder listed below its own.
app/, the program, may include any layer. tests/ mirrors the layers: each of
its folders is a layer's, whose suite.cmake builds LAYER_tests, or one the
README's Layout names (tests/NAME/). And every path of the tree that a
source file, a test or a document names exists.

    python3 tests/layout/layers_test.py [-v]"""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
CGI = os.path.join(ROOT, "cgi")
INCLUDE = re.compile(r'^\s*#\s*include\s+"cgi/([a-z_]+)/([a-z_0-9]+)\.h"', re.M)


def table():
    """The Layout table's rows: (folder, [units]) in order, app/ last."""
    rows = []
    for line in layout_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[1].startswith("`"):
            continue
        m = re.match(r"`([a-z]+)/`(?::\s*(.*))?$", cells[1])
        if not m:
            continue
        units = re.findall(r"`([a-z_0-9]+)`", m.group(2) or "")
        rows.append((m.group(1), units))
    return rows


def layout_text():
    """The README's Layout section."""
    with open(README, encoding="utf-8") as f:
        return f.read().split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]


def units_of(folder):
    """The unit stems of cgi/folder: NAME.h, NAME.cpp and NAME_internal.h give NAME."""
    stems = set()
    for name in os.listdir(os.path.join(CGI, folder)):
        stem, ext = os.path.splitext(name)
        if ext in (".h", ".cpp"):
            stems.add(re.sub(r"_internal$", "", stem))
    return stems


class Layers(unittest.TestCase):
    def setUp(self):
        self.rows = table()
        self.order = {folder: i for i, (folder, _) in enumerate(self.rows)}

    def test_every_folder_is_a_row_with_its_units(self):
        folders = sorted(d for d in os.listdir(CGI) if os.path.isdir(os.path.join(CGI, d)))
        listed = [folder for folder, _ in self.rows if folder != "app"]
        self.assertEqual(sorted(listed), folders, "the README's Layout rows against the folders of cgi/")
        for folder, units in self.rows:
            if folder == "app":
                continue
            with self.subTest(folder=folder):
                self.assertEqual(sorted(units), sorted(units_of(folder)),
                                 "cgi/%s/: the units the README's Layout names against the files" % folder)

    def test_no_file_includes_a_layer_above_its_own(self):
        for folder, _ in self.rows:
            base = os.path.join(ROOT, "app") if folder == "app" else os.path.join(CGI, folder)
            for name in sorted(os.listdir(base)):
                if not name.endswith((".h", ".cpp")):
                    continue
                with open(os.path.join(base, name), encoding="utf-8") as f:
                    for used, header in INCLUDE.findall(f.read()):
                        with self.subTest(file="%s/%s" % (folder, name), includes="cgi/%s/%s.h" % (used, header)):
                            self.assertIn(used, self.order, "a folder the README's Layout does not list")
                            self.assertLessEqual(self.order[used], self.order[folder],
                                                 "includes a layer above its own (one listed after it in the README's Layout)")

    def test_tests_mirror_the_layers(self):
        tests = os.path.join(ROOT, "tests")
        named = set(re.findall(r"`tests/([a-z_]+)/", layout_text()))
        for name in sorted(d for d in os.listdir(tests) if os.path.isdir(os.path.join(tests, d))):
            if name.startswith((".", "__")):
                continue
            with self.subTest(folder="tests/%s/" % name):
                if name not in self.order or name == "app":
                    self.assertIn(name, named, "neither a layer of cgi/ nor a folder the README's Layout names")
                    continue
                with open(os.path.join(tests, name, "suite.cmake"), encoding="utf-8") as f:
                    suite = f.read()
                self.assertRegex(suite, r"add_executable\(%s_tests\b" % name,
                                 "a layer's folder builds its unit tests into %s_tests" % name)


# A path of the tree as the comments and docs name it.
NAMED_PATH = re.compile(r"\b(?:cgi|tests|app|bench|fuzz|scripts|examples|docs|dist)/[A-Za-z0-9_./-]+\.(?:h|cpp|c|py|sh|md|cmake)\b")


class NamedPaths(unittest.TestCase):
    def test_every_path_named_in_the_sources_and_docs_exists(self):
        seen = {}
        files = [README] + [os.path.join(d, n) for top in ("cgi", "app", "tests", "bench", "fuzz", "examples", "docs")
                            for d, _, names in os.walk(os.path.join(ROOT, top)) for n in names
                            if n.endswith((".h", ".cpp", ".c", ".py", ".md", ".cmake", ".sh"))]
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as f:
                for named in NAMED_PATH.findall(f.read()):
                    seen.setdefault(named, os.path.relpath(path, ROOT))
        missing = {named: where for named, where in seen.items() if not os.path.exists(os.path.join(ROOT, named))}
        self.assertEqual(missing, {}, "paths named (first in the file given) that the tree does not hold")


if __name__ == "__main__":
    if {"-h", "--help"} & set(sys.argv[1:]):
        print(__doc__.strip())
        sys.exit(0)
    unittest.main(verbosity=2)
