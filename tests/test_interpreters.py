"""The module in more than one interpreter, and the built-ins it uses.

Every interpreter that loads the package gets a package of its own: the
main interpreter and shared-GIL ("legacy") subinterpreters, in any order,
none disturbing another, and again after the main interpreter is finalized
and started anew in the same process. Subinterpreters with their own GIL
are refused by the interpreter itself.

Whatever frame calls in, the module's own name lookups fall back to the
host's ``builtins`` module, and ``min``, ``max`` and ``__import__`` are the
host's, as for the module's own code (the twin's functions show that).

Each interpreter scenario runs in a fresh process, so a crash fails its
test with the process's output instead of ending the run.
"""

from __future__ import annotations

import builtins
import contextlib
import dataclasses
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import types
from pathlib import Path

import pytest
from velmo.core.edge import MemoryEdge
from velmo.core.graph import MemoryNode
from velmo.core.similarity import SimilarityService

from support import namespace_kept, restart_edge_numbering, run_snippet, search_path
from support.ingest import edge, graph_of

HERE = Path(__file__).resolve().parent

# -- what each interpreter does ---------------------------------------------

# Run in an interpreter's __main__ namespace, as often as a scenario says.
# Both implementations do the same work against the stand-in host; the
# native outcome must equal the twin's, and the work must be real: edges
# made and evicted, an index kept, a failure logged, the tuning built.
WORK = """
import dataclasses as _dc
import itertools as _it
import logging as _logging
import sys as _sys

import velmo_tresk
import velmo_tresk.former
import tresk_twin
import tresk_twin.former
import velmo.core.edge as _edge_module
from velmo.core.graph import MemoryGraph as _Graph, MemoryNode as _Node
from velmo.core.similarity import SimilarityService as _Service


class _Records(_logging.Handler):
    def __init__(self):
        super().__init__(_logging.DEBUG)
        self.seen = []

    def emit(self, record):
        kind = record.exc_info[0].__name__ if record.exc_info else None
        self.seen.append((record.levelname, record.getMessage(), kind))


def _edges(edges):
    return [(e.id, e.source_node, e.target_node, e.relationship.type.name,
             e.relationship.subtype, round(e.weight.current, 9)) for e in edges]


def _exercise(pkg):
    former = _sys.modules[pkg.__name__ + ".former"]
    assert pkg.former is former, (pkg.former, former)
    assert [getattr(pkg, n) for n in ("TreskConfig", "TreskExtension", "TreskIngestResult")] == [
        former.TreskConfig, former.TreskExtension, former.TreskIngestResult]
    _edge_module._edge_numbers = _it.count(1)
    logger = _logging.getLogger("velmo_tresk.former")
    records, level = _Records(), logger.level
    logger.addHandler(records)
    logger.setLevel(_logging.DEBUG)
    try:
        out = {}
        graph = _Graph()
        graph.add_node(_Node("n0", "", [1.0, 0.0]))
        config = pkg.TreskConfig(max_semantic_edges_per_node=2, similarity_threshold=0.5)
        ext = pkg.build_extension(_Service(), graph, config)
        ingests = []
        for i, embedding in enumerate([[1.0, 0.1], [1.0, 0.3], [0.9, 0.2], None, [1.0, 0.2]], 1):
            node = _Node(f"n{i}", "", embedding)
            graph.add_node(node)
            result = ext.on_ingest(graph, node)
            ingests.append([_edges(result.created), list(result.evicted_edge_ids)])
        batch = [_Node("b1", "", [0.8, 0.6]), _Node("b2", "", [1.0, 0.05])]
        for node in batch:
            graph.add_node(node)
        result = ext.on_ingest_batch(graph, batch)
        ingests.append([_edges(result.created), list(result.evicted_edge_ids)])
        out["ingests"] = ingests
        out["connected"] = [pkg.TreskExtension._are_connected(graph, "n1", "n0"),
                            ext._are_connected(graph, "n0", "n4")]
        capped = former.TreskIngestResult()
        out["cap"] = [ext._enforce_cap(graph, "n5", "b2", 0.9999, capped),
                      list(capped.evicted_edge_ids)]
        ext.on_forget(["n1", "b2", "never-seen"])
        out["index"] = [sorted(ext._candidate_ids), sorted(ext._node_lookup), ext._last_id]
        out["tuning"] = [_dc.asdict(ext.retrieval_context(n)) for n in (500, 0, 3)]
        # A service that cannot search: logged, and the node still chained.
        broken = pkg.build_extension(None, graph, config)
        broken._last_id = "b1"
        node = _Node("x", "", [1.0, 0.0])
        graph.add_node(node)
        out["broken"] = _edges(broken.on_ingest(graph, node).created)
        out["edges"] = _edges(graph.edges())
        out["logs"] = records.seen
        return out
    finally:
        logger.removeHandler(records)
        logger.setLevel(level)


_native, _twin = _exercise(velmo_tresk), _exercise(tresk_twin)
assert _native == _twin, f"native: {_native!r}\\ntwin:   {_twin!r}"
assert any(evicted for _, evicted in _native["ingests"]), _native
assert _native["cap"][1] and _native["logs"][-1][0] == "WARNING", _native
assert len(_native["edges"]) > 6 and _native["tuning"][0]["max_results"] == 50, _native
del _native, _twin
"""

# Rebinding a package name in one interpreter is seen there at once and
# nowhere else; each of these asserts what its own interpreter holds.
MARK = """
import velmo_tresk
velmo_tresk.TreskExtension = lambda **kw: ("marked", sorted(kw))
assert velmo_tresk.build_extension(1, 2) == ("marked", ["config", "graph", "service"])
"""

STILL_MARKED = """
assert velmo_tresk.build_extension(1, 2) == ("marked", ["config", "graph", "service"])
"""

UNMARKED = """
from velmo.core.graph import MemoryGraph as _Graph
assert velmo_tresk.TreskExtension is velmo_tresk.former.TreskExtension
_ext = velmo_tresk.build_extension(None, _Graph())
assert type(_ext) is velmo_tresk.former.TreskExtension, _ext
del _ext
"""

# The old value of a rebound name is freed at once; a lookup that still
# answered with it would call freed memory.
REBIND = """
import velmo_tresk


def _first(**kw):
    return "first"

velmo_tresk.TreskExtension = _first
assert velmo_tresk.build_extension(1, 2) == "first"
del _first
velmo_tresk.TreskExtension = lambda **kw: "second"
assert velmo_tresk.build_extension(1, 2) == "second"
del velmo_tresk.TreskExtension
try:
    velmo_tresk.build_extension(1, 2)
except NameError as exc:
    assert str(exc) == "name 'TreskExtension' is not defined", exc
else:
    raise AssertionError("build_extension found a deleted TreskExtension")
velmo_tresk.TreskExtension = velmo_tresk.former.TreskExtension
"""

# Another extension's dict watcher, made before the package is imported,
# so the first watcher id the package could be given is taken here.
FOREIGN_WATCHER = """
import _testcapi
_foreign_watcher = _testcapi.add_dict_watcher(0)
"""

REFUSED = """
try:
    import velmo_tresk
except ImportError as exc:
    assert type(exc) is ImportError, repr(exc)
    assert str(exc) == "module velmo_tresk does not support loading in subinterpreters", repr(exc)
else:
    raise AssertionError("velmo_tresk was imported in an interpreter with its own GIL")
assert not [n for n in _sys.modules if n.startswith("velmo_tresk")], list(_sys.modules)
"""

CODES = {"work": WORK, "mark": MARK, "still-marked": STILL_MARKED, "unmarked": UNMARKED,
         "rebind": REBIND, "foreign-watcher": FOREIGN_WATCHER, "refused": REFUSED}

# Steps are "<where> <code>" (where: "main", a subinterpreter's name, or
# "iso:<name>" for one with its own GIL; a subinterpreter is made when first
# named) or "destroy <name>".
RUNNER = """
import sys as _sys
import _interpreters

for _p in reversed(PATH):
    if _p not in _sys.path:
        _sys.path.insert(0, _p)
SETUP = "import sys as _sys\\n_sys.path[:0] = %r\\n" % (PATH,)
_main_ns = {"__name__": "__main__"}
_subs = {}


def _run(where, name):
    code = CODES[name]
    if where == "main":
        exec(code, _main_ns)
        return
    if where not in _subs:
        config = _interpreters.new_config("isolated" if where.startswith("iso:") else "legacy")
        _subs[where] = _interpreters.create(config)
        _check(where, _interpreters.exec(_subs[where], SETUP))
    _check(where, _interpreters.exec(_subs[where], code))


def _check(where, failure):
    if failure is not None:
        raise AssertionError(f"in subinterpreter {where}:\\n{failure.errdisplay}")


for _number, _step in enumerate(STEPS, 1):
    print(f"step {_number}: {_step}", flush=True)
    _what, _arg = _step.split()
    if _what == "destroy":
        _interpreters.destroy(_subs.pop(_arg))
    else:
        _run(_what, _arg)
for _where in list(_subs):
    _interpreters.destroy(_subs.pop(_where))
print("all steps done", flush=True)
"""


def program(steps):
    """The Python source that runs ``steps``: the test path, the step codes,
    then the runner."""
    return (f"PATH = {search_path()!r}\nSTEPS = {list(steps)!r}\nCODES = {CODES!r}\n"
            + textwrap.dedent(RUNNER))


def run_steps(steps):
    proc = run_snippet(program(steps), timeout=300)
    assert proc.stdout.endswith("all steps done\n"), proc.stdout + proc.stderr
    return proc


# -- one package per interpreter ----------------------------------------------

SCENARIOS = {
    "main-first": ["main work", "a work", "main work", "a work"],
    "sub-first": ["a work", "main work", "a work", "main work"],
    "two-subs": ["a work", "b work", "a work", "b work", "main work", "b work"],
    "two-subs-after-main": ["main work", "a work", "b work", "main work", "a work"],
    "sub-destroyed-then-another": ["a work", "destroy a", "b work", "destroy b", "c work",
                                   "main work", "c work"],
    "main-then-sub-destroyed-then-another": ["main work", "a work", "destroy a", "main work",
                                             "b work", "main work"],
    "rebinding-stays-in-its-interpreter": [
        "main work", "a work", "a mark", "main unmarked", "main work", "b work", "b unmarked",
        "a still-marked", "main mark", "a still-marked", "b unmarked", "main still-marked",
        "b rebind", "a still-marked", "main still-marked", "a rebind", "main still-marked",
        "a unmarked", "destroy a", "main still-marked", "b unmarked", "b work",
    ],
    "rebinding-in-each-in-turn": ["a rebind", "main rebind", "b rebind", "a rebind",
                                  "main rebind", "main work", "a work"],
}


@pytest.mark.parametrize("steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_each_interpreter_has_a_working_package_of_its_own(steps):
    run_steps(steps)


@pytest.mark.parametrize("steps", [
    ["main work", "a foreign-watcher", "a rebind", "a work", "main rebind", "a rebind"],
    ["a foreign-watcher", "a rebind", "a work", "main work", "main rebind", "a rebind"],
], ids=["main-first", "sub-first"])
def test_another_extensions_dict_watcher_in_a_subinterpreter(steps):
    """Watcher ids are handed out per interpreter: the id the package was
    given in one interpreter may name another extension's watcher in the
    next, which would never tell the package of a change there."""
    pytest.importorskip("_testcapi", reason="the interpreter has no _testcapi to make a watcher")
    run_steps(steps)


@pytest.mark.parametrize("steps", [
    ["iso:i refused", "main work", "a work", "iso:i refused"],
    ["main work", "a work", "iso:i refused", "a work", "iso:j refused", "main work"],
], ids=["before-any-import", "after-imports"])
def test_a_subinterpreter_with_its_own_gil_is_refused(steps):
    run_steps(steps)


# -- finalize and initialize again, in an embedding program -----------------

EMBED_SOURCE = HERE / "embed" / "reinit.c"
ROUNDS = 4


def _compiler():
    configured = shlex.split(sysconfig.get_config_var("CC") or "")
    for candidate in ([configured] if configured else []) + [["cc"], ["gcc"], ["clang"]]:
        found = shutil.which(candidate[0])
        if found:
            return [found, *candidate[1:]]
    return None


def _embed_flags():
    """``python3.13-config --cflags --embed --ldflags``, from the base
    interpreter's sysconfig (a venv has no config script of its own)."""
    var = sysconfig.get_config_var
    libdir = var("LIBDIR")
    cflags = [f"-I{var('INCLUDEPY')}"]
    ldflags = [f"-L{libdir}"]
    if not var("Py_ENABLE_SHARED"):
        # A static libpython: extension modules find the C API in the
        # program itself.
        ldflags += [f"-L{var('LIBPL')}", *shlex.split(var("LINKFORSHARED") or "")]
    ldflags += [f"-lpython{var('LDVERSION')}", *shlex.split(var("LIBS") or ""),
                *shlex.split(var("SYSLIBS") or "")]
    if var("Py_ENABLE_SHARED"):
        ldflags.append(f"-Wl,-rpath,{libdir}")
    return cflags, ldflags


@pytest.fixture(scope="module")
def reinit_program(tmp_path_factory):
    if sys.platform == "win32" or not sysconfig.get_config_var("LIBDIR"):
        pytest.skip("building an embedding program needs a POSIX Python build (LIBDIR, libpython)")
    compiler = _compiler()
    if compiler is None:
        pytest.skip("no C compiler found (tried sysconfig CC, cc, gcc, clang)")
    cflags, ldflags = _embed_flags()
    out = tmp_path_factory.mktemp("embed") / "reinit"
    command = [*compiler, *cflags, str(EMBED_SOURCE), "-o", str(out), *ldflags]
    # The compiler runs without the sanitizer run's preload; the program,
    # like the interpreter, runs with it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    proc = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, (
        f"building the embedding program failed ({proc.returncode})\n$ {shlex.join(command)}\n"
        f"{proc.stdout}{proc.stderr}")
    return out


@pytest.mark.parametrize("steps", [
    ["main work", "main rebind", "main work"],
    ["main work", "a work", "a rebind", "main rebind", "destroy a", "b work"],
    ["a work", "main work"],
], ids=["main", "main-and-subs", "sub-first"])
def test_finalize_and_initialize_again(reinit_program, tmp_path, steps):
    script = tmp_path / "round.py"
    script.write_text(program(steps))
    home = sys.base_prefix
    if sys.base_exec_prefix != sys.base_prefix:
        home += os.pathsep + sys.base_exec_prefix
    env = dict(os.environ, PYTHONHOME=home)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run([str(reinit_program), str(script), str(ROUNDS)], capture_output=True,
                          text=True, env=env, timeout=300, cwd=tmp_path)
    report = f"exit {proc.returncode}\n--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}"
    assert proc.returncode == 0, report
    assert proc.stdout.count("all steps done\n") == ROUNDS, report
    assert proc.stdout.endswith(f"round {ROUNDS} finalized\n"), report


# -- the host's built-ins, whatever frame calls in ----------------------------

class Decoy:
    """A built-in of the caller's own, which the module must never use."""

    def __init__(self, name, calls):
        self.name, self.calls = name, calls

    def __call__(self, *args, **kwargs):
        self.calls.append(self.name)
        raise AssertionError(f"the caller's {self.name} was called")

    def __repr__(self):
        return f"<decoy {self.name}>"


DECOY_NAMES = ["min", "max", "__import__", "int", "float", "len", "isinstance", "getattr",
               "TreskConfig", "TreskExtension", "TreskIngestResult", "MemoryEdge", "logger"]


def decoys(calls):
    made = {name: Decoy(name, calls) for name in DECOY_NAMES}
    made["SEMANTIC_SUBTYPE"] = "decoy-subtype"
    made["CHAIN_SUBTYPE"] = "decoy-chain"
    return made


# The caller's built-ins: a mapping made from the list of calls its decoys
# append to.
CALLER_BUILTINS = {
    "empty": lambda calls: {},
    "decoys": decoys,
    "read-only-builtins": lambda calls: types.MappingProxyType(vars(builtins)),
    "read-only-decoys": lambda calls: types.MappingProxyType(decoys(calls)),
}


def describe(value):
    if isinstance(value, MemoryEdge):
        return (value.source_node, value.target_node, value.relationship.type.name,
                value.relationship.subtype, value.weight.current)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return (type(value).__name__,
                {k: describe(v) for k, v in vars(value).items()})
    if isinstance(value, (list, tuple)):
        return [describe(v) for v in value]
    return value


def cap_world(impl):
    """Node a is at the cap of two semantic edges; the weakest can go."""
    nodes = [MemoryNode(k, "", [1.0]) for k in "abcd"]
    graph = graph_of(nodes, [edge("ac", "a", "c", 0.4), edge("ad", "a", "d", 0.1)])
    config = impl.former.TreskConfig(max_semantic_edges_per_node=2)
    ext = impl.package.TreskExtension(None, graph, config)
    return {"ext": ext, "graph": graph, "result": impl.former.TreskIngestResult()}


def ingest_world(impl):
    """Ingesting n: a chain edge from the previous node, semantic edges to
    the similar ones, one eviction at the cap."""
    nodes = [MemoryNode(k, "", e) for k, e in [("a", [1.0, 0.0]), ("b", [1.0, 0.2]),
                                               ("c", [1.0, 0.1])]]
    graph = graph_of(nodes, [edge("ab", "a", "b", 0.3), edge("ca", "c", "a", 0.2)])
    config = impl.former.TreskConfig(max_semantic_edges_per_node=2)
    ext = impl.package.TreskExtension(SimilarityService(), graph, config)
    ext._last_id = "b"
    node = MemoryNode("n", "", [1.0, 0.05])
    graph.add_node(node)
    return {"ext": ext, "graph": graph, "node": node, "pkg": impl.package}


def without_semantic_subtype(impl, patch, stack):
    del stack.enter_context(namespace_kept(impl.former))["SEMANTIC_SUBTYPE"]


def semantic_subtype_in_host_builtins(impl, patch, stack):
    without_semantic_subtype(impl, patch, stack)
    patch.setattr(builtins, "SEMANTIC_SUBTYPE", "auto_discovered", raising=False)


def import_hook(impl, patch, stack):
    """The host's own ``__import__`` replaced: that is the one to use."""
    real = builtins.__import__
    imported = []

    def hook(name, *args, **kwargs):
        imported.append(name)
        return real(name, *args, **kwargs)

    patch.setattr(builtins, "__import__", hook)
    return imported


def class_in_host_builtins(impl, patch, stack):
    ns = stack.enter_context(namespace_kept(impl.package))
    patch.setattr(builtins, "TreskExtension", ns.pop("TreskExtension"), raising=False)


CAP = "ext._enforce_cap(graph, 'a', 'b', 0.9, result)"
NAME_DELETED = ("NameError", "name 'SEMANTIC_SUBTYPE' is not defined")

# world, change made before the call (what it returns is compared too),
# the statement, and the outcome when called from ordinary code (None:
# whatever it is there)
BUILTIN_CASES = {
    "retrieval_context": (cap_world, None, "ext.retrieval_context(500)", None),
    "retrieval_context-low": (cap_world, None, "ext.retrieval_context(-7)", None),
    "host-import-hook": (cap_world, import_hook, "ext.retrieval_context(4)", None),
    "cap-evicts": (cap_world, None, f"{CAP}, result",
                   ("ok", [True, ("TreskIngestResult",
                                  {"created": [], "evicted_edge_ids": ["ad"]})])),
    "cap-name-deleted": (cap_world, without_semantic_subtype, CAP, NAME_DELETED),
    "cap-name-in-host-builtins": (cap_world, semantic_subtype_in_host_builtins,
                                  f"{CAP}, result", None),
    "ingest": (ingest_world, None, "ext.on_ingest(graph, node), graph.edges()", None),
    "ingest-name-deleted": (ingest_world, without_semantic_subtype, "ext.on_ingest(graph, node)",
                            NAME_DELETED),
    "batch": (ingest_world, None, "ext.on_ingest_batch(graph, [node]), graph.edges()", None),
    "build_extension-class-in-host-builtins": (ingest_world, class_in_host_builtins,
                                               "pkg.build_extension(None, graph)._config", None),
}

CALLERS = {
    # the call is made by code run under the caller's built-ins
    "exec": "out = {}",
    # by a function made under them, called from code under them
    "function": "def call():\n    return {}\nout = call()",
}


def outcome(impl, case, caller, caller_builtins):
    """``(outcome, what the change returned)`` of the case's call made by
    ``caller`` code under ``caller_builtins``."""
    make_world, change, expression, _ = BUILTIN_CASES[case]
    world = make_world(impl)
    restart_edge_numbering(1)
    with pytest.MonkeyPatch.context() as patch, contextlib.ExitStack() as stack:
        seen = change(impl, patch, stack) if change is not None else None
        ns = {**world, "__builtins__": caller_builtins}
        try:
            exec(CALLERS[caller].format(expression), ns)
        except Exception as exc:
            return (type(exc).__name__, str(exc)), seen
        return ("ok", describe(ns["out"])), seen


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("kind", CALLER_BUILTINS)
@pytest.mark.parametrize("case", BUILTIN_CASES)
def test_the_hosts_builtins_whatever_the_callers(impl, case, kind, caller):
    ordinary = outcome(impl, case, caller, builtins)
    expected = BUILTIN_CASES[case][3]
    if expected is not None:
        assert ordinary[0] == expected
    calls = []
    got = outcome(impl, case, caller, CALLER_BUILTINS[kind](calls))
    assert got == ordinary, (
        f"\nunder the caller's built-ins: {got}\nfrom ordinary code:          {ordinary}")
    assert calls == []
