"""Retrieval tuning: the retriever module imported at every call, its two
ceilings, and the one ``RetrievalContext`` call."""

import builtins
import math
import shutil
import sys
import types
from contextlib import contextmanager
from types import SimpleNamespace

import pytest
import velmo.agents.gossip_retriever as gossip_retriever
from velmo.core.graph import MemoryGraph

from support import HOST_DIR, Sentinel, check_refcounts, run_snippet, state_of
from support.differential import assert_same_as_twin, sweep_summaries

MODULE = "velmo.agents.gossip_retriever"
NAMES = ("MAX_RESULTS_CEILING", "SEED_COUNT_CEILING", "RetrievalContext")
KEYWORDS = ("seed_count", "max_iterations", "max_results", "degree_normalization",
            "use_volume_termination", "strengthen_on_retrieval", "coverage_harvest",
            "coverage_gossip_weight")
SWITCHES = (False, False, False, True)

# Fresh int objects (outside the small-int cache), so that "the ceiling
# itself" and "an equal number" can be told apart.
MAX_CEILING = int("1000")
SEED_CEILING = int("300")


class ContextSpy:
    """Stands in for ``RetrievalContext``: keeps each call's arguments in
    the order given and returns a fresh object."""

    def __init__(self):
        self.calls, self.returned = [], []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        self.returned.append(Sentinel("context"))
        return self.returned[-1]


def extension(impl, **config):
    return impl.package.TreskExtension(None, MemoryGraph(), impl.former.TreskConfig(**config))


@pytest.fixture
def ceilings(monkeypatch):
    """The retriever module with known ceilings and a spy for the record."""
    spy = ContextSpy()
    monkeypatch.setattr(gossip_retriever, "MAX_RESULTS_CEILING", MAX_CEILING)
    monkeypatch.setattr(gossip_retriever, "SEED_COUNT_CEILING", SEED_CEILING)
    monkeypatch.setattr(gossip_retriever, "RetrievalContext", spy)
    return spy


def assert_one_call(spy, seed_count, max_iterations, weight):
    """Exactly one call: no positional argument, the eight keywords in
    order, the configured values passed on as the very same objects.
    Gives the max_results passed."""
    [(args, kwargs)] = spy.calls
    assert args == ()
    assert [k for k, _ in kwargs] == list(KEYWORDS)
    values = dict(kwargs)
    assert values["seed_count"] is seed_count
    assert values["max_iterations"] is max_iterations
    assert values["coverage_gossip_weight"] is weight
    assert tuple(values[k] for k in KEYWORDS[3:7]) == SWITCHES
    assert all(type(values[k]) is bool for k in KEYWORDS[3:7])
    return values["max_results"]


CEILING, SAME = "the ceiling", "the configured object"

# configured seed_count, max_results; the seed_count passed (CEILING or
# SAME); the max_results passed (CEILING, an int, or the exception raised)
TUNING_CASES = [
    ("max-zero", 5, 0, SAME, 1),
    ("max-negative", 5, -7, SAME, 1),
    ("max-False", 5, False, SAME, 1),
    ("max-True", 5, True, SAME, 1),
    ("max-one", 5, 1, SAME, 1),
    ("max-float-truncated", 5, 3.9, SAME, 3),
    ("max-negative-float", 5, -0.5, SAME, 1),
    ("max-digit-string", 5, "12", SAME, 12),
    ("max-other-string", 5, "x", SAME, ValueError),
    ("max-None", 5, None, SAME, TypeError),
    ("max-NaN", 5, math.nan, SAME, ValueError),
    ("max-inf", 5, math.inf, SAME, OverflowError),
    ("max-minus-inf", 5, -math.inf, SAME, OverflowError),
    ("max-above-ceiling", 5, MAX_CEILING + 1, SAME, CEILING),
    ("max-float-above-ceiling", 5, 1e12, SAME, CEILING),
    ("max-equal-to-ceiling", 5, int("1000"), SAME, 1000),
    ("seed-above-ceiling", SEED_CEILING + 1, 7, CEILING, 7),
    ("seed-equal-to-ceiling", int("300"), 7, SAME, 7),
    ("seed-float-equal-to-ceiling", 300.0, 7, SAME, 7),
    ("seed-below-ceiling", 4, 7, SAME, 7),
    ("seed-zero", 0, 7, SAME, 7),
    ("seed-negative", -3, 7, SAME, 7),
    ("seed-None", None, 7, TypeError, 7),
    # The configuration is read before max_results is converted.
    ("seed-None-and-max-invalid", None, "x", TypeError, ValueError),
]


@pytest.mark.parametrize("seed, max_results, want_seed, want_max",
                         [c[1:] for c in TUNING_CASES], ids=[c[0] for c in TUNING_CASES])
def test_seed_count_and_max_results(impl, ceilings, seed, max_results, want_seed, want_max):
    iterations, weight = Sentinel("iterations"), Sentinel("weight")
    raised = next((w for w in (want_seed, want_max) if isinstance(w, type)), None)

    def scenario():
        ext = extension(impl, seed_count=seed, max_iterations=iterations,
                        coverage_gossip_weight=weight)
        if raised is not None:
            with pytest.raises(raised):
                ext.retrieval_context(max_results)
            assert ceilings.calls == []
            return
        assert ext.retrieval_context(max_results) is ceilings.returned[0]
        passed_seed = SEED_CEILING if want_seed is CEILING else seed
        got = assert_one_call(ceilings, passed_seed, iterations, weight)
        if want_max is CEILING:
            assert got is MAX_CEILING
        else:
            assert type(got) is int and got == want_max and got is not MAX_CEILING
        ceilings.calls.clear()
        ceilings.returned.clear()

    check_refcounts({"seed": seed, "max_results": max_results, "iterations": iterations,
                     "weight": weight, "max ceiling": MAX_CEILING,
                     "seed ceiling": SEED_CEILING}, scenario)


def test_default_configuration_with_the_host_record(impl):
    """With a default configuration and the host's own record: 5, 3, 0.25,
    every call building a new record, the argument by keyword too."""
    ext = impl.package.TreskExtension(None, MemoryGraph())
    first = ext.retrieval_context(20)
    second = ext.retrieval_context(max_results=20)
    expected = gossip_retriever.RetrievalContext(
        seed_count=5, max_iterations=3, max_results=20, degree_normalization=False,
        use_volume_termination=False, strengthen_on_retrieval=False, coverage_harvest=True,
        coverage_gossip_weight=0.25)
    assert first == second == expected and first is not second
    with pytest.raises(TypeError):
        ext.retrieval_context()


# -- the import --------------------------------------------------------------------

class Globals:
    """Shows the globals an import was given by whose they are."""

    def __init__(self, namespace, former):
        self.namespace, self.former = namespace, former

    def __repr__(self):
        return "<former globals>" if self.namespace is vars(self.former) else "<other globals>"

    def __eq__(self, other):
        return repr(self) == other

    __hash__ = None


@contextmanager
def imports_recorded(imports):
    """Watch the built-ins' ``__import__`` for the length of the block only
    (pytest and the stand-ins import things too)."""
    real_import = builtins.__import__

    def recording_import(*args, **kwargs):
        imports.append((args, kwargs))
        return real_import(*args, **kwargs)

    builtins.__import__ = recording_import
    try:
        yield imports
    finally:
        builtins.__import__ = real_import


def test_import_at_every_call(impl, monkeypatch, ceilings):
    """Each call imports the module through the built-ins' ``__import__``,
    with the former module's globals, an absolute from-import of the three
    names; a ceiling changed between calls counts at the next one."""
    imports = []

    def tuning(max_results):
        with imports_recorded(imports):
            return ext.retrieval_context(max_results)

    ext = extension(impl, seed_count=5)
    tuning(2000)
    monkeypatch.setattr(gossip_retriever, "MAX_RESULTS_CEILING", 40)
    monkeypatch.setattr(gossip_retriever, "SEED_COUNT_CEILING", 2)
    tuning(2000)
    assert len(imports) == 2
    for args, kwargs in imports:
        assert (args[0], Globals(args[1], impl.former), *args[2:]) == (
            MODULE, "<former globals>", None, NAMES, 0) and kwargs == {}
        assert type(args[3]) is tuple and type(args[4]) is int
    assert [dict(kw)["max_results"] for _, kw in ceilings.calls] == [MAX_CEILING, 40]
    assert [dict(kw)["seed_count"] for _, kw in ceilings.calls] == [5, 2]


class WatchedModule(types.ModuleType):
    """A module that remembers which of the three names were asked of it."""

    def __getattribute__(self, name):
        if name in NAMES:
            super().__getattribute__("asked").append(name)
        return super().__getattribute__(name)


def stand_in_retriever(missing, file, spy):
    module = WatchedModule(MODULE)
    module.asked = []
    if file is not None:
        module.__file__ = file
    values = {"MAX_RESULTS_CEILING": 50, "SEED_COUNT_CEILING": 10, "RetrievalContext": spy}
    for name, value in values.items():
        if name != missing:
            setattr(module, name, value)
    return module


def interpreter_from_import():
    namespace = {}
    try:
        exec(f"from {MODULE} import {', '.join(NAMES)}", namespace)
    except ImportError as e:
        return e
    raise AssertionError("the from-import succeeded")


# the name missing; the module's file (None: it has none); the location shown
MISSING_NAME_CASES = [
    ("first-name", "MAX_RESULTS_CEILING", "/srv/velmo/gossip_retriever.py"),
    ("second-name", "SEED_COUNT_CEILING", "/srv/velmo/gossip_retriever.py"),
    ("third-name", "RetrievalContext", "/srv/velmo/gossip_retriever.py"),
    ("no-file", "SEED_COUNT_CEILING", None),
]


@pytest.mark.parametrize("missing, file", [c[1:] for c in MISSING_NAME_CASES],
                         ids=[c[0] for c in MISSING_NAME_CASES])
def test_missing_name(impl, monkeypatch, missing, file):
    """A missing name fails as the interpreter's from-import fails, naming
    the first missing one: the names after it are not asked for, nothing
    more is imported (a submodule is only looked for among the loaded
    modules), and ``RetrievalContext`` is not called."""
    spy = ContextSpy()
    module = stand_in_retriever(missing, file, spy)
    monkeypatch.setitem(sys.modules, MODULE, module)
    ext = extension(impl)
    imports = []
    with pytest.raises(ImportError) as info, imports_recorded(imports):
        ext.retrieval_context(5)
    assert [args[0] for args, _ in imports] == [MODULE]
    asked = list(module.asked)
    location = file or "unknown location"
    assert str(info.value) == f"cannot import name {missing!r} from {MODULE!r} ({location})"
    assert asked == list(NAMES[: NAMES.index(missing) + 1])
    assert spy.calls == []
    module.asked.clear()
    theirs = interpreter_from_import()
    assert module.asked == asked
    assert [getattr(info.value, k) for k in ("__class__", "args", "name", "path", "name_from")] \
        == [getattr(theirs, k) for k in ("__class__", "args", "name", "path", "name_from")]


def test_name_found_as_a_submodule(impl, monkeypatch):
    """A name that the module lacks is taken from ``sys.modules`` under the
    module's name, as a from-import takes a submodule."""
    spy = ContextSpy()
    monkeypatch.setitem(sys.modules, MODULE, stand_in_retriever("RetrievalContext", None, spy))
    monkeypatch.setitem(sys.modules, f"{MODULE}.RetrievalContext", spy)
    config = impl.former.TreskConfig(seed_count=SEED_CEILING)
    ext = impl.package.TreskExtension(None, MemoryGraph(), config)
    assert ext.retrieval_context(5) is spy.returned[0]
    assert assert_one_call(spy, 10, config.max_iterations, config.coverage_gossip_weight) == 5


def test_module_missing_then_present(impl, tmp_path):
    """Without the retriever module the package imports and ingest, batch
    ingest and forget work, and every tuning call fails; the first call
    after the module appears succeeds."""
    host = tmp_path / "host"
    shutil.copytree(HOST_DIR / "velmo", host / "velmo",
                    ignore=shutil.ignore_patterns("__pycache__", "gossip_retriever.py"))
    source = HOST_DIR / "velmo" / "agents" / "gossip_retriever.py"
    target = host / "velmo" / "agents" / "gossip_retriever.py"
    proc = run_snippet(f"""
        import importlib, shutil
        import {impl.package_name} as package
        from velmo.core.graph import MemoryGraph, MemoryNode
        from velmo.core.similarity import SimilarityService

        assert {MODULE!r} not in sys.modules
        ext = package.build_extension(SimilarityService(), MemoryGraph())
        graph = MemoryGraph()
        nodes = [MemoryNode(k, "", [1.0, 0.0]) for k in "abcd"]
        for node in nodes:
            graph.add_node(node)
        made = [len(ext.on_ingest(graph, n).created) for n in nodes[:2]]
        made.append(len(ext.on_ingest_batch(graph, nodes[2:]).created))
        ext.on_forget(["a"])
        print("made", made)
        for attempt in range(2):
            try:
                ext.retrieval_context(5)
            except ImportError as e:
                print("failed", type(e).__name__, e.name, e)
        assert {MODULE!r} not in sys.modules
        shutil.copyfile({str(source)!r}, {str(target)!r})
        importlib.invalidate_caches()
        print("then", ext.retrieval_context(5))
    """, prepend=[host], host=False)
    failure = f"failed ModuleNotFoundError {MODULE} No module named {MODULE!r}"
    assert proc.stdout.splitlines() == [
        # a: nothing to link to; b: its chain (which connects it to a); the
        # batch: c's chain and its links to a and d, then d's links to a
        # and b (its chain meets c->d)
        "made [0, 1, 5]",
        failure, failure,
        "then RetrievalContext(seed_count=5, max_iterations=3, max_results=5, "
        "degree_normalization=False, use_volume_termination=False, "
        "strengthen_on_retrieval=False, coverage_harvest=True, coverage_gossip_weight=0.25)",
    ]


# -- every interaction faulted in turn, against the twin -------------------------------

SWEEP_FAULTS = [ValueError, KeyError, RuntimeError, KeyboardInterrupt, AttributeError]

CLEAN_TRACE = [
    f"call __import__({MODULE!r}, <former globals>, None, {NAMES!r}, 0)",
    "get gr.MAX_RESULTS_CEILING",
    "get gr.SEED_COUNT_CEILING",
    "get gr.RetrievalContext",
    "get ext._config",
    "get config.seed_count",
    "call gr.SEED_COUNT_CEILING.__lt__(4.0)",
    "get ext._config",
    "get config.max_iterations",
    "call max_results.__int__()",
    "call gr.MAX_RESULTS_CEILING.__lt__(7)",
    "get ext._config",
    "get config.coverage_gossip_weight",
    "call gr.RetrievalContext(seed_count=4.0, max_iterations=iterations, max_results=7, "
    "degree_normalization=False, use_volume_termination=False, "
    "strengthen_on_retrieval=False, coverage_harvest=True, coverage_gossip_weight=weight)",
]


def retrieval_sweep_scenario(world, monkeypatch):
    real_import = builtins.__import__
    current = {}

    def import_hook(*args, **kwargs):
        # Forwards to the run's recording stand-in while a run is on.
        target = current.get("import", real_import)
        return target(*args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", import_hook)
    monkeypatch.setitem(sys.modules, MODULE, sys.modules[MODULE])

    def make(impl):
        Ext = impl.package.TreskExtension

        def setup(rec):
            def recorded_import(name, namespace, *rest, **kwargs):
                return real_import(name, namespace.namespace, *rest, **kwargs)

            proxy = rec.wrap(recorded_import, "__import__")
            current["import"] = lambda name, namespace=None, *rest, **kwargs: proxy(
                name, Globals(namespace, impl.former), *rest, **kwargs)
            sys.modules[MODULE] = rec.wrap(world.module, "gr", deep=NAMES[:2])
            config = rec.wrap(world.config(impl), "config")
            ext = rec.extension_class(Ext)(None, MemoryGraph(), config)
            return SimpleNamespace(ext=ext, before=state_of(ext),
                                   max_results=rec.wrap(world.max_results, "max_results"))

        def act(env):
            try:
                return Ext.retrieval_context(env.ext, env.max_results)
            finally:
                current.clear()
                sys.modules[MODULE] = gossip_retriever

        def check(out):
            if out.clean:
                assert out.lines == CLEAN_TRACE
                assert out.result is world.returned[-1]
                return
            # Nothing is caught: what was raised escapes as it is, right
            # where it hit, and the record is made only when nothing failed.
            # A from-import turns a failed attribute read into its own error.
            assert out.lines[: out.at] == out.clean_lines[: out.at]
            if out.fired[:2] == ("get", "gr") and isinstance(out.injected, AttributeError):
                assert type(out.exc) is ImportError
                assert str(out.exc).startswith(f"cannot import name {out.fired[2]!r} from ")
            else:
                assert out.propagated and out.lines == out.clean_lines[: out.at]
            assert out.state.keys() == out.env.before.keys()
            assert all(out.state[k] is v for k, v in out.env.before.items())

        return setup, act, check

    return make


class TuningWorld:
    def __init__(self):
        self.seed, self.iterations, self.weight = 4.0, Sentinel("iterations"), Sentinel("weight")
        self.max_results = int("7")
        self.returned = []
        self.module = types.ModuleType(MODULE)
        self.module.__file__ = gossip_retriever.__file__
        self.module.MAX_RESULTS_CEILING = MAX_CEILING
        self.module.SEED_COUNT_CEILING = SEED_CEILING
        self.module.RetrievalContext = self.context

    def context(self, **kwargs):
        self.returned[:] = [Sentinel("context")]
        return self.returned[0]

    def config(self, impl):
        return impl.former.TreskConfig(seed_count=self.seed, max_iterations=self.iterations,
                                       coverage_gossip_weight=self.weight)

    def refs(self):
        return {"seed": self.seed, "iterations": self.iterations, "weight": self.weight,
                "module": self.module, "max ceiling": MAX_CEILING, "seed ceiling": SEED_CEILING}


@pytest.mark.parametrize("fault", SWEEP_FAULTS, ids=[f.__name__ for f in SWEEP_FAULTS])
def test_retrieval_fault_sweep(impl, monkeypatch, fault):
    world = TuningWorld()
    make = retrieval_sweep_scenario(world, monkeypatch)
    assert_same_as_twin(impl, lambda which: sweep_summaries(which, make, fault,
                                                            refs=world.refs()))
