"""Every failure code of the library names one check: the SubCodes (kSubNAME)
and the codes of the unrecoverable ends (kUnrecNAME), which the log line and
the error page show as BASE[CODE], are unique over every header and source of
cgi/, and no RAISE gives a SubCode as a bare number (it could repeat one
unseen).

    python3 tests/layout/failure_codes_test.py [-v]"""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CGI = os.path.join(ROOT, "cgi")
CODE = re.compile(r"\b(kSub[A-Za-z0-9_]+|kUnrec[A-Za-z0-9_]+)\s*=\s*(\d+)\s*;")
BARE = re.compile(r"\.SubCode\s*=\s*\d")


def sources():
    for folder, _, names in sorted(os.walk(CGI)):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    yield os.path.relpath(path, ROOT), f.read()


def codes():
    """(code, name, file) for every named failure code."""
    found = []
    for path, text in sources():
        for m in CODE.finditer(text):
            found.append((int(m.group(2)), m.group(1), path))
    return found


class FailureCodes(unittest.TestCase):
    def test_the_reading_finds_the_codes(self):
        names = {name for _, name, _ in codes()}
        # A reading that found nothing would pass the check below.
        for known in ("kSubStatus", "kSubBounds", "kSubLogLine", "kSubThrow", "kUnrecMemory"):
            self.assertIn(known, names)

    def test_each_code_names_one_check(self):
        by_code = {}
        for code, name, path in codes():
            by_code.setdefault(code, set()).add(f"{name} ({path})")
        repeated = {c: sorted(n) for c, n in by_code.items() if len(n) > 1}
        self.assertEqual(repeated, {}, "failure codes given to more than one check")

    def test_no_subcode_is_a_bare_number(self):
        bare = [path for path, text in sources() if BARE.search(text)]
        self.assertEqual(bare, [], "a RAISE with a SubCode that is no named constant")


if __name__ == "__main__":
    if "-h" in sys.argv or "--help" in sys.argv:
        print(__doc__)
        sys.exit(0)
    unittest.main(verbosity=2)
