"""Benchmark of velmo_tresk against its interpreted twin (``tresk_twin``).

Run it through ``bash scripts/bench.sh`` (builds the release extension
first), or directly with the venv's Python 3.13 once the build exists:

    python bench/run.py [--quick] [--memory-cycles N] [--skip-memory]

Both implementations run in the same process on the same hosts, taking
turns; times are thread CPU time with the garbage collector off, the best
repeat's mean per operation, and each ratio is the median over repeats of
native/twin measured back to back. See bench/hosts.py for the hosts and
the workloads.
"""

from __future__ import annotations

import argparse
import functools
import gc
import importlib
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BENCH = Path(__file__).resolve().parent


def build_dir() -> Path:
    build = Path(os.environ.get("VELMO_TRESK_BUILD") or "build/release")
    return build if build.is_absolute() else ROOT / build


def install_paths() -> None:
    for entry in reversed([BENCH, ROOT / "host", ROOT / "bench" / "twin", build_dir()]):
        if str(entry) not in sys.path:
            sys.path.insert(0, str(entry))


install_paths()

import hosts  # noqa: E402

SIDES = {"native": "velmo_tresk", "twin": "tresk_twin"}
TARGETS = {"on_ingest": 0.5, "on_forget": 0.3, "on_ingest_batch": 0.5, "retrieval_context": 0.5}


def load(side: str):
    package = importlib.import_module(SIDES[side])
    return package, importlib.import_module(f"{package.__name__}.former")


# -- timing ----------------------------------------------------------------

class Settings:
    def __init__(self, quick: bool) -> None:
        self.quick = quick
        self.repeats = 5 if quick else 15
        self.repeat_seconds = 0.02 if quick else 0.05  # timed time per side per repeat


# CPU time of this thread: other processes taking the core away for a
# while do not count, which matters on shared machines.
clock = time.thread_time_ns


def timed(run) -> int:
    gc.disable()
    try:
        start = clock()
        run()
        return clock() - start
    finally:
        gc.enable()


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


class Result:
    """Per-repeat seconds per operation of each workload: ``r[key]`` is the
    best repeat, ``r.ratio(a, b)`` the median over repeats of a/b. The
    workloads were timed in turns, so a ratio compares two measurements
    taken back to back, which holds up when the machine's load changes
    during the run; a ratio of best times would not."""

    def __init__(self, per_op: dict) -> None:
        self.per_op = per_op

    def __getitem__(self, key) -> float:
        return min(self.per_op[key])

    def ratio(self, a="native", b="twin") -> float:
        return median(x / y for x, y in zip(self.per_op[a], self.per_op[b]))


def measure(workloads: dict, ops: int, settings: Settings) -> Result:
    """Time each workload's ``(run, undo)``; ``undo`` is not timed.

    A repeat times ``passes`` runs of every workload, the workloads taking
    turns run by run; ``passes`` comes from the warm-up so that a repeat
    takes about ``repeat_seconds`` for the slowest workload.
    """
    spent = {}
    for key, (run, undo) in workloads.items():
        for _ in range(2):  # warm-up: lets the interpreter specialise the twin
            spent[key] = timed(run)
            if undo:
                undo()
    slowest = max(max(spent.values()) * 1e-9, 1e-7)
    passes = max(1, round(settings.repeat_seconds / slowest))
    per_op = {key: [] for key in workloads}
    for _ in range(settings.repeats):
        total = dict.fromkeys(workloads, 0)
        for _ in range(passes):
            for key, (run, undo) in workloads.items():
                total[key] += timed(run)
                if undo:
                    undo()
        for key in workloads:
            per_op[key].append(total[key] * 1e-9 / (passes * ops))
    return Result(per_op)


def compare(make, ops: int, settings: Settings, sides, formers, lean: bool,
            variants=(None,)) -> Result:
    """Both sides of ``make(package, ops[, variant])`` for each variant,
    timed together; keys are ``side`` or ``(variant, side)``."""
    with hosts.host_names(formers, lean):
        workloads = {}
        for variant in variants:
            for side, (package, _) in sides.items():
                if variant is None:
                    workloads[side] = make(package, ops)
                else:
                    workloads[(variant, side)] = make(package, ops, variant)
        result = measure(workloads, ops, settings)
        del workloads
    gc.collect()
    return result


# -- output ----------------------------------------------------------------

def us(seconds: float) -> str:
    return f"{seconds * 1e6:10.2f}"


def row(label: str, times: Result, extra: str = "", variant=None) -> None:
    native, twin = ("native", "twin") if variant is None else ((variant, "native"),
                                                                (variant, "twin"))
    print(f"  {label:<44}{us(times[native])}{us(times[twin])}"
          f"{times.ratio(native, twin):9.3f}{times[native] / times[twin]:8.3f}  {extra}")
    sys.stdout.flush()


def header(first: str, last: str = "") -> None:
    print(f"  {first:<44}{'native us':>10}{'twin us':>10}{'ratio':>9}{'best':>8}  {last}")


# -- sections --------------------------------------------------------------

# One lean world for every lean operation and both sides: the graph is
# never changed by what they do, so sharing it keeps the hosts identical.
lean_world = functools.cache(hosts.lean_world)

OPERATIONS = [
    # (operation, label, lean workload, realistic workload, ops per run)
    ("on_ingest", "on_ingest, chain + 8 candidates",
     lambda p, n: hosts.lean_ingest(p, lean_world(), n),
     hosts.real_ingest, (256, 8)),
    ("on_ingest", "on_ingest, no embedding (chain only)",
     lambda p, n: hosts.lean_ingest(p, lean_world(), n, embedded=False),
     hosts.real_ingest_bare, (256, 256)),
    ("on_forget", "on_forget of 16 ids",
     hosts.lean_forget, hosts.real_forget, (256, 256)),
    ("on_ingest_batch", "on_ingest_batch of 32 nodes",
     lambda p, n: hosts.lean_batch(p, lean_world()),
     lambda p, n: hosts.real_batch(p, n), (1, 2)),
    ("retrieval_context", "retrieval_context(20)",
     hosts.lean_retrieval, hosts.real_retrieval, (256, 256)),
]


def operations(settings, sides, formers) -> list[tuple[str, float, float]]:
    verdicts = []
    for lean, title in ((True, "lean host"), (False, "realistic host (stand-in velmo)")):
        print(f"\n{title}")
        header("operation", "target" if lean else "")
        for op, label, lean_make, real_make, (lean_ops, real_ops) in OPERATIONS:
            make, ops = (lean_make, lean_ops) if lean else (real_make, real_ops)
            times = compare(make, ops, settings, sides, formers, lean)
            target = TARGETS[op] if lean else None
            ratio = times.ratio()
            mark = ""
            if target is not None:
                mark = f"<= {target}  {'ok' if ratio <= target else 'MISSED'}"
                verdicts.append((label, ratio, target))
            row(label, times, mark)
    return verdicts


def scaling(settings, sides, formers) -> list[tuple[str, float, float]]:
    """Graph sizes, then candidate degrees, each set timed together."""
    print("\nscaling: on_ingest, chain + 8 candidates, lean host, by graph size")
    header("graph nodes", "native vs 10^3 (median over repeats)")
    sizes = (10**3, 10**4, 10**5)
    worlds = {n: hosts.lean_world(nodes=n) for n in sizes}
    times = compare(lambda p, ops, n: hosts.lean_ingest(p, worlds[n], ops), 256, settings,
                    sides, formers, True, variants=sizes)
    for n in sizes:
        growth = times.ratio((n, "native"), (sizes[0], "native"))
        row(f"10^{len(str(n)) - 1}", times, f"{growth:.3f}x", variant=n)
    verdicts = [("per-ingest time at 10^5 vs 10^3 nodes (native)", growth, 1.2)]
    del worlds
    gc.collect()

    print("\nscaling: on_ingest, lean host, 8 candidates at the cap, by their degree")
    header("edges per candidate", "native us per edge beyond the first row")
    degrees = (8, 64, 512) if settings.quick else (8, 16, 32, 64, 128, 256, 512)
    worlds = {d: hosts.lean_world(nodes=1000, degree=d) for d in degrees}
    times = compare(lambda p, ops, d: hosts.lean_ingest(p, worlds[d], ops), 64, settings,
                    sides, formers, True, variants=degrees)
    first = degrees[0]
    for degree in degrees:
        extra = ""
        if degree != first:
            slope = median((t - t0) / (8 * (degree - first)) for t, t0 in zip(
                times.per_op[(degree, "native")], times.per_op[(first, "native")]))
            extra = f"{slope * 1e6:.4f}"
        row(str(degree), times, extra, variant=degree)
    del worlds
    gc.collect()
    return verdicts


# -- memory ----------------------------------------------------------------

def resident_bytes() -> int | None:
    try:
        import psutil
        return psutil.Process().memory_info().rss
    except ImportError:
        pass
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def memory_child(side: str, cycles: int, warmup: int) -> dict:
    """Ingest a fresh node, forget the one before: ``cycles`` times after
    ``warmup`` such cycles; resident size before and after."""
    package, former = load(side)
    with hosts.host_names([former], True):
        world = hosts.lean_world(nodes=1000, pool=256)
        graph = world.graph.view
        ext = package.build_extension(world.service, graph, world.config)
        pool = world.pool
        size = len(pool)
        previous = [world.last_id]

        def cycle(i):
            node = pool[i % size]
            ext.on_ingest(graph, node)
            ext.on_forget(previous)
            previous[0] = node.id

        for i in range(warmup):
            cycle(i)
        gc.collect()
        before = resident_bytes()
        start = time.perf_counter()
        for i in range(warmup, warmup + cycles):
            cycle(i)
        seconds = time.perf_counter() - start
        gc.collect()
        after = resident_bytes()
    return {"side": side, "cycles": cycles, "warmup": warmup, "before": before,
            "after": after, "seconds": seconds}


def memory(cycles: int, sides) -> dict | None:
    warmup = max(cycles // 10, 10_000)
    print(f"\nmemory: resident size over {cycles:,} ingest+forget cycles after "
          f"{warmup:,} warm-up cycles (lean host, each in a fresh process)")
    verdict = None
    for side in sides:
        proc = subprocess.run(
            [sys.executable, __file__, "--memory-child", side, "--memory-cycles", str(cycles),
             "--memory-warmup", str(warmup)],
            capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"  {side}: failed\n{proc.stdout}{proc.stderr}")
            continue
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        if r["before"] is None:
            print(f"  {side}: resident size unavailable here (install psutil)")
            continue
        growth = (r["after"] - r["before"]) / r["before"] * 100
        print(f"  {side:<7} {r['before'] / 2**20:8.2f} MB -> {r['after'] / 2**20:8.2f} MB  "
              f"growth {growth:+.3f}%  ({r['seconds']:.1f} s, "
              f"{r['seconds'] / cycles * 1e6:.2f} us per cycle)")
        if side == "native":
            verdict = ("memory growth after warm-up, % (native)", growth, 1.0)
    return verdict


# -- main ------------------------------------------------------------------

def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="about 30 s instead of about 5 min")
    parser.add_argument("--memory-cycles", type=int, default=None,
                        help="ingest+forget cycles of the memory run "
                             "(default 1,000,000; 100,000 with --quick)")
    parser.add_argument("--memory-twin", action="store_true",
                        help="run the memory check on the twin as well")
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--memory-child", choices=SIDES, help=argparse.SUPPRESS)
    parser.add_argument("--memory-warmup", type=int, default=10_000, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    cycles = args.memory_cycles or (100_000 if args.quick else 1_000_000)
    if args.memory_child:
        print(json.dumps(memory_child(args.memory_child, cycles, args.memory_warmup)))
        return 0

    settings = Settings(args.quick)
    loaded = {side: load(side) for side in SIDES}
    formers = [former for _, former in loaded.values()]
    started = time.perf_counter()
    affinity = os.process_cpu_count() if hasattr(os, "process_cpu_count") else None
    print("velmo_tresk benchmark: native extension against the interpreted twin")
    print(f"python {platform.python_version()} ({sys.executable})")
    print(f"machine: {platform.machine()} {platform.system()}, cores: {os.cpu_count()}"
          + (f" ({affinity} usable)" if affinity and affinity != os.cpu_count() else ""))
    print(f"native: {loaded['native'][0].__file__}")
    print(f"mode: {'quick' if args.quick else 'full'}; {settings.repeats} repeats of "
          f"~{settings.repeat_seconds * 1e3:.0f} ms of thread CPU time per side, the sides "
          "taking turns, gc off while timed")
    print("times: microseconds per operation, best repeat; ratio: native / twin, median "
          "over repeats; best: ratio of the best times (the two differ by the noise)")
    print("timed together: the two sides of a row, and all rows of a scaling section; "
          "absolute times of rows timed apart follow the machine's load")

    verdicts = operations(settings, loaded, formers)
    verdicts += scaling(settings, loaded, formers)
    if not args.skip_memory:
        v = memory(cycles, ["native", "twin"] if args.memory_twin else ["native"])
        if v:
            verdicts.append(v)

    print("\ntargets")
    missed = 0
    for label, value, limit in verdicts:
        ok = value <= limit if "memory" not in label else value < limit
        missed += not ok
        print(f"  {label:<52}{value:8.3f}  (<= {limit})  {'ok' if ok else 'MISSED'}")
    print(f"\n{len(verdicts) - missed} of {len(verdicts)} targets met; "
          f"{time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
