"""Randomized differential testing: the native module against its twin.

Hypothesis drives a state machine through ingests, batch ingests, forgets,
retrieval tuning, configuration changes and direct changes to the graph
(semantic and other edges of several subtypes and weights added or removed,
nodes removed). Every step runs twice, once on ``velmo_tresk`` and once on
``tresk_twin``, each over its own copy of the same recording stand-in host:
a graph, nodes, a scripted similarity search that returns chosen pairs
(connected, duplicate, self and fresh candidates, float, string and
recorded similarities, malformed items), the edge records and the logger,
all recorded. Each scenario also chooses between recorded and plain
containers (plain lists, sets and dicts take the native module's fast
paths), and between recorded and plain-string ids (equal copies of an id
are passed where the host may pass them); caps, chain switches, weights,
subtypes and relationship types are sometimes recorded objects too, so
that their comparisons and truth tests show in the trace. After every step
these must be equal on both sides:

- the result (created edges with every field, evicted ids) or the escaped
  exception (type, arguments, context chain, whether it is the injected one);
- the graph (nodes and every edge), the candidate index (set and dict, and
  that both are still the objects the constructor made) and ``_last_id``;
- the log records (level, message, attached exception);
- the full trace of host interactions.

The fault machine does the same with a fault (ValueError, KeyError,
RuntimeError or KeyboardInterrupt) injected at a chosen interaction of
each step instead of performing it.

Runs are derandomized, so CI sees the same scenarios every time. Knobs:

- ``TRESK_DIFF_EXAMPLES``: examples per machine (default 200; 30 when
  ``VELMO_TRESK_BUILD`` names an ASan build). A long run by hand::

      TRESK_DIFF_EXAMPLES=20000 .venv/bin/python -m pytest tests/test_differential.py -q

- ``TRESK_DIFF_STEPS``: steps per example (default 40).
- ``TRESK_DIFF_RANDOM=1``: fresh random scenarios instead of the fixed ones.

A failure prints the shrunk scenario as a program (``state =
DifferentialMachine()``, ``state.build(...)``, ``state.ingest(...)``...);
that program in a test function, with ``state.teardown()`` in a
``finally``, is the regression case.
"""

from __future__ import annotations

import builtins
import difflib
import itertools
import logging
import os

import pytest
from hypothesis import HealthCheck, Phase, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule, run_state_machine_as_test
from velmo.core.edge import MemoryEdge, RelationshipMetadata, RelationshipType, WeightMetadata
from velmo.core.graph import MemoryGraph, MemoryNode

from support import (
    LOGGER_NAME, STATE_NAMES, Recorder, capture, label_of, load_impl, show, state_of, unwrap,
)

ASAN = os.environ.get("VELMO_TRESK_BUILD", "").rstrip("/").endswith("asan")
EXAMPLES = int(os.environ.get("TRESK_DIFF_EXAMPLES") or (30 if ASAN else 200))
STEPS = int(os.environ.get("TRESK_DIFF_STEPS") or 40)
RANDOM = os.environ.get("TRESK_DIFF_RANDOM") == "1"

FAULTS = {
    "ValueError": ValueError,
    "KeyError": KeyError,
    "RuntimeError": RuntimeError,
    "KeyboardInterrupt": KeyboardInterrupt,
}

# Reads of these on the extension are recorded besides its state: an
# implementation that went through the public property or its own methods
# where the interpreted code reads state directly shows up in the trace.
EXT_NAMES = STATE_NAMES | {"config", "on_forget", "on_ingest_batch", "retrieval_context"}

# Names the operations look up in the former module at each use; each world
# binds its own recording stand-ins there for the length of a scenario.
MODULE_NAMES = ("MemoryEdge", "RelationshipMetadata", "RelationshipType", "WeightMetadata",
                "share_edge_fields_set", "logger")
# What the rebind rule may change, delete or move to the built-ins, and what
# it swaps the constants for (the other names are swapped for a stand-in
# with another label).
REBINDABLE = MODULE_NAMES + ("TreskIngestResult", "SEMANTIC_SUBTYPE", "CHAIN_SUBTYPE")
SWAPPED_CONSTANTS = {"SEMANTIC_SUBTYPE": "auto_disc", "CHAIN_SUBTYPE": "manual"}

EMBEDDINGS = {"vec": lambda: [1.0, 0.0], "empty": lambda: [], "none": lambda: None}


# -- the stand-in host of one side -----------------------------------------

class RecordingGraph(MemoryGraph):
    """A memory graph whose node and edge listings are recorded when the
    extension iterates them (unless its world hands out plain containers)."""

    def __init__(self, world: "World") -> None:
        super().__init__()
        self.world = world

    def all_nodes(self):
        return self.world.container(super().all_nodes(), "all_nodes")

    def get_edges_for_node(self, node_id):
        return self.world.container(super().get_edges_for_node(node_id), "edges")


class ScriptedService:
    """Answers each search with the next script of its queue.

    A script is ``("pairs", items, meddle)``, ``("raise", name)`` or
    ``("none",)``; see ``World.item`` for the items. ``meddle`` is None or
    the key of a node (or "self") whose id the search forgets on the
    extension before it answers, as a host callback re-entering the
    extension would.
    """

    def __init__(self, world: "World") -> None:
        self.world = world
        self.scripts: list[tuple] = []

    def find_similar(self, node, memories, *, top_k, threshold, exclude_self,
                     candidate_ids, node_lookup):
        w = self.world
        w.live_index.append(unwrap(candidate_ids) is w.index[0]
                            and unwrap(node_lookup) is w.index[1])
        script = self.scripts.pop(0) if self.scripts else ("pairs", (), None)
        if script[0] == "raise":
            raise FAULTS[script[1]]("search failed")
        if script[0] == "none":
            return None
        _, items, meddle = script
        if meddle is not None:
            w.Ext.on_forget(w.ext, [node.id if meddle == "self" else w.ids[meddle]])
        return w.container([w.item(node, *item) for item in items], "similar")


class World:
    """One side: an implementation and its own copy of the recording host."""

    def __init__(self, name: str, machine: "DifferentialMachine") -> None:
        self.name = name
        self.machine = machine
        self.impl = load_impl(name)
        self.Ext = self.impl.former.TreskExtension
        self.rec = rec = Recorder()
        # Recorded containers show every iteration step in the trace; plain
        # ones let the native module take its fast paths for exact lists,
        # sets and dicts. Each scenario uses one or the other.
        self.plain = False
        self.graph = RecordingGraph(self)
        self.g = rec.wrap(self.graph, "graph")
        self.service = ScriptedService(self)
        self.svc = rec.wrap(self.service, "svc")
        self.nodes: dict[str, object] = {}
        self.ids: dict[str, object] = {}
        self.edge_numbers = itertools.count(1)
        self.live_index: list[bool] = []
        # Names bound in the built-ins while this side runs a step.
        self.builtin_names: dict[str, object] = {}
        self.ext = None
        self.index = (None, None)
        self.config = None

    # names the former module looks up
    def module_names(self) -> dict[str, object]:
        rec = self.rec

        def new_edge(*args, **kwargs):
            return MemoryEdge(*args, **kwargs, id=self.new_id(f"e{next(self.edge_numbers)}"))

        def share(edge):
            return self.edge_proxy(edge)

        return {
            "MemoryEdge": rec.wrap(new_edge, "MemoryEdge"),
            "RelationshipMetadata": rec.wrap(RelationshipMetadata, "RelationshipMetadata"),
            "RelationshipType": rec.wrap(RelationshipType, "RelationshipType"),
            "WeightMetadata": rec.wrap(WeightMetadata, "WeightMetadata"),
            "share_edge_fields_set": rec.wrap(share, "share_edge_fields_set"),
            "logger": rec.wrap(logging.getLogger(LOGGER_NAME), "logger"),
        }

    def container(self, obj, label):
        return obj if self.plain else self.rec.wrap(obj, label)

    def edge_proxy(self, edge):
        label = str(unwrap(getattr(edge, "id", "edge")))
        return self.rec.wrap(edge, label, deep=("relationship", "weight"))

    def new_id(self, key: str):
        """A node or edge id: a recorded object (its comparisons and hashing
        show in the trace) or a plain string of its own, not interned, so that
        only equality can match it to another."""
        if self.machine.str_ids:
            return key[:1] + key[1:]
        return self.rec.wrap(key, f"{key}.id")

    def copy_id(self, node_id):
        """An id equal to ``node_id`` but another object."""
        if isinstance(node_id, str):
            return node_id[:1] + node_id[1:]
        return self.rec.wrap(unwrap(node_id), label_of(node_id))

    def value(self, v, label: str):
        """``("rec", x)`` stands for x behind a recorder, whose operators
        (truth, comparisons, float conversion...) show in the trace."""
        if isinstance(v, tuple) and v[:1] == ("rec",):
            inner = RelationshipType[v[1]] if label == "type" else v[1]
            return self.rec.wrap(inner, f"{label}({v[1]!r})")
        if label == "type":
            return RelationshipType[v]
        return v

    def add_node(self, key: str, emb: str, id_of: str | None = None, in_graph=True):
        node_id = self.copy_id(self.ids[id_of]) if id_of else self.new_id(key)
        node = self.rec.wrap(MemoryNode(node_id, key, EMBEDDINGS[emb]()), key)
        self.nodes[key] = node
        self.ids[key] = node_id
        if in_graph and not self.graph.has_node(node_id):
            self.graph.add_node(node)
        return node

    def item(self, node, cand, sim, form):
        """One item of a search result: ``form`` is "pair", "list" (a list of
        two), "triple", "single" or "scalar" (not iterable); ``cand`` a node's
        key or "self"; ``sim`` a value, or ``("rec", x)`` for a recorded
        object whose float conversion shows in the trace."""
        candidate = node if cand == "self" else self.nodes[cand]
        sim = self.value(sim, "sim")
        if form == "list":
            return [candidate, sim]
        if form == "triple":
            return (candidate, sim, sim)
        if form == "single":
            return (candidate,)
        if form == "scalar":
            return 7
        return (candidate, sim)

    # running one step
    def run(self, call, fault):
        rec = self.rec
        start = rec.count
        if fault is not None:
            rec.fault, rec.at = FAULTS[fault[0]], start + fault[1]
        capture.clear()
        result = exc = None
        for name, value in self.builtin_names.items():
            setattr(builtins, name, value)
        try:
            with rec.on():
                result = call(self)
        except BaseException as e:  # noqa: BLE001 - the outcome is compared
            exc = e
        finally:
            rec.fault = rec.at = None
            for name in self.builtin_names:
                delattr(builtins, name)
        injected, rec.injected, rec.fired = rec.injected, None, None
        logs = capture.take()
        return {
            "result": result_view(result),
            "exception": exc_view(exc, injected),
            "logs": [(e.levelname, e.message, exc_view(e.exc, injected)) for e in logs],
            "trace": rec.lines[start:],
        }

    def snapshot(self):
        state = state_of(self.ext)
        cand, lookup = state.get("_candidate_ids"), state.get("_node_lookup")
        graph = self.graph
        return {
            "attributes": sorted(state),
            "_last_id": show(state.get("_last_id")),
            "_candidate_ids": sorted(show(i) for i in cand),
            "_node_lookup": [(show(k), show(v)) for k, v in lookup.items()],
            "index objects kept": (cand is self.index[0], lookup is self.index[1]),
            "live index searched": self.live_index,
            "graph nodes": [show(n) for n in graph._nodes.values()],
            "graph edges": [edge_view(e) for e in graph.edges()],
            "incidence": {show(k): [show(e) for e in v] for k, v in graph._incident.items()},
        }


def edge_view(edge):
    e = unwrap(edge)
    try:
        rel, w = e.relationship, e.weight
        return (label_of(edge), show(e.id), show(e.source_node), show(e.target_node),
                show(rel.type), show(rel.subtype), show(rel.description),
                show(rel.bidirectional), show(w.current), show(w.initial))
    except AttributeError:
        return show(edge)


def result_view(result):
    if result is None or not hasattr(result, "created"):
        return show(result)
    return (type(result).__name__, [edge_view(e) for e in result.created],
            [show(i) for i in result.evicted_edge_ids])


def exc_view(exc, injected, depth=0):
    if exc is None or depth > 4:
        return None
    return (type(exc).__name__, tuple(show(a) for a in exc.args), exc is injected,
            exc_view(exc.__cause__, injected, depth + 1),
            exc_view(exc.__context__, injected, depth + 1))


def assert_same(what, native, twin):
    if native == twin:
        return
    if isinstance(native, list) and isinstance(twin, list):
        diff = "\n".join(difflib.unified_diff(
            [str(x) for x in twin], [str(x) for x in native], "twin", "native", lineterm=""))
    else:
        diff = f"twin:   {twin!r}\nnative: {native!r}"
    raise AssertionError(f"{what} differs\n{diff}")


# -- strategies -------------------------------------------------------------

def weighted(*choices):
    """One of the strategies, each ``(strategy, weight)``; the first shrinks best."""
    return st.integers(0, sum(n for _, n in choices) - 1).flatmap(_Pick(choices))


class _Pick:
    def __init__(self, choices):
        self.table = [s for s, n in choices for _ in range(n)]

    def __call__(self, i):
        return self.table[i]

    def __repr__(self):  # hypothesis shows it in every rule's description
        return "weighted"


INDEX = st.integers(0, 10_000)
EMB = weighted((st.just("vec"), 6), (st.just("none"), 2), (st.just("empty"), 1))
def recorded(strategy):
    return strategy.map(lambda x: ("rec", x))


CAPS = weighted((st.sampled_from([1, 2, 3, 2, 1, None, 0, True, False, 2.5, -1, 8]), 8),
                (recorded(st.sampled_from([2, 1, 0, 2.5])), 1))
CHAINS = weighted((st.sampled_from([True, True, False, 1, 0, None, "yes"]), 6),
                  (recorded(st.booleans()), 1))
WEIGHTS = weighted((st.sampled_from([0.5, 0.75, 0.8, 0.85, 0.9, 0.1, 1.0]), 3),
                   (st.floats(0, 1), 1))
EDGE_WEIGHTS = weighted((WEIGHTS, 6), (st.sampled_from([0, 1, True, float("nan")]), 1),
                        (recorded(WEIGHTS), 3))
SUBTYPES = weighted(
    (st.sampled_from(["auto_discovered", "auto_discovered", "auto_discovered/x",
                      "auto_chain", None, "", "manual"]), 8),
    (recorded(st.sampled_from(["auto_discovered", "", "manual"])), 1),
)
REL_TYPES = weighted((st.sampled_from(["SEMANTIC", "SEMANTIC", "TEMPORAL", "CAUSAL"]), 6),
                     (recorded(st.sampled_from(["SEMANTIC", "TEMPORAL"])), 1))
SIMS = weighted(
    (WEIGHTS, 12),
    (st.sampled_from(["0.85", " 0.6 ", "1e-1", 1, True]), 2),
    (recorded(WEIGHTS), 2),
    (st.sampled_from(["high", None, float("nan")]), 1),
)
# A node index picks among the nodes in the graph; ("any", i) among every
# node made so far, removed ones included.
CANDS = weighted((INDEX, 10), (st.tuples(st.just("any"), INDEX), 2), (st.just("self"), 1),
                 (st.just("fresh"), 1))
FORMS = weighted((st.just("pair"), 30), (st.just("list"), 2),
                 (st.sampled_from(["triple", "single", "scalar"]), 1))
ITEMS = st.tuples(CANDS, SIMS, FORMS)
SCRIPTS = weighted(
    (st.tuples(st.just("pairs"), st.lists(ITEMS, max_size=5).map(tuple),
               weighted((st.none(), 8), (INDEX, 1))), 12),
    (st.tuples(st.just("raise"), st.sampled_from(sorted(FAULTS))), 1),
    (st.just(("none",)), 1),
)
NODE_CHOICES = weighted(
    (st.tuples(st.just("fresh"), EMB, weighted((st.just(True), 6), (st.just(False), 1))), 8),
    (st.tuples(st.just("again"), INDEX), 2),
    (st.tuples(st.just("same_id"), INDEX, EMB), 1),
)
MAX_RESULTS = st.sampled_from([0, 1, 3, 3.9, -0.5, "7", True, 10**6, "x", None, float("nan")])


class DifferentialMachine(RuleBasedStateMachine):
    """Both implementations, step by step, over identical recording hosts."""

    with_faults = False

    def __init__(self) -> None:
        super().__init__()
        self.keys: list[str] = []
        self.str_ids = False
        self.numbers = itertools.count(1)
        self.edge_numbers = itertools.count(1)
        self.worlds = [World("native", self), World("twin", self)]
        self.saved = []
        for w in self.worlds:
            former = w.impl.former
            self.saved.append((former, {n: former.__dict__[n] for n in REBINDABLE}))
            w.stand_ins = w.module_names()
            for name in REBINDABLE[len(MODULE_NAMES):]:
                w.stand_ins[name] = former.__dict__[name]
            for name in MODULE_NAMES:
                setattr(former, name, w.stand_ins[name])

    def teardown(self) -> None:
        for former, names in self.saved:
            for name, value in names.items():
                setattr(former, name, value)

    # -- helpers ---------------------------------------------------------
    def new_key(self, prefix="n") -> str:
        # Fresh candidates and unknown ids are one-offs: only ingested nodes
        # are picked again by later steps.
        key = f"{prefix}{next(self.numbers)}"
        if prefix == "n":
            self.keys.append(key)
        return key

    def resolve_node(self, choice) -> str:
        """Make the node of an ingest choice in both worlds; its key."""
        kind = choice[0]
        if kind == "again" and self.keys:
            return self.pick(choice[1], anywhere=True)
        if kind == "same_id" and self.keys:
            original = self.keys[choice[1] % len(self.keys)]
            key = self.new_key()
            for w in self.worlds:
                w.add_node(key, choice[2], id_of=original)
            return key
        emb, in_graph = (choice[1], choice[2]) if kind == "fresh" else ("vec", True)
        key = self.new_key()
        for w in self.worlds:
            w.add_node(key, emb, in_graph=in_graph)
        return key

    def resolve_script(self, script):
        """Fresh candidates are made now, in both worlds alike."""
        if script[0] != "pairs":
            return script
        items = []
        for cand, sim, form in script[1]:
            if cand == "fresh":
                key = self.new_key("f")
                for w in self.worlds:
                    w.add_node(key, "vec", in_graph=False)
                cand = key
            elif cand != "self":
                cand = self.pick(cand[1], anywhere=True) if isinstance(cand, tuple) \
                    else self.pick(cand)
            items.append((cand, sim, form))
        meddle = None if script[2] is None else self.pick(script[2], anywhere=True)
        return ("pairs", tuple(items), meddle)

    def pick(self, i, anywhere=False):
        """The key of the i-th node in the graph (of all nodes: ``anywhere``),
        or "self" when there is none."""
        keys = self.keys if anywhere else [
            k for k in self.keys if self.worlds[1].graph.has_node(self.worlds[1].ids[k])]
        return keys[i % len(keys)] if keys else "self"

    def step(self, what, call, fault=None):
        if not self.with_faults:
            fault = None
        native, twin = (w.run(call, fault) for w in self.worlds)
        for part in ("trace", "exception", "result", "logs"):
            assert_same(f"{what}: {part}", native[part], twin[part])
        self.compare_state(what)
        return native

    def compare_state(self, what):
        native, twin = (w.snapshot() for w in self.worlds)
        for part in native:
            assert_same(f"after {what}: {part}", native[part], twin[part])

    # -- rules ------------------------------------------------------------
    @initialize(
        nodes=st.lists(EMB, max_size=6),
        edges=st.lists(st.tuples(INDEX, INDEX, REL_TYPES, SUBTYPES, EDGE_WEIGHTS),
                       max_size=12),
        cap=CAPS,
        threshold=st.sampled_from([0.7, 0.0, 1.0]),
        chain=CHAINS,
        own_config=st.sampled_from([False, False, False, True]),
        plain=st.booleans(),
        str_ids=st.sampled_from([False, False, True]),
    )
    def build(self, nodes, edges, cap, threshold, chain, own_config, plain=False,
              str_ids=False):
        self.str_ids = str_ids
        for emb in nodes:
            self.resolve_node(("fresh", emb, True))
        for edge in edges:
            self.add_edge(*edge)
        for w in self.worlds:
            w.plain = plain
            w.config = w.impl.former.TreskConfig(
                similarity_threshold=threshold,
                max_semantic_edges_per_node=w.value(cap, "cap"),
                temporal_chain=w.value(chain, "chain"))
        self.step("construct", lambda w: self.construct(w, own_config))

    def construct(self, w, own_config):
        wrap = () if w.plain else ("_candidate_ids", "_node_lookup")
        cls = w.rec.extension_class(w.Ext, wrap=wrap, names=EXT_NAMES)
        config = None if own_config else w.rec.wrap(w.config, "config")
        w.ext = cls(w.svc, w.g, config)
        state = state_of(w.ext)
        w.index = (state["_candidate_ids"], state["_node_lookup"])
        w.ext_config = state["_config"]

    INGEST = dict(node=NODE_CHOICES, script=SCRIPTS,
                  fault=st.none() | st.tuples(st.sampled_from(sorted(FAULTS)), st.integers(1, 120)))

    def ingest(self, node, script, fault):
        key = self.resolve_node(node)
        script = self.resolve_script(script)
        for w in self.worlds:
            w.service.scripts = [script]
        self.step(f"on_ingest({key})",
                  lambda w: w.Ext.on_ingest(w.ext, w.g, w.nodes[key]), fault)

    # Ingest is where the work is: it gets three of the rule draws.
    ingest_a = rule(**INGEST)(ingest)
    ingest_b = rule(**INGEST)(ingest)
    ingest = rule(**INGEST)(ingest)

    @rule(nodes=st.lists(NODE_CHOICES, max_size=5), scripts=st.lists(SCRIPTS, max_size=5),
          one_shot=st.sampled_from([False] * 5 + [True]),
          fault=st.none() | st.tuples(st.sampled_from(sorted(FAULTS)), st.integers(1, 250)))
    def ingest_batch(self, nodes, scripts, one_shot, fault):
        keys = [self.resolve_node(n) for n in nodes]
        scripts = [self.resolve_script(s) for s in scripts]
        for w in self.worlds:
            w.service.scripts = list(scripts)

        def call(w):
            batch = [w.nodes[k] for k in keys]
            nodes = w.container(iter(batch) if one_shot else batch, "nodes")
            return w.Ext.on_ingest_batch(w.ext, w.g, nodes)

        self.step(f"on_ingest_batch({keys})", call, fault)

    @rule(ids=st.lists(weighted((st.tuples(INDEX, st.booleans()), 4), (st.just("unknown"), 1)),
                       max_size=4),
          fault=st.none() | st.tuples(st.sampled_from(sorted(FAULTS)), st.integers(1, 30)))
    def forget(self, ids, fault):
        keys = []  # (key, whether to pass an equal copy of its id)
        for i in ids:
            if i == "unknown" or not self.keys:
                key = self.new_key("u")
                for w in self.worlds:
                    w.add_node(key, "vec", in_graph=False)
                keys.append((key, False))
            else:
                keys.append((self.keys[i[0] % len(self.keys)], i[1]))

        def call(w):
            ids = [w.copy_id(w.ids[k]) if copy else w.ids[k] for k, copy in keys]
            return w.Ext.on_forget(w.ext, w.container(ids, "ids"))

        self.step(f"on_forget({keys})", call, fault)

    @rule(max_results=MAX_RESULTS,
          fault=st.none() | st.tuples(st.sampled_from(sorted(FAULTS)), st.integers(1, 8)))
    def retrieval(self, max_results, fault):
        self.step(f"retrieval_context({max_results!r})",
                  lambda w: w.Ext.retrieval_context(w.ext, max_results), fault)

    def add_edge(self, a, b, kind, subtype, weight):
        source, target = self.pick(a), self.pick(b)
        if "self" in (source, target):  # no node in the graph
            return
        label = f"x{next(self.edge_numbers)}"
        added = []
        for w in self.worlds:
            weight_value = w.value(weight, "w")
            edge = MemoryEdge(
                source_node=w.ids[source], target_node=w.ids[target],
                relationship=RelationshipMetadata(type=w.value(kind, "type"),
                                                  subtype=w.value(subtype, "subtype")),
                weight=WeightMetadata(current=weight_value, initial=weight_value),
                id=w.new_id(label))
            try:
                w.graph.add_edge(w.edge_proxy(edge))
                added.append(True)
            except (ValueError, KeyError):
                added.append(False)
        assert added[0] == added[1]
        if self.worlds[0].ext is not None:
            self.compare_state(f"adding {label}")

    EDGE = dict(a=INDEX, b=INDEX, kind=REL_TYPES, subtype=SUBTYPES, weight=EDGE_WEIGHTS)
    add_edge_a = rule(**EDGE)(add_edge)
    add_edge = rule(**EDGE)(add_edge)

    @rule(i=INDEX)
    def remove_edge(self, i):
        for w in self.worlds:
            edges = w.graph.edges()
            if edges:
                w.graph.remove_edge(unwrap(edges[i % len(edges)]).id)
        self.compare_state("removing an edge")

    @rule(i=INDEX)
    def remove_node(self, i):
        for w in self.worlds:
            present = [k for k in self.keys if w.graph.has_node(w.ids[k])]
            if present:
                w.graph.remove_node(w.ids[present[i % len(present)]])
        self.compare_state("removing a node")

    @rule(cap=CAPS, chain=CHAINS, which=st.sampled_from(["cap", "chain"]))
    def change_config(self, cap, chain, which):
        for w in self.worlds:
            if which == "cap":
                w.ext_config.max_semantic_edges_per_node = w.value(cap, "cap")
            else:
                w.ext_config.temporal_chain = w.value(chain, "chain")


    @rule(name=st.sampled_from(REBINDABLE),
          how=st.sampled_from(["swap", "delete", "builtins", "restore", "restore"]))
    def rebind(self, name, how):
        """Module names are looked up at each use, in the module and then in
        the built-ins, whatever a cache may remember."""
        for w in self.worlds:
            former, original = w.impl.former, w.stand_ins[name]
            w.builtin_names.pop(name, None)
            if how == "restore":
                setattr(former, name, original)
                continue
            if name in SWAPPED_CONSTANTS:
                other = SWAPPED_CONSTANTS[name]
            else:
                other = w.rec.wrap(unwrap(original), f"{name}@{how}")
            if how == "swap":
                setattr(former, name, other)
            else:
                former.__dict__.pop(name, None)
                if how == "builtins":
                    w.builtin_names[name] = other


class FaultMachine(DifferentialMachine):
    """The same scenarios, each step with a fault at one interaction."""

    with_faults = True


def machine_settings(examples):
    return settings(
        max_examples=examples,
        stateful_step_count=STEPS,
        derandomize=not RANDOM,
        database=None,
        deadline=None,
        print_blob=False,
        # Each example is costly; explaining a failure would rerun it hundreds
        # of times on top of the shrinking.
        phases=[p for p in Phase if p != Phase.explain],
        suppress_health_check=list(HealthCheck),
    )


@pytest.mark.parametrize("machine", [DifferentialMachine, FaultMachine],
                         ids=["clean", "faults"])
def test_native_behaves_like_twin(machine):
    run_state_machine_as_test(machine, settings=machine_settings(EXAMPLES))
