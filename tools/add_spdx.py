#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Gives every tracked source file its SPDX line, or checks that each has one.

  python3 tools/add_spdx.py           insert "SPDX-License-Identifier: MIT",
                                      in the file's comment syntax, into each
                                      tracked source file that has none
  python3 tools/add_spdx.py --check   list those files; exit 1 if there are any

The line goes first, or after a "#!" line (and a Python coding line after
it).  A file that has "SPDX-License-Identifier:" in its first five lines is
left as it is, whatever licence it names.  Which files are sources, and
their comment syntax, is decided by KINDS below; tracked files of no kind
there are named, not changed.  Safe to run again: it changes only files
without the line.  Exits 77 outside a git checkout.
"""

import fnmatch
import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = 77
TAG = "SPDX-License-Identifier:"
LICENSE = "MIT"

# (pattern on the path in the tree, kind); the first match decides.  A kind
# of None: not a source file (data, prose, formats without comments).
KINDS = [
    ("samples/*", None),
    ("LICENSE", None),
    ("NOTICE", None),
    ("*.md", None),
    ("*.rst", None),
    ("*.json", None),
    ("packaging/changelog", None),
    ("packaging/copyright", None),
    ("*.[1-9]", "roff"),
    ("*.[1-9].in", "roff"),
    ("*.cpp", "slash"),
    ("*.cc", "slash"),
    ("*.cxx", "slash"),
    ("*.hpp", "slash"),
    ("*.c", "c"),
    ("*.h", "c"),
    ("*.h.in", "c"),
    ("*.map", "block"),
    ("*CMakeLists.txt", "hash"),
    ("*.cmake", "hash"),
    ("*.cmake.in", "hash"),
    ("*.pc.in", "hash"),
    ("*.py", "hash"),
    ("*.pyi", "hash"),
    ("*.sh", "hash"),
    ("*.toml", "hash"),
    ("*.cfg", "hash"),
    ("*.conf", "hash"),
    ("*.yml", "hash"),
    ("*.yaml", "hash"),
    ("*gconv-modules", "hash"),
    ("packaging/deb/*", "hash"),
    ("packaging/lintian/*", "hash"),
    (".gitignore", "hash"),
    ("*/.gitignore", "hash"),
    (".gitattributes", "hash"),
    (".editorconfig", "hash"),
    (".clang-format", "hash"),
    (".clang-tidy", "hash"),
    ("*.txt", None),
]

LINES = {
    "slash": f"// {TAG} {LICENSE}",
    "block": f"/* {TAG} {LICENSE} */",
    "hash": f"# {TAG} {LICENSE}",
    "roff": f'.\\" {TAG} {LICENSE}',
}


def tracked_files():
    try:
        out = subprocess.run(["git", "-C", REPO, "ls-files", "-z"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        print("add_spdx.py: not a git checkout: nothing to list")
        sys.exit(SKIPPED)
    return [p for p in out.decode().split("\0") if p]


def kind_of(path, head):
    for pattern, kind in KINDS:
        if fnmatch.fnmatch(path, pattern):
            return kind
    if head.startswith(b"#!"):
        return "hash"
    return "unknown"


def spdx_line(kind, text):
    if kind == "c":
        # C and C++ headers: the comment style the file starts with.
        return LINES["block"] if text.lstrip().startswith("/*") else LINES["slash"]
    return LINES[kind]


def with_line(text, line):
    lines = text.splitlines(keepends=True)
    at = 0
    if lines and lines[0].startswith("#!"):
        at = 1
        if len(lines) > 1 and re.match(r"^#.*coding[:=]", lines[1]):
            at = 2
    return "".join(lines[:at]) + line + "\n" + "".join(lines[at:])


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] not in ([], ["--check"]):
        sys.exit(__doc__)
    lacking, unknown = [], []
    for path in tracked_files():
        full = os.path.join(REPO, path)
        if not os.path.isfile(full) or os.path.islink(full):
            continue
        with open(full, "rb") as f:
            data = f.read()
        kind = kind_of(path, data[:2])
        if kind is None:
            continue
        if b"\0" in data:
            continue
        text = data.decode("utf-8")
        if any(TAG in line for line in text.splitlines()[:5]):
            continue
        if kind == "unknown":
            unknown.append(path)
            continue
        lacking.append(path)
        if not check:
            with open(full, "w", encoding="utf-8", newline="") as f:
                f.write(with_line(text, spdx_line(kind, text)))
    for path in unknown:
        print(f"add_spdx.py: {path}: no kind of source file in KINDS; left as it is")
    for path in lacking:
        print(f"{path}: {'lacks the SPDX line' if check else 'SPDX line added'}")
    if check and lacking:
        sys.exit(1)
    if not lacking:
        print("add_spdx.py: every tracked source file has its SPDX line")


if __name__ == "__main__":
    main()
