"""Ingest of one node: the temporal chain edge, the similarity search, the
candidate loop, registration and the previous node, with their failures."""

from __future__ import annotations

import functools
import sys
from collections import Counter
from types import SimpleNamespace

import pytest
from velmo.core.graph import MemoryGraph, MemoryNode

from support import (
    Recorder, Sentinel, check_refcounts, load_impl, run_scenario, state_of, unwrap,
)
from support.ingest import (
    SEMANTIC, TEMPORAL, HostNames, TracedGraph, drop_pytest_log_records, edge, graph_of,
    long_sweep, outcome_summary,
)


@pytest.fixture
def former_patch(impl):
    """A monkeypatch for the former module that also puts its names back in
    their order: a deleted name comes back at the end of the namespace,
    which tests of the namespace's order would see."""
    order = list(vars(impl.former))
    with pytest.MonkeyPatch.context() as patch:
        yield patch
    namespace = vars(impl.former)
    for name in order:
        if name in namespace:
            namespace[name] = namespace.pop(name)


# -- the rich call ---------------------------------------------------------
#
# One call that runs every step: a chain edge p -> n, then a search that
# yields, in order, the node itself, c1 (room made by evicting s1 at c1), c2
# (already connected: s0 runs c2 -> n), c3 as a two-item list with a numeric
# string (room made by evicting s0 at n), c4 with a similarity object (room
# made by evicting new3 at n, then the graph rejects the edge: c4 is not in
# it) and c5 (declined: its only evictable edge s3 is stronger).
# The cap is 2.

ALL = ("p", "n", "c1", "c2", "c3", "c4", "c5")


class World:
    """The long-lived objects that every run is built around."""

    def __init__(self, impl):
        self.impl = impl
        self.ids = {k: Sentinel(f"{k}.id") for k in ALL}
        self.nodes = {k: MemoryNode(self.ids[k], k, [1.0, float(i)]) for i, k in enumerate(ALL)}
        self.config = impl.former.TreskConfig(max_semantic_edges_per_node=2,
                                               similarity_threshold=0.5)

    def refs(self):
        refs = {"config": self.config}
        refs.update((f"{k}.id", i) for k, i in self.ids.items())
        refs.update(self.nodes)
        return refs


class ScriptedService:
    """A search that gives what ``answer(*args, **kwargs)`` gives."""

    def __init__(self, answer):
        self.answer = answer

    def find_similar(self, *args, **kwargs):
        return self.answer(*args, **kwargs)


def rich_setup(world, rec):
    ids, nodes = world.ids, world.nodes
    Ext = world.impl.package.TreskExtension
    # The index is seeded before n arrives, as for a fresh ingest.
    seeded = graph_of([nodes[k] for k in ("p", "c1", "c2", "c3", "c5")])
    ext = rec.extension_class(Ext, wrap=("_candidate_ids", "_node_lookup"))(
        None, seeded, rec.wrap(world.config, "cfg"))
    object.__setattr__(ext, "_last_id", ids["p"])
    graph = graph_of(
        [nodes[k] for k in ("p", "n", "c1", "c2", "c3", "c5")],
        [
            edge("s0", ids["c2"], ids["n"], 0.3),
            edge("s1", ids["c1"], ids["p"], 0.2),
            edge("s2", ids["c1"], ids["c3"], 0.1, subtype="other"),
            edge("s3", ids["c5"], ids["p"], 0.85),
            edge("s4", ids["p"], ids["c5"], 0.4, subtype=None),
        ],
    )
    node = rec.wrap(nodes["n"], "n")
    c = {k: rec.wrap(nodes[k], k) for k in ("c1", "c2", "c3", "c4", "c5")}
    similar = rec.wrap([
        (node, 0.99),
        (c["c1"], 0.9),
        (c["c2"], 0.8),
        rec.wrap([c["c3"], "0.6"], "pair3"),
        (c["c4"], rec.wrap(0.95, "sim4")),
        (c["c5"], 0.55),
    ], "similar")
    service = ScriptedService(lambda *args, **kwargs: similar)
    object.__setattr__(ext, "_service", rec.wrap(service, "svc"))
    return SimpleNamespace(Ext=Ext, ext=ext, graph=graph, node=node,
                           traced=rec.wrap(TracedGraph(rec, graph), "graph"),
                           names=HostNames(world.impl.former, rec))


def ingest(env):
    with env.names:
        return env.Ext.on_ingest(env.ext, env.traced, env.node)


def rich_run(impl_name):
    """The rich call on one implementation, summarised."""
    world = World(load_impl(impl_name))
    out = run_scenario(functools.partial(rich_setup, world), ingest)
    return outcome_summary(out, out.env.graph)


# The calls of the rich run, in order, without the iterator steps and the
# reads: the order of every host call and of the extension's own operations.
RICH_CALLS = [
    "call TreskIngestResult()",
    "call graph.has_node(p.id)",
    "call RelationshipMetadata(type=<RelationshipType.TEMPORAL: 'temporal'>, "
    "subtype='auto_chain', description='adjacent ingest order')",
    "call MemoryEdge(source_node=p.id, target_node=n.id, relationship=rel(TEMPORAL, auto_chain))",
    "call share_edge_fields_set(new1)",
    "call graph.add_edge(new1)",
    "call result.created.append(new1)",
    "call ext._candidate_ids.__bool__()",
    "call svc.find_similar(n, [], top_k=2, threshold=0.5, exclude_self=True, "
    "candidate_ids=ext._candidate_ids, node_lookup=ext._node_lookup)",
    "call similar.__iter__()",
    # the node itself: dropped on its id alone
    # c1: room made at c1
    "call ext._are_connected(graph, n.id, c1.id)",
    "call graph.get_edge_between(n.id, c1.id)",
    "call graph.get_edge_between(c1.id, n.id)",
    "call ext._enforce_cap(graph, n.id, c1.id, 0.9, result)",
    "call graph.get_edges_for_node(n.id)",
    "call graph.get_edges_for_node(c1.id)",
    "call graph.remove_edge('s1')",
    "call result.evicted_edge_ids.append('s1')",
    "call RelationshipMetadata(type=<RelationshipType.SEMANTIC: 'semantic'>, "
    "subtype='auto_discovered', bidirectional=True)",
    "call WeightMetadata(current=0.9, initial=0.9)",
    "call MemoryEdge(source_node=n.id, target_node=c1.id, "
    "relationship=rel(SEMANTIC, auto_discovered), weight=w(0.9))",
    "call share_edge_fields_set(new2)",
    "call graph.add_edge(new2)",
    "call result.created.append(new2)",
    # c2: connected, found by the second lookup
    "call ext._are_connected(graph, n.id, c2.id)",
    "call graph.get_edge_between(n.id, c2.id)",
    "call graph.get_edge_between(c2.id, n.id)",
    # c3: unpacked by iteration, the string converted; room made at n
    "call pair3.__iter__()",
    "call ext._are_connected(graph, n.id, c3.id)",
    "call graph.get_edge_between(n.id, c3.id)",
    "call graph.get_edge_between(c3.id, n.id)",
    "call ext._enforce_cap(graph, n.id, c3.id, 0.6, result)",
    "call graph.get_edges_for_node(n.id)",
    "call graph.remove_edge('s0')",
    "call result.evicted_edge_ids.append('s0')",
    "call graph.get_edges_for_node(c3.id)",
    "call RelationshipMetadata(type=<RelationshipType.SEMANTIC: 'semantic'>, "
    "subtype='auto_discovered', bidirectional=True)",
    "call WeightMetadata(current=0.6, initial=0.6)",
    "call MemoryEdge(source_node=n.id, target_node=c3.id, "
    "relationship=rel(SEMANTIC, auto_discovered), weight=w(0.6))",
    "call share_edge_fields_set(new3)",
    "call graph.add_edge(new3)",
    "call result.created.append(new3)",
    # c4: room made by evicting new3, then the graph rejects the edge
    "call ext._are_connected(graph, n.id, c4.id)",
    "call graph.get_edge_between(n.id, c4.id)",
    "call graph.get_edge_between(c4.id, n.id)",
    "call sim4.__float__()",
    "call ext._enforce_cap(graph, n.id, c4.id, 0.95, result)",
    "call graph.get_edges_for_node(n.id)",
    "call graph.remove_edge('new3')",
    "call result.evicted_edge_ids.append('new3')",
    "call graph.get_edges_for_node(c4.id)",
    "call RelationshipMetadata(type=<RelationshipType.SEMANTIC: 'semantic'>, "
    "subtype='auto_discovered', bidirectional=True)",
    "call WeightMetadata(current=0.95, initial=0.95)",
    "call MemoryEdge(source_node=n.id, target_node=c4.id, "
    "relationship=rel(SEMANTIC, auto_discovered), weight=w(0.95))",
    "call share_edge_fields_set(new4)",
    "call graph.add_edge(new4)",
    "call logger.debug('tresk: semantic edge rejected', exc_info=True)",
    # c5: room at n, declined at c5
    "call ext._are_connected(graph, n.id, c5.id)",
    "call graph.get_edge_between(n.id, c5.id)",
    "call graph.get_edge_between(c5.id, n.id)",
    "call ext._enforce_cap(graph, n.id, c5.id, 0.55, result)",
    "call graph.get_edges_for_node(n.id)",
    "call graph.get_edges_for_node(c5.id)",
    # registration after the search, the previous node last
    "call ext._candidate_ids.add(n.id)",
    "call ext._node_lookup.__setitem__(n.id, n)",
]

RICH_TAIL = [
    "call iter(similar).__next__()",
    "get n.content_embedding",
    "get ext._candidate_ids",
    "get ext._candidate_ids.add",
    "get n.id",
    "call ext._candidate_ids.add(n.id)",
    "get ext._node_lookup",
    "get n.id",
    "call ext._node_lookup.__setitem__(n.id, n)",
    "get n.id",
    "set ext._last_id = n.id",
]


def key_calls(lines):
    return [line for line in lines
            if line.startswith("call ") and not line.startswith(("call iter(", "call edges("))]


def test_rich_call_order_and_effects(impl):
    got = rich_run(impl.name)
    assert got == rich_run("twin")
    assert key_calls(got["lines"]) == RICH_CALLS
    assert got["lines"][-len(RICH_TAIL):] == RICH_TAIL
    assert got["exc"] is None
    assert got["logs"] == [("DEBUG", "tresk: semantic edge rejected", (KeyError, "c4.id", None))]
    assert got["result"] == (["new1", "new2", "new3"], ["s1", "s0", "new3"])
    assert got["edges"] == [("new1", "p.id", "n.id"), ("new2", "n.id", "c1.id"),
                            ("s2", "c1.id", "c3.id"), ("s3", "c5.id", "p.id"),
                            ("s4", "p.id", "c5.id")]
    assert got["last_id"] == "n.id" and "n.id" in got["candidate_ids"]


# -- a fault at every interaction of the rich call -------------------------

# The handlers: what each catches and what it logs.
HANDLERS = {
    "chain": ((ValueError, KeyError), "DEBUG", "tresk: chain edge rejected"),
    "search": ((Exception,), "WARNING", "tresk: similarity search failed"),
    "semantic": ((ValueError, KeyError), "DEBUG", "tresk: semantic edge rejected"),
}
SWEEP_FAULTS = [ValueError("injected"), KeyError("injected"), RuntimeError("injected"),
                KeyboardInterrupt()]
INITIAL_EDGES = {"s0", "s1", "s2", "s3", "s4"}


def guarded_regions(lines):
    """index -> what covers that interaction: a handler's name, "log" for
    the handler's own log call, or nothing."""
    regions = {}
    search_start = lines.index("get ext._service")
    search_end = next(i for i, line in enumerate(lines)
                      if line.startswith("call svc.find_similar("))
    regions.update((i, "search") for i in range(search_start, search_end + 1))
    for i, line in enumerate(lines):
        if line == "get graph.add_edge":
            kind = "chain" if i < search_start else "semantic"
            width = 5 if lines[i + 2] == "get result.created" else 2
            regions.update((j, kind) for j in range(i, i + width))
        elif line.startswith(("get logger.", "call logger.")):
            regions[i] = "log"
    return regions


def edges_after(events):
    """The graph's edge ids once the performed interactions are done; the
    graph itself rejects new4 (c4 is not in it)."""
    edges = set(INITIAL_EDGES)
    for kind, label, *rest in events:
        if (kind, label) == ("call", "graph.add_edge") and repr(rest[0][0]) != "new4":
            edges.add(repr(rest[0][0]))
        elif (kind, label) == ("call", "graph.remove_edge"):
            edges.discard(rest[0][0])
    return edges


@functools.cache
def twin_sweep(fault_index):
    summaries = {}

    def keep(out):
        summaries[out.at] = outcome_summary(out, out.env.graph)

    world = World(load_impl("twin"))
    long_sweep(functools.partial(rich_setup, world), ingest, keep, fault=SWEEP_FAULTS[fault_index],
               refs=())
    return summaries


@pytest.mark.parametrize("fault_index", range(len(SWEEP_FAULTS)),
                         ids=[type(f).__name__ for f in SWEEP_FAULTS])
def test_fault_at_every_interaction(impl, fault_index):
    fault = SWEEP_FAULTS[fault_index]
    world = World(impl)
    ids = world.ids
    twin = twin_sweep(fault_index) if impl.name != "twin" else None
    regions = {}

    def check(out):
        if twin is not None:
            assert outcome_summary(out, out.env.graph) == twin[out.at]
        if out.clean:
            regions.update(guarded_regions(out.lines))
            return
        at = out.at
        assert out.lines[:at] == out.clean_lines[:at]
        state = out.state
        where = regions.get(at - 1)
        caught, level, message = HANDLERS.get(where, ((), None, None))
        if isinstance(fault, caught):
            assert out.exc is None
            assert [(e.levelname, e.message) for e in out.logs if e.exc is fault] == [
                (level, message)]
            log = level.lower()
            assert out.lines[at:at + 2] == [f"get logger.{log}",
                                            f"call logger.{log}('{message}', exc_info=True)"]
            if where == "search":
                # No candidates: straight on to registration.
                assert out.lines[at + 2:] == RICH_TAIL[1:]
            assert state["_last_id"] is ids["n"]
            assert ids["n"] in state["_candidate_ids"] and ids["n"] in state["_node_lookup"]
            return
        # Anything else escapes as it is, and what was done stays done.
        assert out.propagated and out.lines == out.clean_lines[:at]
        assert out.result is None
        if where == "log":
            # The failure inside the handler carries the graph's rejection.
            context = out.exc.__context__
            assert type(context) is KeyError and context.args == (ids["c4"],)
        logged = out.done.count("call logger.debug('tresk: semantic edge rejected', exc_info=True)")
        assert [(e.levelname, e.message, type(e.exc)) for e in out.logs] == [
            ("DEBUG", "tresk: semantic edge rejected", KeyError)] * logged
        assert {e.id for e in out.env.graph.edges()} == edges_after(out.events[:at - 1])
        assert state["_last_id"] is ids["p"]
        # Registered only as far as the failure let registration go.
        added = "call ext._candidate_ids.add(n.id)" in out.done
        stored = "call ext._node_lookup.__setitem__(n.id, n)" in out.done
        assert (ids["n"] in state["_candidate_ids"]) == added
        assert (ids["n"] in state["_node_lookup"]) == stored

    long_sweep(functools.partial(rich_setup, world), ingest, check, fault=fault,
               refs={**world.refs(), "fault": fault})


# -- reads, the search call, the chain test --------------------------------

def test_reads_of_a_call_that_runs_every_step(impl):
    """Every step runs once; each item of the search stops at a different
    place: the node's own id, already connected, declined by the cap, and
    added. The extension's own operations are overridden on the instance,
    which is what the loop must call."""
    Ext = impl.package.TreskExtension
    ids = {k: Sentinel(f"{k}.id") for k in ("p", "n", "c1", "c2", "c3")}
    nodes = {k: MemoryNode(i, k, [1.0]) for k, i in ids.items()}
    rec = Recorder()
    graph = graph_of([nodes["p"], nodes["c1"], nodes["c2"], nodes["c3"]])
    ext = rec.extension_class(Ext)(None, graph)
    graph.add_node(nodes["n"])
    object.__setattr__(ext, "_last_id", ids["p"])
    node = rec.wrap(nodes["n"], "n")
    similar = [(rec.wrap(MemoryNode(ids["n"]), "self"), 0.9)] + [
        (rec.wrap(nodes[k], k), 0.8) for k in ("c1", "c2", "c3")]
    object.__setattr__(ext, "_service", ScriptedService(lambda *a, **k: similar))
    object.__setattr__(ext, "_are_connected", lambda g, a, b: b is ids["c1"])
    object.__setattr__(ext, "_enforce_cap", lambda g, a, b, sim, result: b is ids["c3"])
    with rec.on():
        result = Ext.on_ingest(ext, graph, node)
    assert [(e.source_node, e.target_node) for e in result.created] == [
        (ids["p"], ids["n"]), (ids["n"], ids["c3"])]
    reads = Counter(line[4:] for line in rec.lines if line.startswith("get "))
    assert reads == {
        "ext._config": 3, "ext._last_id": 4, "n.content_embedding": 2,
        "ext._candidate_ids": 3, "ext._node_lookup": 2, "ext._service": 1,
        "ext._are_connected": 3, "ext._enforce_cap": 2,
        "n.id": 2 + (1 + 2 + 3 + 4) + 3,
        "self.id": 1, "c1.id": 2, "c2.id": 3, "c3.id": 4,
    }
    assert rec.lines[-1] == "set ext._last_id = n.id"


def test_find_similar_gets_the_node_a_new_list_and_the_live_index(impl):
    Ext = impl.package.TreskExtension
    top_k, threshold = Sentinel("top_k"), Sentinel("threshold")
    config = impl.former.TreskConfig(max_semantic_edges_per_node=top_k,
                                     similarity_threshold=threshold, temporal_chain=False)
    seeded = MemoryNode(Sentinel("a.id"), "a", [1.0])
    calls = []

    def find_similar(*args, **kwargs):
        calls.append((args, list(args[1]), kwargs))
        args[1].append("scribbled")  # the list is the service's to use
        return []

    ext = Ext(ScriptedService(find_similar), graph_of([seeded]), config)
    nodes = [MemoryNode(Sentinel(f"n{i}.id"), "", [1.0]) for i in range(2)]
    for node in nodes:
        ext.on_ingest(graph_of(), node)
    assert len(calls) == 2
    state = state_of(ext)
    for (args, at_call, kwargs), node in zip(calls, nodes):
        assert args[0] is node and type(args[1]) is list and at_call == []
        assert list(kwargs) == ["top_k", "threshold", "exclude_self", "candidate_ids",
                                "node_lookup"]
        assert kwargs["top_k"] is top_k and kwargs["threshold"] is threshold
        assert kwargs["exclude_self"] is True
        assert kwargs["candidate_ids"] is state["_candidate_ids"]
        assert kwargs["node_lookup"] is state["_node_lookup"]
    assert calls[0][0][1] is not calls[1][0][1]


# How far the chain test gets, by case: the previous id, the configured
# flag, and what the graph's has_node answers.
CHAIN_TEST = [
    "call TreskIngestResult()",
    "get ext._config",
    "get cfg.temporal_chain",
    "call flag.__bool__()",
    "get ext._last_id",
    "get ext._last_id",
    "get n.id",
    "call last.__ne__(n.id)",
    "get graph.has_node",
    "get ext._last_id",
    "call graph.has_node(last)",
    "call found.__bool__()",
]
CHAIN_EDGE = [
    "get ext._last_id",
    "get n.id",
    "get RelationshipType.TEMPORAL",
    "call RelationshipMetadata(type=<RelationshipType.TEMPORAL: 'temporal'>, "
    "subtype='auto_chain', description='adjacent ingest order')",
    "call MemoryEdge(source_node=last, target_node=n.id, relationship=rel(TEMPORAL, auto_chain))",
    "call share_edge_fields_set(new1)",
    "get graph.add_edge",
    "call graph.add_edge(new1)",
    "get result.created",
    "get result.created.append",
    "call result.created.append(new1)",
]
# Without an embedding the node is neither searched for nor registered.
NO_EMBEDDING_END = ["get n.content_embedding", "get n.content_embedding", "get n.id",
                    "set ext._last_id = n.id"]

CHAIN_CASES = [
    # name, flag, previous (None / "other" / "same"), has_node, lines of CHAIN_TEST run
    ("chain-off", 0, "other", True, 4),
    ("no-previous", True, None, True, 5),
    ("same-id", "yes", "same", True, 8),
    ("previous-gone", [1], "other", False, 12),
    ("all-hold", True, "other", True, 12),
]


class ChainGraph:
    def __init__(self, rec, graph, answer):
        self.rec, self.graph, self.answer = rec, graph, answer

    def has_node(self, node_id):
        return self.rec.wrap(self.answer, "found")

    def add_edge(self, e):
        self.graph.add_edge(e)


@pytest.mark.parametrize("flag, previous, has_node, tested",
                         [c[1:] for c in CHAIN_CASES], ids=[c[0] for c in CHAIN_CASES])
def test_chain_test_stops_at_the_first_failing_condition(impl, flag, previous, has_node, tested):
    Ext = impl.package.TreskExtension
    rec = Recorder()
    ids = {"n": Sentinel("n.id"), "other": Sentinel("p.id")}
    ids["same"] = ids["n"]
    config = rec.wrap(impl.former.TreskConfig(temporal_chain=rec.wrap(flag, "flag")), "cfg")
    ext = rec.extension_class(Ext)(None, graph_of(), config)
    last = None if previous is None else rec.wrap(ids[previous], "last")
    object.__setattr__(ext, "_last_id", last)
    graph = graph_of([MemoryNode(ids["other"]), MemoryNode(ids["n"])])
    node = rec.wrap(MemoryNode(ids["n"]), "n")
    names = HostNames(impl.former, rec)
    with rec.on(), names:
        result = Ext.on_ingest(ext, rec.wrap(ChainGraph(rec, graph, has_node), "graph"), node)
    made = tested == len(CHAIN_TEST) and has_node
    assert rec.lines == CHAIN_TEST[:tested] + (CHAIN_EDGE if made else []) + NO_EMBEDDING_END
    assert [(e.source_node, e.target_node) for e in unwrap(result).created] == (
        [(last, ids["n"])] if made else [])
    assert state_of(ext)["_last_id"] is ids["n"]


# -- the handlers ----------------------------------------------------------

def some_nodes(*keys, embedding=(1.0,)):
    """Fresh nodes by key, with ids that show as ``<key>.id``."""
    return {k: MemoryNode(Sentinel(f"{k}.id"), k, list(embedding)) for k in keys}


def refs_of(nodes):
    return {**nodes, **{f"{k}.id": node.id for k, node in nodes.items()}}


class RejectingGraph(MemoryGraph):
    """Rejects new edges of the given relationship types."""

    def __init__(self, rejects):
        super().__init__()
        self.rejects = rejects

    def add_edge(self, e):
        if e.relationship.type in self.rejects:
            raise self.rejects[e.relationship.type]
        super().add_edge(e)


class SpyLogger:
    """Keeps what each log call got and which exception was being handled
    while it ran, then passes the call on to the real logger, or raises a
    new ``fail()`` instead."""

    def __init__(self, real, fail=None):
        self.real, self.fail, self.calls = real, fail, []

    def _log(self, level, args, kwargs):
        if self.fail is not None:
            raise self.fail()
        self.calls.append((level, args, kwargs, sys.exception()))
        getattr(self.real, level)(*args, **kwargs)

    def debug(self, *args, **kwargs):
        return self._log("debug", args, kwargs)

    def warning(self, *args, **kwargs):
        return self._log("warning", args, kwargs)


# handler -> what fails (and with what), what it logs, the edges still made
HANDLER_CASES = {
    "chain": (TEMPORAL, UnicodeError, "debug", "tresk: chain edge rejected", [("n", "c1")]),
    "search": ("search", ZeroDivisionError, "warning", "tresk: similarity search failed",
               [("p", "n")]),
    "semantic": (SEMANTIC, KeyError, "debug", "tresk: semantic edge rejected", [("p", "n")]),
}


class HandlerWorld:
    """p was ingested before n; the search offers c1. One of the three
    guarded steps fails, as ``HANDLER_CASES`` says."""

    def __init__(self, impl, handler, nodes):
        where, raised, self.level, self.message, self.made = HANDLER_CASES[handler]
        self.raised = raised(f"{handler} failed")  # a subclass of what the handler catches
        self.nodes = nodes
        self.ids = {k: node.id for k, node in nodes.items()}
        rejects = {} if where == "search" else {where: self.raised}
        self.graph = RejectingGraph(rejects)
        for node in self.nodes.values():
            self.graph.add_node(node)

        def find_similar(*args, **kwargs):
            if where == "search":
                raise self.raised
            return [(self.nodes["c1"], 0.9)]

        self.ext = impl.package.TreskExtension(ScriptedService(find_similar), graph_of())
        object.__setattr__(self.ext, "_last_id", self.ids["p"])
        self.ext._candidate_ids.add(self.ids["c1"])

    def edges(self):
        names = {i: k for k, i in self.ids.items()}
        return [(names[e.source_node], names[e.target_node]) for e in self.graph.edges()]


def call_while_handling(prior, fn, *args):
    """``fn(*args)`` run inside a handler of ``prior`` (outside any handler
    when None): its result and the exception being handled right after."""
    if prior is None:
        return fn(*args), sys.exception()
    try:
        raise prior
    except type(prior):
        return fn(*args), sys.exception()


@pytest.mark.parametrize("prior", [None, LookupError], ids=["nothing-handled", "one-handled"])
@pytest.mark.parametrize("handler", HANDLER_CASES)
def test_handler_logs_the_caught_exception_and_restores_the_handled_one(
        impl, monkeypatch, tresk_logs, handler, prior):
    nodes = some_nodes("p", "n", "c1")
    spy = SpyLogger(impl.former.logger)
    monkeypatch.setattr(impl.former, "logger", spy)

    def scenario():
        world = HandlerWorld(impl, handler, nodes)
        handled = prior and prior("handled by the caller")
        result, handled_after = call_while_handling(
            handled, world.ext.on_ingest, world.graph, world.nodes["n"])
        assert handled_after is handled
        assert spy.calls == [(world.level, (world.message,), {"exc_info": True}, world.raised)]
        [entry] = tresk_logs.entries
        assert (entry.levelname, entry.message) == (world.level.upper(), world.message)
        assert entry.exc_info[:2] == (type(world.raised), world.raised)
        assert entry.exc_info[2] is world.raised.__traceback__ is not None
        assert world.edges() == world.made
        assert len(result.created) == 1
        assert state_of(world.ext)["_last_id"] is world.ids["n"]
        spy.calls.clear()
        tresk_logs.clear()
        drop_pytest_log_records()

    check_refcounts(refs_of(nodes), scenario)


def _logger_deleted(former, monkeypatch, level):
    monkeypatch.delattr(former, "logger")
    return NameError, "name 'logger' is not defined"


def _logger_without_method(former, monkeypatch, level):
    monkeypatch.setattr(former, "logger", Sentinel("logger"))
    return AttributeError, f"'Sentinel' object has no attribute '{level}'"


def _logger_raising(former, monkeypatch, level):
    monkeypatch.setattr(former, "logger", SpyLogger(None, fail=lambda: OSError("log full")))
    return OSError, "log full"


@pytest.mark.parametrize("breakage", [_logger_deleted, _logger_without_method, _logger_raising],
                         ids=["logger-deleted", "no-log-method", "log-call-raises"])
@pytest.mark.parametrize("handler", HANDLER_CASES)
def test_a_failing_handler_ends_the_call(impl, former_patch, tresk_logs, handler, breakage):
    nodes = some_nodes("p", "n", "c1")
    raised_type, message = breakage(impl.former, former_patch, HANDLER_CASES[handler][2])

    def scenario():
        world = HandlerWorld(impl, handler, nodes)
        prior = LookupError("handled by the caller")
        try:
            raise prior
        except LookupError:
            with pytest.raises(raised_type) as info:
                world.ext.on_ingest(world.graph, world.nodes["n"])
            assert sys.exception() is prior
        assert str(info.value) == message
        assert info.value.__context__ is world.raised
        assert tresk_logs.entries == []
        # Not even the chain edge made before a failed search is undone;
        # the node is neither registered nor the previous node.
        assert world.edges() == ([] if handler == "chain" else [("p", "n")])
        state = state_of(world.ext)
        assert state["_last_id"] is world.ids["p"] and world.ids["n"] not in state["_candidate_ids"]

    check_refcounts(refs_of(nodes), scenario)


# -- failures that end the call --------------------------------------------

def _refusing(name, exc, when):
    """Rebinds the former module's ``name`` to a callable that raises
    ``exc()`` when ``when(kwargs or the edge)`` holds."""

    def patch(former, monkeypatch):
        real = getattr(former, name)

        def stand_in(*args, **kwargs):
            if when(kwargs or args[0]):
                raise exc("refused")
            return real(*args, **kwargs)

        monkeypatch.setattr(former, name, stand_in)

    return patch


def _missing(name):
    def patch(former, monkeypatch):
        monkeypatch.delattr(former, name)

    return patch


def _midway(nodes):
    yield nodes["c1"], 0.9
    raise ZeroDivisionError("search broke off")


# similar (from the nodes), breakage, raised, message, edges left
# (besides the chain edge p -> n)
LOOP_FAILURES = [
    ("search-returns-None", lambda N: None, None,
     TypeError, "'NoneType' object is not iterable", []),
    ("not-iterable-item", lambda N: [(N["c1"], 0.9), 5], None,
     TypeError, "cannot unpack non-iterable int object", ["c1"]),
    ("one-value", lambda N: [(N["c1"], 0.9), (N["c2"],)], None,
     ValueError, "not enough values to unpack (expected 2, got 1)", ["c1"]),
    ("no-values", lambda N: [(N["c1"], 0.9), []], None,
     ValueError, "not enough values to unpack (expected 2, got 0)", ["c1"]),
    ("three-values", lambda N: [(N["c1"], 0.9), (N["c2"], 0.8, "x")], None,
     ValueError, "too many values to unpack (expected 2)", ["c1"]),
    ("three-from-an-iterator", lambda N: [(N["c1"], 0.9), iter([N["c2"], 0.8, "x"])], None,
     ValueError, "too many values to unpack (expected 2)", ["c1"]),
    ("iterator-fails", _midway, None, ZeroDivisionError, "search broke off", ["c1"]),
    ("candidate-without-id", lambda N: [(N["c1"], 0.9), (Sentinel("x"), 0.8)], None,
     AttributeError, "'Sentinel' object has no attribute 'id'", ["c1"]),
    ("similarity-not-a-number", lambda N: [(N["c1"], 0.9), (N["c2"], "close")], None,
     ValueError, "could not convert string to float: 'close'", ["c1"]),
    ("similarity-None", lambda N: [(N["c1"], 0.9), (N["c2"], None)], None,
     TypeError, "float() argument must be a string or a real number, not 'NoneType'", ["c1"]),
    # Building an edge is not guarded, whatever it raises.
    ("chain-edge-build", lambda N: [(N["c1"], 0.9)],
     _refusing("MemoryEdge", ValueError, lambda kw: kw["relationship"].type is TEMPORAL),
     ValueError, "refused", None),
    ("semantic-edge-record", lambda N: [(N["c1"], 0.9), (N["c2"], 0.8)],
     _refusing("share_edge_fields_set", KeyError, lambda e: repr(e.target_node) == "c2.id"),
     KeyError, "'refused'", ["c1"]),
    ("semantic-weight-record", lambda N: [(N["c1"], 0.9), (N["c2"], 0.8)],
     _refusing("WeightMetadata", ValueError, lambda kw: kw["current"] == 0.8),
     ValueError, "refused", ["c1"]),
    # A module name is looked up when used: a missing one fails there.
    *[(f"{name}-missing", lambda N: [(N["c1"], 0.9)], _missing(name),
       NameError, f"name '{name}' is not defined", linked)
      for name, linked in [
          ("TreskIngestResult", None), ("share_edge_fields_set", None), ("MemoryEdge", None),
          ("RelationshipMetadata", None), ("RelationshipType", None), ("CHAIN_SUBTYPE", None),
          ("SEMANTIC_SUBTYPE", []), ("WeightMetadata", [])]],
]


@pytest.mark.parametrize("similar, breakage, raised, message, linked",
                         [row[1:] for row in LOOP_FAILURES], ids=[row[0] for row in LOOP_FAILURES])
def test_failures_end_the_call_leaving_what_was_done(impl, former_patch, tresk_logs, similar,
                                                     breakage, raised, message, linked):
    nodes = some_nodes("p", "n", "c1", "c2")
    if breakage is not None:
        breakage(impl.former, former_patch)

    def scenario():
        graph = graph_of(nodes.values())
        ext = impl.package.TreskExtension(ScriptedService(lambda *a, **k: similar(nodes)),
                                          graph_of([nodes["c1"]]))
        object.__setattr__(ext, "_last_id", nodes["p"].id)
        with pytest.raises(raised) as info:
            ext.on_ingest(graph, nodes["n"])
        assert str(info.value) == message
        assert tresk_logs.entries == []
        edges = [(repr(e.source_node), repr(e.target_node)) for e in graph.edges()]
        assert edges == ([] if linked is None else
                         [("p.id", "n.id")] + [("n.id", f"{k}.id") for k in linked])
        state = state_of(ext)
        assert state["_last_id"] is nodes["p"].id
        assert set(state["_candidate_ids"]) == {nodes["c1"].id} and list(state["_node_lookup"]) == [
            nodes["c1"].id]

    check_refcounts(refs_of(nodes), scenario)


class Quarter:
    def __float__(self):
        return 0.25


def test_similarity_is_converted_to_a_float(impl):
    nodes = some_nodes("n", "c1", "c2", "c3")
    similar = [(nodes["c1"], "0.75"), (nodes["c2"], Quarter()), (nodes["c3"], 1)]
    ext = impl.package.TreskExtension(ScriptedService(lambda *a, **k: similar),
                                      graph_of([nodes["c1"]]))
    asked = []
    object.__setattr__(ext, "_enforce_cap", lambda g, a, b, sim, result: asked.append(sim) or True)
    result = ext.on_ingest(graph_of(nodes.values()), nodes["n"])
    assert [type(s) for s in asked] == [float] * 3 and asked == [0.75, 0.25, 1.0]
    weights = [(e.weight.current, e.weight.initial) for e in result.created]
    assert weights == [(0.75, 0.75), (0.25, 0.25), (1.0, 1.0)]
    assert all(type(w) is float for pair in weights for w in pair)


# -- re-entrancy -------------------------------------------------------------

class HookId:
    """A node id whose first equality test runs a hook."""

    def __init__(self, label):
        self.label, self.hook = label, None

    def __eq__(self, other):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return self is other

    __hash__ = object.__hash__

    def __repr__(self):
        return self.label


class HookGraph(MemoryGraph):
    """Runs a hook before it adds its first semantic edge."""

    hook = None

    def add_edge(self, e):
        if e.relationship.type is SEMANTIC and self.hook is not None:
            hook, self.hook = self.hook, None
            hook()
        super().add_edge(e)


class Reentry:
    """n is ingested after p; the search offers c1 (room made by evicting s1
    at c1), c2 and c3, from one list that a search for q rewrites in place.
    The cap is 2. A hook runs inside the call, at the place the case names."""

    def __init__(self, impl, nodes):
        self.impl, self.nodes = impl, nodes
        ids = self.ids = {k: node.id for k, node in nodes.items()}
        self.graph = HookGraph()
        for k in ("p", "n", "q", "c1", "c2", "c3"):
            self.graph.add_node(nodes[k])
        self.graph.add_edge(edge("s1", ids["c1"], ids["p"], 0.2))
        self.graph.add_edge(edge("s2", ids["c1"], ids["c3"], 0.1, subtype="other"))
        self.shared = [(nodes["c1"], 0.9), (nodes["c2"], 0.8), (nodes["c3"], 0.7)]
        self.searched = []
        config = impl.former.TreskConfig(max_semantic_edges_per_node=2)
        self.Ext = impl.package.TreskExtension
        self.ext = self.Ext(ScriptedService(self.find_similar), graph_of([nodes["c1"]]), config)
        object.__setattr__(self.ext, "_last_id", ids["p"])
        self.search_hook = None

    def find_similar(self, node, memories, **kwargs):
        self.searched.append(kwargs)
        if node is self.nodes["q"]:
            self.shared[:] = [(self.nodes["c2"], 0.6)]
        elif self.search_hook is not None:
            self.search_hook(kwargs)
        return self.shared

    # the hooks
    def forget(self, kwargs):
        self.ext.on_forget([self.ids["p"], self.ids["c1"]])

    def reinit(self, kwargs):
        config = self.impl.former.TreskConfig(max_semantic_edges_per_node=1)
        self.Ext.__init__(self.ext, self.ext._service, graph_of([self.nodes["c2"]]), config)

    def clear_index(self, kwargs):
        kwargs["candidate_ids"].clear()
        kwargs["node_lookup"].clear()

    def remove_edges(self):
        for e in self.graph.get_edges_for_node(self.ids["n"]) + self.graph.get_edges_for_node(
                self.ids["c1"]):
            self.graph.remove_edge(e.id)

    def ingest_q(self):
        self.ext.on_ingest(self.graph, self.nodes["q"])

    def run(self):
        rec = Recorder()  # never switched on: only the names' numbering is wanted
        try:
            with HostNames(self.impl.former, rec):
                return unwrap(self.ext.on_ingest(self.graph, self.nodes["n"])), None
        except Exception as exc:  # noqa: BLE001 - compared between the two
            return None, exc

    def summary(self, result, exc):
        state = state_of(self.ext)
        return {
            "result": None if result is None else (
                [repr(e) for e in result.created], list(result.evicted_edge_ids)),
            "exc": None if exc is None else (type(exc), str(exc)),
            "edges": sorted((repr(e), repr(e.source_node), repr(e.target_node))
                            for e in self.graph.edges()),
            "last_id": repr(state["_last_id"]),
            "candidate_ids": sorted(map(repr, state["_candidate_ids"])),
            "node_lookup": sorted((repr(k), v.content) for k, v in state["_node_lookup"].items()),
            "searched": len(self.searched),
        }


def _at_search(hook):
    def arm(world):
        world.search_hook = getattr(world, hook)
    return arm


def _at_add_edge(hook):
    def arm(world):
        world.graph.hook = getattr(world, hook)
    return arm


def _at_id_eq(hook):
    def arm(world):
        world.ids["c1"].hook = getattr(world, hook)
    return arm


def _old_index_untouched(world, got):
    old = world.searched[0]["candidate_ids"]
    assert world.ids["n"] not in old
    assert got["candidate_ids"] == ["c2.id", "n.id"]


def _forgotten_yet_linked(world, got):
    assert got["candidate_ids"] == ["n.id"]
    assert ("new2", "n.id", "c1.id") in got["edges"]


def _index_cleared(world, got):
    assert got["candidate_ids"] == ["n.id"] and got["node_lookup"] == [("n.id", "n")]


def _chain_edge_gone_but_reported(world, got):
    assert got["result"][0][0] == "new1"
    assert not any(e[0] == "new1" for e in got["edges"])


def _q_ingested_inside(world, got):
    assert got["searched"] == 2 and "q.id" in got["candidate_ids"]
    assert any(e[1:] == ("p.id", "q.id") for e in got["edges"])
    assert got["last_id"] == "n.id"


# where the hook runs, what to check beyond equality with the twin
REENTRY = [
    ("search-forgets", _at_search("forget"), _forgotten_yet_linked),
    ("search-reinitialises", _at_search("reinit"), _old_index_untouched),
    ("search-clears-index", _at_search("clear_index"), _index_cleared),
    ("add-edge-removes-edges", _at_add_edge("remove_edges"), _chain_edge_gone_but_reported),
    ("add-edge-ingests", _at_add_edge("ingest_q"), _q_ingested_inside),
    ("id-eq-removes-edges", _at_id_eq("remove_edges"), _chain_edge_gone_but_reported),
    ("id-eq-ingests", _at_id_eq("ingest_q"), _q_ingested_inside),
]


def reentry_nodes():
    nodes = some_nodes("p", "n", "q", "c2", "c3")
    nodes["c1"] = MemoryNode(HookId("c1.id"), "c1", [1.0])
    return nodes


def reentry_outcome(impl_name, arm, nodes):
    world = Reentry(load_impl(impl_name), nodes)
    arm(world)
    result, exc = world.run()
    nodes["c1"].id.hook = None
    return world, world.summary(result, exc)


@pytest.mark.parametrize("arm, expect", [r[1:] for r in REENTRY], ids=[r[0] for r in REENTRY])
def test_reentrant_host_code(impl, arm, expect):
    nodes = reentry_nodes()

    def scenario():
        world, got = reentry_outcome(impl.name, arm, nodes)
        assert got == reentry_outcome("twin", arm, reentry_nodes())[1]
        expect(world, got)

    check_refcounts(refs_of(nodes), scenario)
