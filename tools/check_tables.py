#!/usr/bin/env python3
"""Checks that the committed generated sources are what their generators give.

Runs each generator into a temporary directory and compares its output byte
for byte with the committed file.  A generator that takes --output writes
straight into the temporary directory; one that writes only to its fixed
place runs in a temporary copy of the files it reads.  Exits 1 naming every
file that differs, 77 when a generator's source is not on this machine.

Usage: python3 tools/check_tables.py
"""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = 77

# (generator, committed output, how it is told where to write, files it
# reads from the source tree, sources on the machine)
GENERATORS = [
    ("tools/gen_ksx1001_tables.py", "encodings/ISO2022-KR/ksx1001_tables.cpp", "--output", [],
     ["/usr/share/i18n/charmaps/EUC-KR.gz"]),
    ("tools/gen_translit_table.py", "translit/translit_table.cpp", "copy",
     ["encodings/ISO2022-KR/ksx1001_tables.cpp", "generic_iconv/translit_abi.h"], []),
]


def regenerate(tmp, script, output, mode, inputs):
    """Runs one generator; the path of what it wrote."""
    if mode == "--output":
        written = os.path.join(tmp, os.path.basename(output))
        cmd, cwd = [sys.executable, os.path.join(REPO, script), "--output", written], REPO
    else:
        tree = os.path.join(tmp, "tree")
        for rel in [script] + inputs:
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            shutil.copyfile(os.path.join(REPO, rel), os.path.join(tree, rel))
        os.makedirs(os.path.dirname(os.path.join(tree, output)), exist_ok=True)
        written = os.path.join(tree, output)
        cmd, cwd = [sys.executable, os.path.join(tree, script)], tree
    run = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.exit(f"check_tables.py: {script} failed:\n{run.stdout}")
    return written


def main():
    differ, missing = [], []
    for script, output, mode, inputs, sources in GENERATORS:
        absent = [s for s in sources if not os.path.exists(s)]
        if absent:
            missing.append(f"{output}: {', '.join(absent)} not on this machine")
            continue
        with tempfile.TemporaryDirectory(prefix="icv-tables-") as tmp:
            written = regenerate(tmp, script, output, mode, inputs)
            same = filecmp.cmp(written, os.path.join(REPO, output), shallow=False)
        print(f"{output}: {'as generated' if same else 'DIFFERS from'} {script}")
        if not same:
            differ.append(output)
    for m in missing:
        print("skipped " + m)
    if differ:
        sys.exit("check_tables.py: regenerate " + ", ".join(differ))
    if missing:
        sys.exit(SKIPPED)


if __name__ == "__main__":
    main()
