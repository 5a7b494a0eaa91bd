"""Instruction counts of the benchmark's operations under callgrind.

    python bench/profile.py [--host lean|real] [--ops on_forget,...]
                            [--passes N] [--out DIR] [--top N]

For each operation and side, runs the workload of bench/run.py in a child
under ``valgrind --tool=callgrind``. The child enters each timed run through
``operator.call``, which nothing else in it calls; callgrind zeroes its
counters on the way in and writes a dump on the way out, so a dump holds one
run, warm-up and undo excluded. Prints instructions per operation for both
sides and their ratio (these repeat from run to run where wall-clock times
do not), then, from the last run: the functions of highest self cost on both
sides, the module's own functions with their inclusive cost, and the
functions the native run calls most often. The dumps stay in ``--out`` for
``callgrind_annotate`` or kcachegrind.
"""

from __future__ import annotations

import argparse
import operator
import re
import shutil
import subprocess
import sys
from pathlib import Path

import run as bench  # also puts the host, the twin and the build on sys.path
import hosts

ENTRY = {"on_ingest": "extension_on_ingest", "on_ingest_bare": "extension_on_ingest",
         "on_forget": "extension_on_forget", "on_ingest_batch": "extension_on_ingest_batch",
         "retrieval_context": "extension_retrieval_context"}


def operations(lean: bool):
    """operation key -> (label, workload, ops per run) for the chosen host."""
    table = {}
    for op, label, lean_make, real_make, (lean_ops, real_ops) in bench.OPERATIONS:
        key = op if op not in table else f"{op}_bare"
        table[key] = (label, lean_make, lean_ops) if lean else (label, real_make, real_ops)
    return table


def child(key: str, side: str, passes: int, lean: bool) -> None:
    label, make, ops = operations(lean)[key]
    package, former = bench.load(side)
    with hosts.host_names([former], lean):
        run, undo = make(package, ops)
        for _ in range(3):
            run()
            if undo:
                undo()
        for _ in range(passes):
            operator.call(run)
            if undo:
                undo()
    print(f"per_run={ops}")


def function_name(raw: str) -> str:
    """A callgrind function name without its C++ parameter list; callgrind's
    recursion levels (``name'2``) fold back into the function."""
    name = re.sub(r"'\d+$", "", raw.strip())
    return re.sub(r"\((?!anonymous)[^()]*\)( const)?$", "", name)


class Dump:
    """Self cost, inclusive cost and calls per function of one callgrind
    dump (written with --compress-strings=no)."""

    def __init__(self, path: Path) -> None:
        self.total = 0
        own: dict[str, int] = {}
        below: dict[str, int] = {}
        self.calls: dict[str, int] = {}
        fn = callee = None
        after_calls = False
        for line in path.read_text().splitlines():
            if line.startswith(("summary:", "totals:")):
                self.total = int(line.split()[1])
            elif line.startswith("fn="):
                fn, after_calls = line[3:], False
            elif line.startswith("cfn="):
                callee = line[4:]
            elif line.startswith("calls="):
                name = function_name(callee)
                self.calls[name] = self.calls.get(name, 0) + int(line[6:].split()[0])
                after_calls = True
            elif fn is not None and line[:1] in "0123456789+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                table = below if after_calls else own
                table[fn] = table.get(fn, 0) + cost
                after_calls = False
        self.self_cost: dict[str, int] = {}
        self.inclusive: dict[str, int] = {}
        for raw in set(own) | set(below):
            name = function_name(raw)
            self.self_cost[name] = self.self_cost.get(name, 0) + own.get(raw, 0)
            # A recursion level's cost is inside the outer level's already.
            self.inclusive[name] = max(self.inclusive.get(name, 0),
                                       own.get(raw, 0) + below.get(raw, 0))


def top(costs: dict[str, int], count: int, keep=lambda name: True):
    return sorted(((v, k) for k, v in costs.items() if keep(k)), reverse=True)[:count]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", choices=("lean", "real"), default="lean")
    parser.add_argument("--ops", default=",".join(ENTRY), help=f"of {', '.join(ENTRY)}")
    parser.add_argument("--passes", type=int, default=2)
    parser.add_argument("--out", default="/tmp/tresk-callgrind")
    parser.add_argument("--top", type=int, default=20)
    parser.add_argument("--child", nargs=3, metavar=("OP", "SIDE", "PASSES"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    lean = args.host == "lean"
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]), lean)
        return 0
    if shutil.which("valgrind") is None:
        print("valgrind not found", file=sys.stderr)
        return 1

    table = operations(lean)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    print(f"{args.host} host; instructions per operation (callgrind Ir), timed part only")
    report = []
    for key in args.ops.split(","):
        label = table[key][0]
        per_op = {}
        for side in bench.SIDES:
            base = out / f"{args.host}.{key}.{side}.out"
            for old in out.glob(base.name + "*"):
                old.unlink()
            proc = subprocess.run(
                ["valgrind", "--tool=callgrind", "--compress-strings=no", "--zero-before=_operator_call",
                 "--dump-after=_operator_call", f"--callgrind-out-file={base}",
                 sys.executable, __file__, "--host", args.host,
                 "--child", key, side, str(args.passes)],
                capture_output=True, text=True)
            if proc.returncode != 0:
                print(proc.stdout, proc.stderr, file=sys.stderr)
                return 1
            ops = int(re.search(r"per_run=(\d+)", proc.stdout).group(1))
            # One dump per timed run; the last one has seen the most warm-up.
            path = max(out.glob(base.name + ".*"), key=lambda p: int(p.suffix[1:]))
            per_op[side] = (Dump(path), ops)
        native, twin = (per_op[s][0].total / per_op[s][1] for s in ("native", "twin"))
        print(f"  {label:<40} native {native:12,.0f}  twin {twin:12,.0f}"
              f"  ratio {native / twin:.3f}")
        report.append((key, label, per_op))
        sys.stdout.flush()

    for key, label, per_op in report:
        for side in bench.SIDES:
            dump, ops = per_op[side]
            print(f"\n== {label}: {side}, highest self cost (Ir per op, share)")
            for ir, name in top(dump.self_cost, args.top if side == "native" else 10):
                print(f"  {ir / ops:10,.0f}  {ir / dump.total * 100:5.1f}%  {name}")
        dump, ops = per_op["native"]
        print(f"\n== {label}: native, the module's own functions, inclusive (Ir per op, share)")
        for ir, name in top(dump.inclusive, args.top, lambda n: n.startswith("tresk::")):
            print(f"  {ir / ops:10,.0f}  {ir / dump.total * 100:5.1f}%  {name}")
        print(f"\n== {label}: native, calls per op")
        for n, name in top(dump.calls, args.top):
            print(f"  {n / ops:10,.1f}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
