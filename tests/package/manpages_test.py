#!/usr/bin/env python3
"""What is not in the manual is not the author's: the installed headers and
the installed man pages name the same routines. The build's library is
installed into a scratch prefix (cmake --install --component library), its
headers are read by scripts/manpages' own reading (read_routines, the one the
pages are made with), and the test fails on
  - an internal header (*_internal.h) among those installed;
  - a routine declared with no comment above it or beside it: its page would
    document nothing (the header states no contract for it);
  - a routine without its page under share/man/man3;
  - a page there of no routine the installed headers declare (a stale page).

ctest runs it (label package); alone, after a build:
    python3 tests/package/manpages_test.py
Settings (environment):
    PACKAGE_BUILD_DIR   the configured and built tree to install (default build)
    CMAKE               cmake to use (default cmake)"""

import glob
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile

SRC = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def load_manpages():
    """scripts/manpages as a module (it has no .py suffix to import it by)."""
    sys.dont_write_bytecode = True
    path = os.path.join(SRC, "scripts", "manpages")
    loader = importlib.machinery.SourceFileLoader("manpages", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("manpages", loader))
    loader.exec_module(module)
    return module


def problems_of(prefix, manpages):
    """What is wrong with the package installed under `prefix`, and the number of pages."""
    include = os.path.join(prefix, "include", "cookiecgi")
    headers = sorted(glob.glob(os.path.join(include, "cgi", "**", "*.h"), recursive=True))
    if not headers:
        return [f"no header installed under {include}"], 0
    out = []
    for h in headers:
        if h.endswith("_internal.h"):
            out.append(f"an internal header is installed: {os.path.relpath(h, include)}")
    try:
        routines = manpages.read_routines(include, headers)
    except ValueError as e:
        return out + [str(e)], 0
    mans = glob.glob(os.path.join(prefix, "share", "man", "man3"))
    pages = {f[: -len(".3cgi")] for f in os.listdir(mans[0]) if f.endswith(".3cgi")} if mans else set()
    declared = {}
    for r in routines:
        name = "::".join(r.qualified)
        declared[r.page] = name
        if not r.documented:
            out.append(f"{name} ({r.header}) has no comment above it: no page documents it")
        if r.page not in pages:
            out.append(f"{name} ({r.header}) has no page {r.page}.3cgi")
    for page in sorted(pages - declared.keys()):
        out.append(f"the page {page}.3cgi documents no routine that an installed header declares")
    return out, len(pages)


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        sys.stdout.write(__doc__ + "\n")
        return 0
    if argv:
        sys.stderr.write("manpages_test: takes no arguments (see: manpages_test.py --help)\n")
        return 2
    build = os.path.abspath(os.environ.get("PACKAGE_BUILD_DIR", os.path.join(SRC, "build")))
    cmake = os.environ.get("CMAKE", "cmake")
    manpages = load_manpages()
    with tempfile.TemporaryDirectory() as prefix:
        run = subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", "library"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr + "manpages_test: cmake --install failed\n")
            return 1
        problems, count = problems_of(prefix, manpages)
    for p in problems:
        sys.stderr.write(f"manpages_test: {p}\n")
    if problems:
        sys.stderr.write("manpages_test: the installed headers and man pages do not name the same routines\n")
        return 1
    print(f"manpages_test: {count} pages, one per routine of the installed headers, each documented")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
