#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the manual pages against what they describe.

  check_man.py render PAGE...
      groff and man render each page without a warning (at 80 columns).
  check_man.py options ICVCONV PAGE
      The OPTIONS of icvconv(1) are the options of `icvconv --help`, with the
      same values (from `--usage`) and the same exit statuses.
  check_man.py functions HEADER PAGE
      The SYNOPSIS of icvhost(3) declares the functions that HEADER exports.

Exits 1 naming each difference, 77 when a tool it needs is missing.
"""

import os
import re
import shutil
import subprocess
import sys

SKIPPED = 77


def run(cmd, env=None):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def need(tool):
    if shutil.which(tool) is None:
        print(f"check_man.py: {tool} is not installed (tools/test-requirements.sh installs it)")
        sys.exit(SKIPPED)


def rendered(page):
    """The page as text, without font changes, hyphenation or justification."""
    need("groff")
    out = run(["groff", "-man", "-Tascii", "-P-cbou", "-rHY=0", "-dAD=l", "-rLL=200n", page])
    if out.returncode != 0:
        sys.exit(f"check_man.py: groff failed on {page}:\n{out.stderr}")
    return out.stdout


def sections(text):
    """{section name: its lines} of a rendered page."""
    found, name = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            name = line.strip()
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return found


def option_names(spec):
    """"-f, --from-code=NAME" -> {"-f", "--from-code"}."""
    return {m.split("=")[0] for m in re.findall(r"(?<![\w-])(--?[A-Za-z?][\w-]*(?:=\S+)?)", spec)}


def render(pages):
    need("groff")
    need("man")
    problems = []
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    for page in pages:
        out = run(["groff", "-man", "-ww", "-z", page])
        if out.returncode != 0 or out.stderr:
            problems.append(f"groff -man -ww -z {page}:\n{out.stderr}")
        out = run(["man", "--warnings", "-l", page], env=env)
        if out.returncode != 0 or out.stderr:
            problems.append(f"man --warnings -l {page}:\n{out.stderr}")
        print(f"{page}: rendered")
    return problems


def check_options(command, page):
    problems = []
    help_text = run([command, "--help"]).stdout
    usage_text = run([command, "--usage"]).stdout
    version_text = run([command, "--version"]).stdout
    text = rendered(page)
    parts = sections(text)

    in_help = set()
    for line in help_text.splitlines():
        if re.match(r"^\s+-", line):
            in_help |= option_names(re.split(r"\s{2,}", line.strip())[0])
    in_page = set()
    for line in parts.get("OPTIONS", []):
        # An entry's tag: the options at the first indent, before the text.
        if re.match(r"^ {7}-", line):
            in_page |= option_names(re.split(r"\s{2,}", line.strip())[0])
    if not in_help:
        problems.append(f"{command} --help names no option")
    for name in sorted(in_help - in_page):
        problems.append(f"{page}: OPTIONS lacks {name}, which --help names")
    for name in sorted(in_page - in_help):
        problems.append(f"{page}: OPTIONS has {name}, which --help does not name")

    synopsis = " ".join(" ".join(parts.get("SYNOPSIS", [])).split())
    for choice in re.findall(r"--[\w-]+=[\w|]+", usage_text):
        if choice not in synopsis:
            problems.append(f"{page}: SYNOPSIS lacks {choice}, which --usage shows")
        option, values = choice.split("=")
        entry = option_text(parts.get("OPTIONS", []), option)
        for value in values.split("|"):
            if not re.search(rf"\b{re.escape(value)}\b", entry):
                problems.append(f"{page}: the entry of {option} does not name the value {value}")

    statuses = set(re.findall(r"\b(\d+)\b", help_text.split("Exit status:", 1)[-1])) if "Exit status:" in help_text else set()
    page_statuses = {line.split()[0] for line in parts.get("EXIT STATUS", []) if re.match(r"^ {7}\d+\b", line)}
    if not statuses:
        problems.append(f"{command} --help names no exit status")
    if statuses != page_statuses:
        problems.append(f"exit statuses: --help {sorted(statuses)}, {page} {sorted(page_statuses)}")

    version = re.search(r"(\d+\.\d+\.\d+)", version_text)
    footer = text.rstrip().splitlines()[-1] if text.strip() else ""
    if not version or version.group(1) not in footer:
        problems.append(f"{page}: footer \"{footer.strip()}\" lacks the version of \"{version_text.strip()}\"")
    print(f"{page}: {len(in_page)} options, exit statuses {sorted(page_statuses)}")
    return problems


def option_text(lines, option):
    """The text of the OPTIONS entry whose tag names option."""
    entry, inside = [], False
    for line in lines:
        if re.match(r"^ {7}-", line):
            inside = option in option_names(re.split(r"\s{2,}", line.strip())[0])
        if inside:
            entry.append(line)
    return " ".join(entry)


def check_functions(header, page):
    with open(header, encoding="utf-8") as f:
        exported = set(re.findall(r"^ICVHOST_EXPORT\s[^;(]*?\b(\w+)\s*\(", f.read(), re.M))
    synopsis = " ".join(sections(rendered(page)).get("SYNOPSIS", []))
    declared = set(re.findall(r"\b(icvhost_\w+)\(", synopsis))
    problems = [f"{page}: SYNOPSIS lacks {name}, which {header} exports" for name in sorted(exported - declared)]
    problems += [f"{page}: SYNOPSIS declares {name}, which {header} does not export"
                 for name in sorted(declared - exported)]
    print(f"{page}: {len(declared)} functions")
    return problems


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "render":
        problems = render(args)
    elif mode == "options" and len(args) == 2:
        problems = check_options(*args)
    elif mode == "functions" and len(args) == 2:
        problems = check_functions(*args)
    else:
        sys.exit(__doc__)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
