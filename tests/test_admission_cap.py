"""Candidate admission (``_are_connected``) and the per-node cap on semantic
edges (``_enforce_cap``)."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from velmo.core.edge import RelationshipType

from support import Recorder, Sentinel, unwrap
from support.ingest import SEMANTIC, TEMPORAL, HostNames, edge, long_sweep

CAUSAL = RelationshipType.CAUSAL


def cap_extension(impl, cap):
    return impl.package.TreskExtension(
        None, SimpleNamespace(all_nodes=list),
        impl.former.TreskConfig(max_semantic_edges_per_node=cap))


def new_result(impl):
    return impl.former.TreskIngestResult()


class CapGraph:
    """Yields the edges given per node, as given (repeats included), and
    keeps the graph calls made, in order."""

    def __init__(self, edges):
        self.edges = edges
        self.calls = []

    def get_edges_for_node(self, node_id):
        self.calls.append(node_id)
        return iter(self.edges.get(node_id, ()))

    def remove_edge(self, edge_id):
        self.calls.append(f"-{edge_id}")


# -- _are_connected -----------------------------------------------------------

FOUND = Sentinel("edge")

# answer for (a, b), answer for (b, a), result, lookups made
CONNECTED = [
    ("none-either-way", None, None, False, 2),
    ("forward", FOUND, None, True, 1),
    ("backward", None, FOUND, True, 2),
    ("forward-falsy-but-not-None", 0, FOUND, True, 1),
    ("backward-falsy-but-not-None", None, "", True, 2),
]


class PairGraph:
    def __init__(self, answers):
        self.answers = answers

    def get_edge_between(self, x, y):
        return self.answers[(x, y)]


@pytest.mark.parametrize("forward, backward, connected, lookups",
                         [c[1:] for c in CONNECTED], ids=[c[0] for c in CONNECTED])
def test_are_connected(impl, forward, backward, connected, lookups):
    Ext = impl.package.TreskExtension
    a, b = Sentinel("a"), Sentinel("b")
    rec = Recorder()
    graph = rec.wrap(PairGraph({(a, b): forward, (b, a): backward}), "graph")
    ext = cap_extension(impl, 8)
    for are_connected in (Ext._are_connected, ext._are_connected):
        rec.lines.clear()
        with rec.on():
            assert are_connected(graph, a, b) is connected
        assert rec.lines == [
            "get graph.get_edge_between", "call graph.get_edge_between(a, b)",
            "get graph.get_edge_between", "call graph.get_edge_between(b, a)",
        ][: 2 * lookups]


# -- _enforce_cap ------------------------------------------------------------

def E(edge_id, weight, subtype="auto_discovered", kind=SEMANTIC):  # noqa: N802 - reads as data
    return edge(edge_id, "x", "y", weight, subtype=subtype, kind=kind)


A1, A2, A3, A4 = E("a1", 0.4), E("a2", 0.1), E("a3", 0.3), E("a4", 0.2)

# cap, edges of a, edges of b, similarity, answer, graph calls in order
# (a node id: its get_edges_for_node; "-id": remove_edge)
CAP_CASES = [
    ("cap-None", None, [A1, A2, A3], [A1], 0.9, True, []),
    ("cap-0", 0, [A1, A2, A3], [A1], 0.9, True, []),
    ("cap-negative", -1, [A1, A2, A3], [A1], 0.9, True, []),
    ("cap-False", False, [A1, A2, A3], [A1], 0.9, True, []),
    ("cap-True-is-1", True, [A2], [], 0.9, True, ["a", "-a2", "b"]),
    ("cap-2.5-is-3", 2.5, [A1, A2, A3], [A4, E("b", 0.1)], 0.9, True, ["a", "-a2", "b"]),
    ("below-the-cap", 2, [A1], [A2], 0.9, True, ["a", "b"]),
    ("other-types-do-not-count", 1, [E("t", 0.1, kind=TEMPORAL), E("c", 0.1, kind=CAUSAL)],
     [], 0.9, True, ["a", "b"]),
    ("tie-evicts-the-first-yielded", 3, [E("x", 0.5), E("y", 0.3), E("z", 0.3)], [], 0.9, True,
     ["a", "-y", "b"]),
    ("equal-weight-declines-and-b-is-not-looked-at", 1, [E("x", 0.8)], [A1], 0.8, False, ["a"]),
    ("just-weaker-is-evicted", 1, [E("x", 0.7999)], [], 0.8, True, ["a", "-x", "b"]),
    ("nothing-evictable", 1,
     [E("n", 0.1, None), E("e", 0.1, ""), E("c", 0.1, "auto_chain"), E("u", 0.1, "Auto_discovered"),
      E("p", 0.1, "xauto_discovered")], [A1], 0.9, False, ["a"]),
    ("longer-subtype-is-evictable", 1, [E("v", 0.1, "auto_discovered/v2")], [], 0.9, True,
     ["a", "-v", "b"]),
    ("double-yielded-edge-goes-once", 2, [A2, A2], [], 0.9, True, ["a", "-a2", "b"]),
    ("cap-plus-two-evictions-weakest-first", 2, [A1, A2, A3, A4], [A1], 0.9, True,
     ["a", "-a2", "-a4", "-a3", "b"]),
    ("evicted-at-a-then-b-declines", 1, [A2], [E("b", 0.95)], 0.9, False, ["a", "-a2", "b"]),
    ("evicted-at-b-then-b-declines", 2, [],
     [E("x", 0.9), E("y", 0.75), E("z", 0.8, "other")], 0.85, False, ["a", "b", "-y"]),
]


@pytest.mark.parametrize("cap, a_edges, b_edges, similarity, answer, calls",
                         [c[1:] for c in CAP_CASES], ids=[c[0] for c in CAP_CASES])
def test_enforce_cap(impl, cap, a_edges, b_edges, similarity, answer, calls):
    ext = cap_extension(impl, cap)
    graph = CapGraph({"a": a_edges, "b": b_edges})
    result = new_result(impl)
    assert ext._enforce_cap(graph, "a", "b", similarity, result) is answer
    assert graph.calls == calls
    # Every removal is recorded, in order, whatever the answer.
    assert result.evicted_edge_ids == [c[1:] for c in calls if c.startswith("-")]
    assert result.created == []


def test_a_cap_that_cannot_be_compared_raises_before_any_graph_call(impl):
    graph = CapGraph({"a": [A1]})
    with pytest.raises(TypeError) as info:
        cap_extension(impl, "x")._enforce_cap(graph, "a", "b", 0.9, new_result(impl))
    assert str(info.value) == "'<=' not supported between instances of 'str' and 'int'"
    assert graph.calls == []


# The 0.9 / 0.75 / 0.8 case in full: one eviction at the endpoint, then a
# decline there, every read in order.
DECLINE_AFTER_EVICTION = [
    "get ext._config",
    "get cfg.max_semantic_edges_per_node",
    "get graph.get_edges_for_node",
    "call graph.get_edges_for_node('a')",
    *[line for e in ("x", "y", "z") for line in (
        f"get {e}.relationship", f"get {e}.relationship.type", "get RelationshipType.SEMANTIC")],
    # first iteration: all three counted, x and y evictable, y the weakest
    *[line for e in ("x", "y", "z") for line in (f"get {e}.relationship",
                                                 f"get {e}.relationship.subtype")],
    "get x.weight", "get x.weight.current",
    "get y.weight", "get y.weight.current",
    "get y.weight", "get y.weight.current",
    "get graph.remove_edge",
    "get y.id",
    "call graph.remove_edge('y')",
    "get result.evicted_edge_ids",
    "get result.evicted_edge_ids.append",
    "get y.id",
    "call result.evicted_edge_ids.append('y')",
    *[line for e in ("x", "y", "z") for line in (f"get {e}.id", "get y.id")],
    # second iteration: x alone is evictable and not weaker than 0.85
    *[line for e in ("x", "z") for line in (f"get {e}.relationship",
                                            f"get {e}.relationship.subtype")],
    "get x.weight", "get x.weight.current",
    "get x.weight", "get x.weight.current",
]


class TracedCapGraph(CapGraph):
    def __init__(self, rec, edges):
        super().__init__(edges)
        self.rec = rec

    def get_edges_for_node(self, node_id):
        wrap = self.rec.wrap
        return [wrap(e, e.id, deep=("relationship", "weight"))
                for e in super().get_edges_for_node(node_id)]


def test_decline_after_an_eviction_reads_in_order(impl):
    rec = Recorder()
    Ext = impl.package.TreskExtension
    config = rec.wrap(impl.former.TreskConfig(max_semantic_edges_per_node=2), "cfg")
    ext = rec.extension_class(Ext)(None, SimpleNamespace(all_nodes=list), config)
    graph = TracedCapGraph(rec, {"a": [E("x", 0.9), E("y", 0.75), E("z", 0.8, "other")]})
    result = rec.wrap(new_result(impl), "result", deep=("evicted_edge_ids",))
    with rec.on(), HostNames(impl.former, rec):
        assert Ext._enforce_cap(ext, rec.wrap(graph, "graph"), "a", "b", 0.85, result) is False
    assert rec.lines == DECLINE_AFTER_EVICTION
    assert unwrap(result).evicted_edge_ids == ["y"] and graph.calls == ["a", "-y"]


# Module names are looked up at each use, so a rebinding counts at once.
NAME_CASES = [
    ("own-subtype-rebound", "SEMANTIC_SUBTYPE", "mine",
     [E("o", 0.1), E("m", 0.2, "mine-too")], ["a", "-m", "b"]),
    ("relationship-kinds-rebound", "RelationshipType", SimpleNamespace(SEMANTIC=CAUSAL),
     [E("s", 0.1), E("c", 0.2, kind=CAUSAL), E("d", 0.3, kind=CAUSAL)], ["a", "-c", "b"]),
]


@pytest.mark.parametrize("name, value, a_edges, calls", [c[1:] for c in NAME_CASES],
                         ids=[c[0] for c in NAME_CASES])
def test_module_names_are_read_at_each_use(impl, monkeypatch, name, value, a_edges, calls):
    ext = cap_extension(impl, 2)
    monkeypatch.setattr(impl.former, name, value)
    graph = CapGraph({"a": a_edges})
    assert ext._enforce_cap(graph, "a", "b", 0.9, new_result(impl)) is True
    assert graph.calls == calls


# -- faults ----------------------------------------------------------------

@pytest.mark.parametrize("fault", [ValueError, KeyError, RuntimeError, KeyboardInterrupt])
def test_fault_at_every_interaction_of_the_cap(impl, fault):
    """Two evictions at a, one at b, then b declines. Nothing is caught and
    nothing undone: a removal stays, and an id is recorded only when both
    its removal and its append were made."""
    Ext = impl.package.TreskExtension
    config = impl.former.TreskConfig(max_semantic_edges_per_node=2)
    ids = {"a": Sentinel("a"), "b": Sentinel("b")}

    def setup(rec):
        ext = rec.extension_class(Ext)(None, SimpleNamespace(all_nodes=list), config)
        edges = {ids["a"]: [E("a1", 0.4), E("a2", 0.1), E("a4", 0.2)],
                 ids["b"]: [E("b1", 0.3), E("b2", 0.95), E("b3", 0.5, "other")]}
        graph = TracedCapGraph(rec, edges)
        return SimpleNamespace(ext=ext, graph=graph, traced=rec.wrap(graph, "graph"),
                               result=rec.wrap(new_result(impl), "result",
                                               deep=("evicted_edge_ids",)),
                               names=HostNames(impl.former, rec))

    def act(env):
        with env.names:
            return Ext._enforce_cap(env.ext, env.traced, ids["a"], ids["b"], 0.9, env.result)

    def check(out):
        done = [e for e in out.events[:len(out.done)] if e[0] == "call"]
        removed = [e[2][0] for e in done if e[1] == "graph.remove_edge"]
        appended = [e[2][0] for e in done if e[1] == "result.evicted_edge_ids.append"]
        assert unwrap(out.env.result).evicted_edge_ids == appended
        assert appended == removed[:len(appended)]
        assert [c[1:] for c in out.env.graph.calls if isinstance(c, str)] == removed
        assert out.logs == []
        if out.clean:
            assert out.result is False and removed == ["a2", "a4", "b1"]
        else:
            assert out.propagated and out.lines == out.clean_lines[:out.at]

    long_sweep(setup, act, check, fault=fault, refs=ids)


# -- the choice of the weakest edge -----------------------------------------

class Weight:
    """A weight that logs every ordering asked of it."""

    def __init__(self, label, value, log):
        self.label, self.value, self.log = label, value, log

    def __lt__(self, other):
        self.log.append(f"{self.label}<{other.label}")
        return self.value < other.value

    def __ge__(self, other):  # against the new edge's similarity
        self.log.append(f"{self.label}>=sim")
        return self.value >= other


def test_weakest_is_chosen_with_the_orderings_min_makes(impl):
    log = []
    edges = [E(label, Weight(label, value, log))
             for label, value in [("p", 0.5), ("q", 0.2), ("r", 0.2), ("s", 0.1), ("t", 0.3)]]
    graph = CapGraph({"a": edges})
    result = new_result(impl)
    assert cap_extension(impl, 5)._enforce_cap(graph, "a", "b", 0.9, result) is True
    # Each key is compared with the best so far, the new one on the left;
    # only a strictly smaller key takes over, so q beats its equal r.
    assert log == ["q<p", "r<q", "s<q", "t<s", "s>=sim"]
    assert result.evicted_edge_ids == ["s"]


def test_a_rebound_builtin_min_is_what_chooses(impl, monkeypatch):
    import builtins

    calls = []

    def heaviest(items, *, key):
        calls.append(([e.id for e in items], key.__qualname__, [key(e) for e in items]))
        return max(items, key=key)

    monkeypatch.setattr(builtins, "min", heaviest)
    graph = CapGraph({"a": [A1, A2, A3]})
    result = new_result(impl)
    assert cap_extension(impl, 3)._enforce_cap(graph, "a", "b", 0.9, result) is True
    assert calls == [(["a1", "a2", "a3"], "TreskExtension._enforce_cap.<locals>.<lambda>",
                      [0.4, 0.1, 0.3])]
    assert result.evicted_edge_ids == ["a1"]
