"""Batch ingest: the whole batch registered first, then one guarded turn
per node, and one merged result."""

import itertools
import sys
from types import MappingProxyType, SimpleNamespace

import pytest
from velmo.core.edge import MemoryEdge, RelationshipMetadata, RelationshipType, WeightMetadata
from velmo.core.graph import MemoryGraph, MemoryNode
from velmo.core.similarity import SimilarityService

from support import Recorder, Sentinel, show, state_of, unwrap
from support.differential import assert_same_as_twin, show_ingest_result, sweep_summaries
from support.logs import check_refcounts_logged, pytest_handlers_detached

FAILED = "tresk: batched formation failed for %s"
RESULT_LISTS = ("created", "evicted_edge_ids")


class Boom(Exception):
    """A turn's failure that nothing but the batch's guard catches."""


class Outer(Exception):
    """The exception the caller is handling when it calls the batch."""


class World:
    """Long-lived nodes and ids that runs are built around; their reference
    counts must come back to where they started."""

    def __init__(self, embeddings, **config):
        self.ids = {k: Sentinel(f"{k}.id") for k in embeddings}
        self.nodes = {k: MemoryNode(self.ids[k], f"content {k}", emb)
                      for k, emb in embeddings.items()}
        # Read by attribute only, so one plain object serves both modules.
        self.config = SimpleNamespace(
            similarity_threshold=0.7, max_semantic_edges_per_node=8, temporal_chain=True,
            seed_count=5, max_iterations=3, coverage_gossip_weight=0.25)
        vars(self.config).update(config)

    def __getitem__(self, key):
        return self.nodes[key]

    def graph(self, keys, cls=MemoryGraph, *args):
        graph = cls(*args)
        for k in keys:
            graph.add_node(self.nodes[k])
        return graph

    def refs(self):
        refs = {"config": self.config}
        for k, node in self.nodes.items():
            refs[k], refs[f"{k}.id"] = node, node.id
            if node.content_embedding is not None:
                refs[f"{k}.content_embedding"] = node.content_embedding
        return refs


def label(value):
    """A node or its id by its short name: "a" for node a and for a.id."""
    value = unwrap(value)
    if not isinstance(value, Sentinel):
        value = value.id
    return show(value).removesuffix(".id")


def edge_view(edge):
    return (label(edge.source_node), label(edge.target_node), edge.relationship.type.name)


class TrapGraph(MemoryGraph):
    """Stores every edge; the first one into the trapped node then fails
    its turn with an error that no ingest step passes over."""

    def __init__(self, trap_id, error=Boom):
        super().__init__()
        self.trap_id, self.error, self.raised = trap_id, error, []

    def add_edge(self, edge):
        super().add_edge(edge)
        if edge.target_node is self.trap_id and not self.raised:
            self.raised.append(self.error("trap"))
            raise self.raised[-1]


class SpyService(SimilarityService):
    """The stand-in search, remembering who searched among which ids."""

    def __init__(self):
        self.searches = []

    def find_similar(self, node, memories, **kwargs):
        self.searches.append((label(node), "".join(sorted(map(label, kwargs["candidate_ids"])))))
        return super().find_similar(node, memories, **kwargs)


def spy_turns(ext, turns):
    """Puts a wrapper of the class's ``on_ingest`` on the instance: the
    batch runs whatever the instance resolves to, and the wrapper keeps each
    node's own edges."""
    real = type(ext).on_ingest

    def on_ingest(graph, node):
        result = real(ext, graph, node)
        turns.append((label(node), [edge_view(e) for e in result.created]))
        return result

    ext.on_ingest = on_ingest


def candidates(ext):
    state = state_of(ext)
    return ("".join(sorted(map(label, state["_candidate_ids"]))),
            {label(k): label(v) for k, v in state["_node_lookup"].items()})


# -- edges within one batch ------------------------------------------------

# How a and b (similar, room under the cap) are ingested; the searches made
# (node, candidate ids); each turn's edges (source, target, kind).
PAIR_CASES = [
    ("pair-in-one-batch", "ab", True, [("a", "ab"), ("b", "ab")],
     [("a", [("a", "b", "SEMANTIC")]), ("b", [])]),
    ("pair-one-by-one", "ab", False, [("b", "a")],
     [("a", []), ("b", [("b", "a", "SEMANTIC")])]),
    ("single-node-batch", "a", True, [("a", "a")], [("a", [])]),
    ("single-node-alone", "a", False, [], [("a", [])]),
]


@pytest.mark.parametrize("keys, batched, searches, turns", [c[1:] for c in PAIR_CASES],
                         ids=[c[0] for c in PAIR_CASES])
def test_batch_members_link_in_the_earlier_turn(impl, keys, batched, searches, turns):
    world = World({"a": [1.0, 0.0], "b": [0.8, 0.6]}, temporal_chain=False)

    def scenario():
        graph = MemoryGraph()
        service = SpyService()
        ext = impl.package.TreskExtension(service, graph, world.config)
        for k in keys:
            graph.add_node(world[k])
        seen = []
        spy_turns(ext, seen)
        if batched:
            created = ext.on_ingest_batch(graph, [world[k] for k in keys]).created
        else:
            created = [e for k in keys for e in ext.on_ingest(graph, world[k]).created]
        assert service.searches == searches
        assert seen == turns
        # Listed once, and the very edge that the graph holds.
        assert [edge_view(e) for e in created] == [v for _, made in turns for v in made]
        assert [id(e) for e in created] == [id(e) for e in graph.edges()]
        for edge in created:
            assert edge.weight.current == edge.weight.initial == pytest.approx(0.8)
            assert edge.relationship.subtype == "auto_discovered"
        assert candidates(ext)[0] == keys

    check_refcounts_logged(world.refs(), scenario)


# -- a failing turn ------------------------------------------------------------

# a has no embedding; b and c are alike. b's turn fails after its chain edge
# a->b is in the graph.
TURN_FAULTS = [Boom, OSError, KeyboardInterrupt, SystemExit, GeneratorExit]


@pytest.mark.parametrize("error", TURN_FAULTS, ids=[e.__name__ for e in TURN_FAULTS])
def test_failing_turn(impl, tresk_logs, error):
    world = World({"a": None, "b": [1.0, 0.0], "c": [1.0, 0.0]})
    caught = issubclass(error, Exception)

    def scenario():
        graph = world.graph("abc", TrapGraph, world.ids["b"], error)
        ext = impl.package.TreskExtension(SimilarityService(), MemoryGraph(), world.config)
        nodes = [world[k] for k in "abc"]
        if caught:
            result = ext.on_ingest_batch(graph, nodes)
            # c chains from a, the last node whose turn completed, and still
            # finds b, registered before the turns began.
            assert [edge_view(e) for e in result.created] == [
                ("a", "c", "TEMPORAL"), ("c", "b", "SEMANTIC")]
            assert result.evicted_edge_ids == []
            [entry] = tresk_logs.entries
            assert (entry.levelname, entry.message) == ("WARNING", FAILED % world.ids["b"])
            assert entry.exc is graph.raised[0]
            assert entry.exc_info[2] is graph.raised[0].__traceback__ is not None
            last, graph_edges = "c", ["ab", "ac", "cb"]
        else:
            with pytest.raises(error) as info:
                ext.on_ingest_batch(graph, nodes)
            assert info.value is graph.raised[0]
            assert tresk_logs.entries == []
            last, graph_edges = "a", ["ab"]
        assert sys.exception() is None
        assert ["".join(edge_view(e)[:2]) for e in graph.edges()] == graph_edges
        assert label(state_of(ext)["_last_id"]) == last
        assert candidates(ext) == ("bc", {"b": "b", "c": "c"})

    check_refcounts_logged(world.refs(), scenario)


# -- what is iterated ------------------------------------------------------------

class CountingIterator:
    """Its own iterator, as a generator is; counts how often it is asked
    for an iterator."""

    def __init__(self, nodes):
        self.asked, self._items = 0, iter(nodes)

    def __iter__(self):
        self.asked += 1
        return self

    def __next__(self):
        return next(self._items)


class CountingCollection:
    """Gives a fresh iterator each time it is asked."""

    def __init__(self, nodes):
        self.asked, self._nodes = 0, list(nodes)

    def __iter__(self):
        self.asked += 1
        return iter(self._nodes)


# name, how the batch is made from a list of nodes, how often it is asked
# for an iterator (None: not counted).
NODE_SOURCES = [
    ("list", list, None),
    ("generator", lambda nodes: (n for n in nodes), None),
    ("list-iterator", iter, None),
    ("own-iterator", CountingIterator, 1),
    ("collection", CountingCollection, 2),
]


@pytest.mark.parametrize("make, asked", [c[1:] for c in NODE_SOURCES],
                         ids=[c[0] for c in NODE_SOURCES])
def test_every_kind_of_batch_links_like_a_list(impl, tresk_logs, make, asked):
    """A batch that can be walked only once (a generator, an iterator) is not
    used up by the registration pass: its nodes get their turns, in order,
    exactly as the same nodes in a list do, and it is asked for an iterator
    once.  A collection is asked twice, once per pass."""
    world = World({"a": [1.0, 0.0], "b": None, "c": [1.0, 0.0]})

    def run(make_batch):
        graph = world.graph("abc")
        ext = impl.package.TreskExtension(SimilarityService(), MemoryGraph(), world.config)
        turns = []
        spy_turns(ext, turns)
        batch = make_batch([world[k] for k in "abc"])
        result = ext.on_ingest_batch(graph, batch)
        seen = (turns, [edge_view(e) for e in result.created], result.evicted_edge_ids,
                [edge_view(e) for e in graph.edges()], candidates(ext),
                label(state_of(ext)["_last_id"]))
        return seen, getattr(batch, "asked", None)

    def scenario():
        as_list, _ = run(list)
        seen, times_asked = run(make)
        assert seen == as_list
        assert [turn for turn, _ in seen[0]] == ["a", "b", "c"]
        assert ("a", "c", "SEMANTIC") in seen[1] and ("b", "c", "TEMPORAL") in seen[1]
        assert times_asked == asked
        assert tresk_logs.entries == []

    check_refcounts_logged(world.refs(), scenario)


@pytest.mark.parametrize("make", [list, lambda nodes: (n for n in nodes)],
                         ids=["empty-list", "empty-generator"])
def test_empty_batch(impl, tresk_logs, make):
    """Nothing to ingest: two new empty lists, no turn, no change."""
    world = World({"a": [1.0, 0.0]})

    def scenario():
        ext = impl.package.TreskExtension(SimilarityService(), world.graph("a"), world.config)
        turns = []
        spy_turns(ext, turns)
        first = ext.on_ingest_batch(MemoryGraph(), make([]))
        second = ext.on_ingest_batch(MemoryGraph(), make([]))
        assert type(first) is impl.former.TreskIngestResult
        assert (first.created, first.evicted_edge_ids) == ([], [])
        assert first.created is not second.created
        assert first.evicted_edge_ids is not second.evicted_edge_ids
        assert turns == [] and tresk_logs.entries == []
        assert candidates(ext) == ("a", {"a": "a"})
        assert state_of(ext)["_last_id"] is None

    check_refcounts_logged(world.refs(), scenario)


# -- the on_ingest that runs ---------------------------------------------------------

def stand_in_results(keys):
    return {k: SimpleNamespace(created=[Sentinel(f"{k}-edge")],
                               evicted_edge_ids=[Sentinel(f"{k}-evicted")]) for k in keys}


@pytest.mark.parametrize("where", ["instance", "subclass"])
def test_on_ingest_is_read_afresh_at_every_node(impl, where):
    """Whatever ``on_ingest`` the instance resolves to at a node is what
    runs, even when the previous turn rebound it; results are merged by
    extending the batch's own lists with the very same objects."""
    world = World({"a": None, "b": None, "c": None})
    Ext = impl.package.TreskExtension

    def scenario():
        graph = MemoryGraph()
        results = stand_in_results("abc")
        calls = []

        def later(*args):
            calls.append(("later", args[-2] is graph, label(args[-1])))
            return results[label(args[-1])]

        def first(*args):
            calls.append(("first", args[-2] is graph, label(args[-1])))
            if where == "instance":
                ext.on_ingest = later
            else:
                Sub.on_ingest = later
            return results[label(args[-1])]

        class Sub(Ext):
            on_ingest = first

        if where == "instance":
            ext = Ext(None, MemoryGraph(), world.config)
            ext.on_ingest = first
        else:
            ext = Sub(None, MemoryGraph(), world.config)
        batch = ext.on_ingest_batch(graph, [world[k] for k in "abc"])
        assert calls == [("first", True, "a"), ("later", True, "b"), ("later", True, "c")]
        for name in RESULT_LISTS:
            merged = getattr(batch, name)
            assert all(merged is not getattr(r, name) for r in results.values())
            assert [id(x) for x in merged] == [
                id(x) for k in "abc" for x in getattr(results[k], name)]

    check_refcounts_logged(world.refs(), scenario)


def test_uncallable_on_ingest_warns_once_per_node(impl, tresk_logs):
    world = World({"a": [1.0], "b": None, "c": [2.0]})

    def scenario():
        ext = impl.package.TreskExtension(None, MemoryGraph(), world.config)
        ext.on_ingest = None
        batch = ext.on_ingest_batch(MemoryGraph(), [world[k] for k in "abc"])
        assert (batch.created, batch.evicted_edge_ids) == ([], [])
        assert [(e.levelname, e.message, type(e.exc)) for e in tresk_logs.entries] == [
            ("WARNING", FAILED % world.ids[k], TypeError) for k in "abc"]
        assert candidates(ext) == ("ac", {"a": "a", "c": "c"})

    check_refcounts_logged(world.refs(), scenario)


# -- failures that end the call ----------------------------------------------------------

class UnreadableId:
    """A node without embedding whose ``id`` fails anew at every read."""

    content_embedding = None

    def __init__(self):
        self.failures = []

    @property
    def id(self):
        self.failures.append(AttributeError(f"no id, read {len(self.failures) + 1}"))
        raise self.failures[-1]


class RaisingLogger:
    def warning(self, *args, **kwargs):
        raise LookupError("logging is down")


def _unbind_logger(former, monkeypatch):
    monkeypatch.delattr(former, "logger")


# how to break the handler; what ends the call (type, message or None)
HANDLER_FAILURES = [
    ("logger-unbound", _unbind_logger, NameError, "name 'logger' is not defined"),
    ("logger-without-warning",
     lambda f, m: m.setattr(f, "logger", SimpleNamespace()), AttributeError, None),
    ("warning-raises", lambda f, m: m.setattr(f, "logger", RaisingLogger()), LookupError,
     "logging is down"),
    ("node-id-unreadable", None, AttributeError, "no id, read 2"),
]


@pytest.mark.parametrize("breakage, raised, message", [c[1:] for c in HANDLER_FAILURES],
                         ids=[c[0] for c in HANDLER_FAILURES])
def test_failure_inside_the_handler_ends_the_call(impl, monkeypatch, tresk_logs, breakage,
                                                  raised, message):
    world = World({"a": None, "b": None})

    def scenario():
        turns = []
        first = UnreadableId() if breakage is None else world["a"]
        boom = Boom("turn failed")
        if breakage is not None:
            breakage(impl.former, monkeypatch)

        def on_ingest(graph, node):
            turns.append(node)
            if node is world["b"]:
                raise AssertionError("the call should have ended")
            if breakage is not None:
                raise boom
            return type(ext).on_ingest(ext, graph, node)  # fails on the id

        ext = impl.package.TreskExtension(None, MemoryGraph(), world.config)
        ext.on_ingest = on_ingest
        try:
            raise Outer()
        except Outer as outer:
            with pytest.raises(raised) as info:
                ext.on_ingest_batch(MemoryGraph(), [first, world["b"]])
            assert sys.exception() is outer
        assert sys.exception() is None
        expected_context = boom if breakage is not None else first.failures[0]
        assert info.value.__context__ is expected_context
        if message is not None:
            assert str(info.value) == message
        assert turns == [first] and tresk_logs.entries == []

    check_refcounts_logged(world.refs(), scenario)


# what the second node's turn returns; what ends the call
MERGE_FAILURES = [
    ("no-result", None, AttributeError),
    ("result-without-created", SimpleNamespace(evicted_edge_ids=[]), AttributeError),
    ("created-not-iterable", SimpleNamespace(created=5, evicted_edge_ids=[]), TypeError),
    ("result-without-evicted-ids", SimpleNamespace(created=[]), AttributeError),
]


@pytest.mark.parametrize("bad, raised", [c[1:] for c in MERGE_FAILURES],
                         ids=[c[0] for c in MERGE_FAILURES])
def test_merge_failure_ends_the_call_unlogged(impl, tresk_logs, bad, raised):
    world = World({"a": None, "b": None, "c": None})

    def scenario():
        turns = []
        good = stand_in_results("ac")

        def on_ingest(graph, node):
            turns.append(label(node))
            return bad if node is world["b"] else good[label(node)]

        ext = impl.package.TreskExtension(None, MemoryGraph(), world.config)
        ext.on_ingest = on_ingest
        with pytest.raises(raised):
            ext.on_ingest_batch(MemoryGraph(), [world[k] for k in "abc"])
        assert turns == ["a", "b"] and tresk_logs.entries == []

    check_refcounts_logged(world.refs(), scenario)


class RefusesSecondIteration:
    def __init__(self, nodes):
        self.nodes, self.count = nodes, 0

    def __iter__(self):
        self.count += 1
        if self.count > 1:
            raise TypeError("iterated once already")
        return iter(self.nodes)


class UnreadableEmbeddedId:
    content_embedding = [1.0]

    @property
    def id(self):
        raise AttributeError("no id")


def _failing_generator(nodes):
    yield nodes[0]
    raise LookupError("batch source failed")


def _no_result_class(former, monkeypatch):
    monkeypatch.delattr(former, "TreskIngestResult")


def _read_only_lookup(former, monkeypatch, ext):
    object.__setattr__(ext, "_node_lookup", MappingProxyType({}))


# nodes given (from a, b, c), how else to break things, what ends the call,
# the candidate ids and lookup keys left
BEFORE_TURN_FAILURES = [
    ("result-class-unbound", lambda w: [w["a"]], _no_result_class, NameError, "", ""),
    ("nodes-not-iterable", lambda w: None, None, TypeError, "", ""),
    ("node-without-embedding-attribute", lambda w: [w["a"], object(), w["c"]], None,
     AttributeError, "a", "a"),
    ("embedded-node-without-readable-id", lambda w: [w["a"], UnreadableEmbeddedId(), w["c"]],
     None, AttributeError, "a", "a"),
    ("unhashable-id", lambda w: [w["a"], MemoryNode([], "", [1.0])], None, TypeError, "a", "a"),
    ("lookup-store-fails", lambda w: [w["a"]], _read_only_lookup, TypeError, "a", ""),
    ("iterator-fails", lambda w: _failing_generator([w["a"], w["c"]]), None, LookupError,
     "a", "a"),
    ("second-iteration-refused", lambda w: RefusesSecondIteration([w["a"], w["c"]]), None,
     TypeError, "ac", "ac"),
]


@pytest.mark.parametrize(
    "make_nodes, breakage, raised, ids_left, lookup_left",
    [c[1:] for c in BEFORE_TURN_FAILURES], ids=[c[0] for c in BEFORE_TURN_FAILURES])
def test_failure_before_any_turn(impl, monkeypatch, tresk_logs, make_nodes, breakage, raised,
                                 ids_left, lookup_left):
    """What fails before the turns propagates as it is; the nodes registered
    so far stay registered, and no turn runs."""
    world = World({"a": [1.0], "b": None, "c": [2.0]})

    def scenario():
        ext = impl.package.TreskExtension(None, MemoryGraph(), world.config)
        turns = []
        spy_turns(ext, turns)
        if breakage is not None:
            breakage(impl.former, monkeypatch, *([ext] if breakage is _read_only_lookup else []))
        with pytest.raises(raised) as info:
            ext.on_ingest_batch(MemoryGraph(), make_nodes(world))
        if raised is NameError:
            assert str(info.value) == "name 'TreskIngestResult' is not defined"
        state = state_of(ext)
        assert "".join(sorted(map(label, state["_candidate_ids"]))) == ids_left
        assert "".join(sorted(map(label, state["_node_lookup"]))) == lookup_left
        assert turns == [] and tresk_logs.entries == []

    check_refcounts_logged(world.refs(), scenario)


# -- the exact order, with stand-ins for the turns and the logger ----------------------------

class SpyLogger:
    """Keeps each warning's arguments and the exception being handled
    while it ran."""

    def __init__(self):
        self.calls = []

    def warning(self, *args, **kwargs):
        self.calls.append((args, kwargs, sys.exception(), sys.exc_info()[1]))


def registration(k):
    return [f"get {k}.content_embedding",
            "get ext._candidate_ids", "get ext._candidate_ids.add", f"get {k}.id",
            f"call ext._candidate_ids.add({k}.id)",
            "get ext._node_lookup", f"get {k}.id",
            f"call ext._node_lookup.__setitem__({k}.id, {k})"]


def merge(k):
    return [line for name in RESULT_LISTS for line in (
        f"get batch.{name}", f"get batch.{name}.extend", f"get r_{k}.{name}",
        f"call batch.{name}.extend([{k}-{'edge' if name == 'created' else 'evicted'}])")]


NEXT = "call iter(nodes).__next__()"
STUB_TRACE = [
    "call TreskIngestResult()",
    "call nodes.__iter__()",
    NEXT, *registration("a"),
    NEXT, "get b.content_embedding",
    NEXT, *registration("c"),
    NEXT,
    "call nodes.__iter__()",
    NEXT, "get ext.on_ingest", "call ext.on_ingest(graph, a)", *merge("a"),
    NEXT, "get ext.on_ingest", "call ext.on_ingest(graph, b)",
    "get logger.warning", "get b.id",
    "call logger.warning('tresk: batched formation failed for %s', b.id, exc_info=True)",
    NEXT, "get ext.on_ingest", "call ext.on_ingest(graph, c)", *merge("c"),
    NEXT,
]


def test_batch_order_of_reads_and_calls(impl, monkeypatch):
    """The batch's own steps, with the turns stood in for: b's turn fails,
    and its warning is logged while b's exception is the one being handled,
    the caller's own restored afterwards."""
    Ext = impl.package.TreskExtension
    world = World({"a": [1.0], "b": None, "c": [2.0]})
    real_result = impl.former.TreskIngestResult

    def scenario():
        rec = Recorder()
        made, boom, logger = [], Boom("b fails"), SpyLogger()

        def make_result():
            made.append(rec.wrap(real_result(), "batch", deep=RESULT_LISTS))
            return made[-1]

        monkeypatch.setattr(impl.former, "TreskIngestResult", rec.wrap(make_result,
                                                                       "TreskIngestResult"))
        monkeypatch.setattr(impl.former, "logger", rec.wrap(logger, "logger"))
        proxies = {k: rec.wrap(world[k], k) for k in "abc"}
        per_node = {k: rec.wrap(r, f"r_{k}") for k, r in stand_in_results("ac").items()}

        def on_ingest(graph, node):
            # Identity only: anything else would show in the trace.
            key = next(k for k, p in proxies.items() if p is node)
            if key == "b":
                raise boom
            return per_node[key]

        ext = rec.extension_class(Ext, wrap=("_candidate_ids", "_node_lookup"))(
            None, MemoryGraph(), world.config)
        ext.on_ingest = on_ingest
        graph, nodes = rec.wrap(MemoryGraph(), "graph"), rec.wrap(list(proxies.values()), "nodes")
        try:
            raise Outer()
        except Outer as outer:
            with rec.on():
                result = Ext.on_ingest_batch(ext, graph, nodes)
            assert sys.exception() is outer
        assert rec.lines == STUB_TRACE
        assert result is made[0]
        for name in RESULT_LISTS:
            assert [id(x) for x in getattr(unwrap(result), name)] == [
                id(x) for k in "ac" for x in getattr(unwrap(per_node[k]), name)]
        [(args, kwargs, handled, exc_info_value)] = logger.calls
        assert args == (FAILED, world.ids["b"]) and kwargs == {"exc_info": True}
        assert handled is boom and exc_info_value is boom
        assert candidates(ext) == ("ac", {"a": "a", "c": "c"})
        monkeypatch.undo()

    check_refcounts_logged(world.refs(), scenario)


# -- re-entrancy ------------------------------------------------------------------------------

class RebindingNode(MemoryNode):
    """Its first embedding read swaps the extension's candidate set for a
    new one, as host code running inside the registration pass may."""

    ext = None

    @property
    def content_embedding(self):
        if self.ext is not None:
            object.__setattr__(self.ext, "_candidate_ids", {self.z})
            self.ext = None
        return self._embedding

    @content_embedding.setter
    def content_embedding(self, value):
        self._embedding = value


def test_host_code_reenters_the_batch(impl):
    """Inside a's turn the host runs a nested batch and appends to the list
    being iterated; the set rebound during registration receives the later
    registrations. Each thing is read at its use, so all of it shows."""
    world = World({"a": [1.0, 0.0, 0.0], "b": [0.0, 1.0, 0.0], "c": None,
                   "x": [0.0, 0.0, 1.0]})
    a = RebindingNode(world.ids["a"], "content a", world["a"].content_embedding)
    z = Sentinel("z.id")

    def scenario():
        graph = world.graph("bcx")
        graph.add_node(a)
        ext = impl.package.TreskExtension(SimilarityService(), MemoryGraph(), world.config)
        a.ext, a.z = ext, z
        old_set = state_of(ext)["_candidate_ids"]
        nodes, turns, nested = [a, world["b"]], [], []
        real = type(ext).on_ingest

        def on_ingest(graph, node):
            turns.append(label(node))
            if node is a:
                nested.append(ext.on_ingest_batch(graph, [world["x"]]))
                nodes.append(world["c"])
            return real(ext, graph, node)

        ext.on_ingest = on_ingest
        batch = ext.on_ingest_batch(graph, nodes)
        assert turns == ["a", "x", "b", "c"]
        assert [edge_view(e) for e in nested[0].created] == []
        assert [edge_view(e) for e in batch.created] == [
            ("x", "a", "TEMPORAL"), ("a", "b", "TEMPORAL"), ("b", "c", "TEMPORAL")]
        assert old_set == set()
        assert candidates(ext) == ("abxz", {"a": "a", "b": "b", "x": "x"})
        assert label(state_of(ext)["_last_id"]) == "c"
        del a.z

    check_refcounts_logged({**world.refs(), "z": z, "a-rebinding": a}, scenario)


# -- every interaction faulted in turn, against the twin -------------------------------------------

SWEEP_FAULTS = [ValueError, KeyError, RuntimeError, KeyboardInterrupt]

# a and b alike, with room made at a by evicting its weak edge from e; c
# without embedding, its turn failing after its chain edge is in; d unlike
# the others.
SWEEP_WORLD = {"a": [1.0, 0.0], "b": [1.0, 0.0], "c": None, "d": [0.0, 1.0], "e": None}


def regions(clean_lines):
    """Where each line of the clean trace lies: ("turn", node), ("handler",
    node) or ("batch", None)."""
    where, current = [], ("batch", None)
    for i, line in enumerate(clean_lines):
        if line == "get ext.on_ingest":
            current = ("turn", clean_lines[i + 1].rsplit(", ", 1)[1].rstrip(")"))
        elif line == NEXT or line.startswith("get result1."):
            current = ("batch", None)
        elif line == "get logger.warning" and clean_lines[i + 2:i + 3] and clean_lines[
                i + 2].startswith("call logger.warning('tresk: batched"):
            current = ("handler", current[1])
        where.append(current)
    return where


def batch_sweep_scenario(world, monkeypatch):
    def make(impl):
        former, Ext = impl.former, impl.package.TreskExtension
        real_result, real_logger = former.TreskIngestResult, former.logger
        monkeypatch.setattr(former, "logger", real_logger)  # restored at teardown
        monkeypatch.setattr(former, "TreskIngestResult", real_result)
        where = []

        def setup(rec):
            numbers = itertools.count(1)

            def make_result():
                return rec.wrap(real_result(), f"result{next(numbers)}", deep=RESULT_LISTS)

            former.TreskIngestResult = rec.wrap(make_result, "TreskIngestResult")
            former.logger = rec.wrap(real_logger, "logger")
            graph = world.graph("e", TrapGraph, world.ids["c"])
            ext = rec.extension_class(Ext, wrap=("_candidate_ids", "_node_lookup"))(
                rec.wrap(SimilarityService(), "svc"), graph, rec.wrap(world.config, "config"))
            for k in "abcd":
                graph.add_node(world[k])
            graph.add_edge(MemoryEdge(
                source_node=world.ids["e"], target_node=world.ids["a"],
                relationship=RelationshipMetadata(type=RelationshipType.SEMANTIC,
                                                  subtype="auto_discovered"),
                weight=WeightMetadata(current=0.2, initial=0.2)))
            return SimpleNamespace(ext=ext, trap=graph, graph=rec.wrap(graph, "graph"),
                                   nodes=rec.wrap([rec.wrap(world[k], k) for k in "abcd"],
                                                  "nodes"))

        def act(env):
            try:
                return Ext.on_ingest_batch(env.ext, env.graph, env.nodes)
            finally:
                former.TreskIngestResult, former.logger = real_result, real_logger

        def check(out):
            if out.clean:
                where[:] = regions(out.lines)
                assert out.exc is None
                assert [(e.levelname, e.message) for e in out.logs] == [
                    ("DEBUG", "tresk: chain edge rejected"),
                    ("WARNING", FAILED % world.ids["c"])]
                result = unwrap(out.result)
                assert [edge_view(e) for e in result.created] == [
                    ("a", "b", "SEMANTIC"), ("b", "d", "TEMPORAL")]
                assert len(result.evicted_edge_ids) == 1
                assert ["".join(edge_view(e)[:2]) for e in out.env.trap.edges()] == [
                    "ab", "bc", "bd"]
                return
            assert out.lines[: out.at] == out.clean_lines[: out.at]
            kind, node = where[out.at - 1]
            own = [e for e in out.logs if e.exc is out.injected]
            if kind == "turn" and isinstance(out.injected, Exception):
                # Caught by the ingest itself, or by the batch's guard for
                # this node; the call goes on either way.
                assert out.exc is None and len(own) == 1
                if own[0].message.startswith("tresk: batched"):
                    assert own[0].message == FAILED % world.ids[node]
                return
            assert out.propagated and own == []
            assert out.lines == out.clean_lines[: out.at]
            if kind == "handler":
                assert out.exc.__context__ is out.env.trap.raised[0]

        return setup, act, check

    return make


@pytest.mark.parametrize("fault", SWEEP_FAULTS, ids=[f.__name__ for f in SWEEP_FAULTS])
def test_batch_fault_sweep(impl, monkeypatch, fault):
    """Every host interaction of a batch (its turns' included) fails in
    turn: the outcome is the one the guard and the handlers give, the same
    as the twin's, with the same trace, and nothing leaks."""
    world = World(SWEEP_WORLD, max_semantic_edges_per_node=1)
    make = batch_sweep_scenario(world, monkeypatch)
    with pytest_handlers_detached():
        assert_same_as_twin(impl, lambda which: sweep_summaries(
            which, make, fault, refs=world.refs(), show_result=show_ingest_result))
