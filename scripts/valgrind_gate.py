"""Decide a memcheck run from valgrind's XML report.

Usage: valgrind_gate.py REPORT.xml [MODULE_GLOB]

Fails (exit 1) on:
- any memory error left after the suppressions (invalid read or write,
  use of uninitialised values, bad free, overlapping copy...), wherever it is;
- a definite leak with a frame in the extension (an object file matching
  MODULE_GLOB, default ``*velmo_tresk*.so``).

Definite leaks without such a frame are the interpreter's own: 3.13 does not
free its interned strings and some static caches at exit. They are counted
and ignored. Exit 2 when the report is missing or unreadable (valgrind or
the interpreter died before writing it).
"""

from __future__ import annotations

import fnmatch
import sys
import xml.etree.ElementTree as ET


def frames(error: ET.Element) -> list[tuple[str, str, str]]:
    out = []
    for stack in error.iter("stack"):
        for frame in stack.iter("frame"):
            where = frame.findtext("file") or ""
            line = frame.findtext("line")
            out.append((frame.findtext("obj") or "", frame.findtext("fn") or "?",
                        f"{where}:{line}" if line else where))
    return out


def describe(error: ET.Element) -> str:
    what = error.findtext("what") or (error.find("xwhat").findtext("text")
                                      if error.find("xwhat") is not None else "")
    lines = [f"{error.findtext('kind')}: {what}"]
    for obj, fn, where in frames(error)[:25]:
        lines.append(f"    {fn}  {where or obj}")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    pattern = argv[2] if len(argv) > 2 else "*velmo_tresk*.so"
    try:
        root = ET.parse(argv[1]).getroot()
    except (OSError, ET.ParseError) as exc:
        print(f"valgrind gate: no usable report {argv[1]}: {exc}", file=sys.stderr)
        return 2

    errors = root.findall("error")
    memory = [e for e in errors if not (e.findtext("kind") or "").startswith("Leak_")]
    definite = [e for e in errors if e.findtext("kind") == "Leak_DefinitelyLost"]
    ours = [e for e in definite
            if any(fnmatch.fnmatch(obj, pattern) for obj, _, _ in frames(e))]

    for error in memory + ours:
        print(describe(error), end="\n\n")
    print(f"valgrind gate: {len(memory)} memory error(s), {len(ours)} definite leak(s) "
          f"in {pattern}, {len(definite) - len(ours)} definite leak(s) of the interpreter "
          f"ignored")
    return 1 if memory or ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
