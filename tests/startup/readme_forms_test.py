"""Every form of RUN's sandbox description that README.md shows compiles with
g++ 12 and clang 14, with no warning under -Wall -Wextra: each ```cpp block of
the README that calls RUN is compiled on its own (syntax and types only),
after a prelude that declares what the blocks use (entry, and MAIN where
the block does not define it).

    python3 tests/startup/readme_forms_test.py [--help]

Exits 77 (skipped) when neither compiler is there; a missing one of the two
fails, as the README names both."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMPILERS = ["g++-12", "clang++-14"]
PRELUDE = """#include <string>
#include <string_view>
#include "cgi/cgi.h"
void entry();
"""
FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I", ROOT]


def blocks():
    """The README's ```cpp blocks that call RUN, with their first line number."""
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    found = []
    for m in re.finditer(r"^```cpp\n(.*?)^```$", text, re.M | re.S):
        if re.search(r"\bRUN\(", m.group(1)):
            found.append((text.count("\n", 0, m.start()) + 2, m.group(1)))
    return found


def main():
    if len(sys.argv) > 1:
        print(__doc__)
        return 0
    present = [c for c in COMPILERS if shutil.which(c)]
    if not present:
        print("skipped: neither g++-12 nor clang++-14 is installed")
        return 77
    failures = [f"{c} is not installed" for c in COMPILERS if c not in present]
    forms = blocks()
    if len(forms) < 4:
        failures.append(f"the README shows {len(forms)} RUN blocks; its sandbox section shows four forms at least")
    with tempfile.TemporaryDirectory() as tmp:
        for line, code in forms:
            source = os.path.join(tmp, f"form_{line}.cpp")
            with open(source, "w", encoding="utf-8") as f:
                main = "" if re.search(r"\bvoid MAIN\(", code) else "void MAIN();\n"
                f.write(PRELUDE + main + f'#line {line} "README.md"\n' + code)
            for compiler in present:
                r = subprocess.run([compiler, *FLAGS, source], capture_output=True, text=True, timeout=120)
                if r.returncode != 0 or r.stderr.strip():
                    failures.append(f"{compiler}, README.md line {line}:\n{r.stderr.strip()}")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(forms)} forms, {len(present)} compilers: {'failed' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
