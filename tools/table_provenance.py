# SPDX-License-Identifier: MIT
"""Where a generator's input comes from, for the provenance lines that each
generated file starts with."""

import os
import subprocess


def debian_package(path):
    """"glibc 2.36, Debian package locales" for a file that an installed
    Debian package ships, else None: the source package and its upstream
    version, which the same file has in every build of that release."""
    def query(*args):
        try:
            run = subprocess.run(["dpkg-query", *args], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        except OSError:
            return None
        return run.stdout.strip() if run.returncode == 0 and run.stdout.strip() else None

    owner = query("-S", os.path.abspath(path))
    if owner is None:
        return None
    package = owner.splitlines()[0].rsplit(": ", 1)[0].split(", ")[0]
    source = query("-W", "-f=${source:Package} ${source:Upstream-Version}", package)
    if source is None:
        return None
    return f"{source}, Debian package {package.split(':')[0]}"
