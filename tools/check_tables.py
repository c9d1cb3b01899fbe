#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the committed generated sources are what their generators give.

Runs each generator with --output into a temporary directory and compares
its output byte for byte with the committed file.  Exits 1 naming every file
that differs, 77 when a generator's source is not on this machine.

Usage: python3 tools/check_tables.py
"""

import filecmp
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIPPED = 77

# (generator, committed output, sources on the machine)
GENERATORS = [
    ("tools/gen_ksx1001_tables.py", "encodings/ISO2022-KR/ksx1001_tables.cpp",
     ["/usr/share/i18n/charmaps/EUC-KR.gz"]),
    ("tools/gen_translit_table.py", "translit/translit_table.cpp", ["/usr/share/i18n/locales/translit_combining"]),
]


def regenerate(tmp, script, output):
    """Runs one generator; the path of what it wrote."""
    written = os.path.join(tmp, os.path.basename(output))
    cmd = [sys.executable, os.path.join(REPO, script), "--output", written]
    run = subprocess.run(cmd, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        sys.exit(f"check_tables.py: {script} failed:\n{run.stdout}")
    return written


def main():
    differ, missing = [], []
    for script, output, sources in GENERATORS:
        absent = [s for s in sources if not os.path.exists(s)]
        if absent:
            missing.append(f"{output}: {', '.join(absent)} not on this machine")
            continue
        with tempfile.TemporaryDirectory(prefix="icv-tables-") as tmp:
            written = regenerate(tmp, script, output)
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
