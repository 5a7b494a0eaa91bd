"""The hosts the benchmark runs both implementations on, and its workloads.

Two hosts:

* the lean host, made of the interpreter's built-in types so that the
  module's own work dominates what is timed: records are built by ``dict``
  (the cheapest keyword constructor there is; nothing reads a record the
  module makes), the edges the module inspects are ``SimpleNamespace`` bags,
  nodes are ``__slots__`` records, every graph operation is a bound method of
  a set, dict or deque, and the search hands back a prepared list;
* the realistic host, the stand-in ``velmo`` package as it is: dataclass
  records, the ``MemoryGraph`` and the cosine ``SimilarityService``.

Both implementations look their host names up in their ``former`` module at
each use, so ``host_names`` rebinds them there for the lean host and puts
the originals back afterwards.

A workload is ``(run, undo)``: ``run()`` does ``ops`` operations and is
what gets timed; ``undo()`` (not timed) puts the state back so that the next
``run()`` does exactly the same work again.
"""

from __future__ import annotations

import contextlib
import sys
from collections import deque
from dataclasses import dataclass
from types import ModuleType, SimpleNamespace
from typing import Any, Callable

CAP = 8  # the default cap of semantic edges per node
SEMANTIC = "semantic"
TEMPORAL = "temporal"
AUTO = "auto_discovered"
RETRIEVER = "velmo.agents.gossip_retriever"


# -- the lean host ---------------------------------------------------------

class LeanNode:
    __slots__ = ("id", "content_embedding")

    def __init__(self, node_id: str, embedding: Any) -> None:
        self.id = node_id
        self.content_embedding = embedding


def _share(edge):
    return edge


LEAN_RELATIONSHIP_TYPE = SimpleNamespace(TEMPORAL=TEMPORAL, SEMANTIC=SEMANTIC)

LEAN_NAMES = {
    "MemoryEdge": dict,
    "RelationshipMetadata": dict,
    "WeightMetadata": dict,
    "RelationshipType": LEAN_RELATIONSHIP_TYPE,
    "share_edge_fields_set": _share,
}


def _lean_retriever() -> ModuleType:
    module = ModuleType(RETRIEVER)
    module.MAX_RESULTS_CEILING = 50
    module.SEED_COUNT_CEILING = 10
    module.RetrievalContext = dict
    return module


@contextlib.contextmanager
def host_names(formers, lean: bool):
    """Inside: the lean host's names in every module of ``formers`` and the
    lean retriever module in ``sys.modules`` (when ``lean``)."""
    if not lean:
        yield
        return
    saved = [(f, {k: vars(f)[k] for k in LEAN_NAMES}) for f in formers]
    saved_retriever = sys.modules.get(RETRIEVER)
    try:
        for former, _ in saved:
            for name, value in LEAN_NAMES.items():
                setattr(former, name, value)
        sys.modules[RETRIEVER] = _lean_retriever()
        yield
    finally:
        for former, values in saved:
            for name, value in values.items():
                setattr(former, name, value)
        if saved_retriever is None:
            sys.modules.pop(RETRIEVER, None)
        else:
            sys.modules[RETRIEVER] = saved_retriever


def lean_edge(edge_id, source, target, kind, subtype, weight):
    return SimpleNamespace(
        id=edge_id, source_node=source, target_node=target,
        relationship=SimpleNamespace(type=kind, subtype=subtype, description="",
                                     bidirectional=kind == SEMANTIC),
        weight=SimpleNamespace(current=weight, initial=weight),
    )


class LeanGraph:
    """Containers standing in for a graph; ``view`` is what the module sees.

    ``get_edge_between`` is ``links.get``: with two arguments ``dict.get(a,
    b)`` gives ``links[a]`` for a known ``a``. Every node id is known, so
    ``get_edge_between(x, y)`` is the edge stored for ``x`` whatever ``y``
    is: None for a node that counts as connected to nothing, an edge for one
    that counts as connected to everything. ``add_edge`` and ``remove_edge``
    are bounded deques' ``append``, so nothing the module adds or evicts
    changes what it reads next: the ``incident`` lists stay as prepared and
    every ingest does the same work.
    """

    def __init__(self) -> None:
        self.initial: list[LeanNode] = []  # what all_nodes() gives
        self.present: set[str] = set()
        self.links: dict[str, Any] = {}
        self.incident: dict[str, list] = {}
        self.added: deque = deque(maxlen=64)
        self.removed: deque = deque(maxlen=64)
        self.view = SimpleNamespace(
            all_nodes=self.initial.copy,
            has_node=self.present.__contains__,
            add_edge=self.added.append,
            get_edge_between=self.links.get,
            get_edges_for_node=self.incident.__getitem__,
            remove_edge=self.removed.append,
        )

    def add(self, node: LeanNode, incident: list, *, initial: bool, link=None) -> None:
        self.present.add(node.id)
        self.links[node.id] = link
        self.incident[node.id] = incident
        if initial:
            self.initial.append(node)


def lean_config() -> SimpleNamespace:
    return SimpleNamespace(
        similarity_threshold=0.7, max_semantic_edges_per_node=CAP, temporal_chain=True,
        seed_count=5, max_iterations=3, coverage_gossip_weight=0.25,
    )


def prepared_search(result: list):
    def find_similar(node, memories, *, top_k, threshold, exclude_self, candidate_ids,
                     node_lookup):
        return result
    return SimpleNamespace(find_similar=find_similar)


@dataclass
class LeanWorld:
    graph: LeanGraph
    service: Any
    config: Any
    pool: list[LeanNode]        # in the graph, not yet ingested
    bare_pool: list[LeanNode]   # the same without embeddings
    last_id: str                # the previous ingest when a workload starts


def lean_world(nodes: int = 1000, pool: int = 512, degree: int | None = None) -> LeanWorld:
    """A lean graph of ``nodes`` embedded nodes and a search that returns 8
    of them.

    By default the 8 are: 2 connected (skipped), 3 at the cap whose weakest
    edge is evicted, 2 with room and 1 at the cap with edges too strong to
    evict (declined): each ingest makes the chain edge and 5 semantic edges
    and evicts 3. With ``degree`` all 8 are at the cap with ``degree`` edges
    each, 8 semantic and the rest temporal, and each evicts one edge.
    """
    graph = LeanGraph()
    counter = iter(range(10**9))

    def edges(node_id, spec):
        out = []
        for kind, subtype, weight in spec:
            out.append(lean_edge(f"e{next(counter)}", node_id, f"x{next(counter)}",
                                 kind, subtype, weight))
        return out

    temporal = (TEMPORAL, "auto_chain", 0.5)
    weak = [(SEMANTIC, AUTO, 0.10 + 0.01 * i) for i in range(CAP)]
    strong = [(SEMANTIC, AUTO, 1.0)] * CAP
    room = [temporal, (SEMANTIC, "manual", 0.3), (SEMANTIC, AUTO, 0.2), (SEMANTIC, AUTO, 0.4)]
    small = [temporal, (SEMANTIC, AUTO, 0.3), (SEMANTIC, AUTO, 0.5)]

    if degree is None:
        roles = ["connected"] * 2 + ["evict"] * 3 + ["room"] * 2 + ["declined"]
        evict_spec = [temporal] + weak
    else:
        if degree < CAP:
            raise ValueError(f"degree must be at least {CAP}")
        roles = ["evict"] * 8
        evict_spec = [temporal] * (degree - CAP) + weak
    spec_of = {"connected": small, "evict": evict_spec, "room": room, "declined": strong}

    result = []
    for i, role in enumerate(roles):
        node = LeanNode(f"c{i}", [1.0, float(i)])
        link = lean_edge(f"link{i}", node.id, "elsewhere", TEMPORAL, None, 0.5) \
            if role == "connected" else None
        graph.add(node, edges(node.id, spec_of[role]), initial=True, link=link)
        result.append((node, 0.95 - 0.01 * i))

    shared = edges("n", small)  # every other node's edges: never at the cap
    for i in range(nodes - len(roles)):
        graph.add(LeanNode(f"n{i}", [0.5, float(i)]), shared, initial=True)

    def fresh(prefix, embedded):
        made = []
        for i in range(pool):
            node = LeanNode(f"{prefix}{i}", [0.25, float(i)] if embedded else None)
            graph.add(node, shared, initial=False)
            made.append(node)
        return made

    return LeanWorld(graph, prepared_search(result), lean_config(),
                     fresh("p", True), fresh("q", False), last_id="n0")


def _undo_ingests(ext, ids, last_id):
    def undo():
        if ids:
            ext.on_forget(ids)
        ext._last_id = last_id
    return undo


def lean_ingest(package, world: LeanWorld, ops: int, *, embedded: bool = True):
    """``ops`` ingests of fresh nodes in a row, each chained to the one
    before; undone by forgetting them."""
    graph = world.graph.view
    ext = package.build_extension(world.service, graph, world.config)
    ext._last_id = world.last_id
    nodes = (world.pool if embedded else world.bare_pool)[:ops]
    if len(nodes) < ops:
        raise ValueError(f"the world's pool holds only {len(nodes)} nodes")

    def run():
        for node in nodes:
            ext.on_ingest(graph, node)

    ids = [n.id for n in nodes] if embedded else []
    return run, _undo_ingests(ext, ids, world.last_id)


def lean_batch(package, world: LeanWorld, size: int = 32):
    """One ``on_ingest_batch`` of ``size`` fresh nodes."""
    graph = world.graph.view
    ext = package.build_extension(world.service, graph, world.config)
    ext._last_id = world.last_id
    nodes = world.pool[:size]

    def run():
        ext.on_ingest_batch(graph, nodes)

    return run, _undo_ingests(ext, [n.id for n in nodes], world.last_id)


def forget_workload(package, service, graph, config, ops: int, forgotten: int = 16):
    """``on_forget`` of ``forgotten`` known ids, on ``ops`` extensions in
    turn (one call each); undone by registering the ids again."""
    exts = [package.build_extension(service, graph, config) for _ in range(ops)]
    nodes = [n for n in graph.all_nodes() if n.content_embedding is not None]
    gone = nodes[:forgotten]
    ids = [n.id for n in gone]
    if len(ids) < forgotten:
        raise ValueError("too few embedded nodes to forget")
    entries = {n.id: n for n in gone}
    for ext in exts:
        ext._last_id = nodes[-1].id  # never among the forgotten

    def run():
        for ext in exts:
            ext.on_forget(ids)

    def undo():
        for ext in exts:
            ext._candidate_ids.update(ids)
            ext._node_lookup.update(entries)

    return run, undo


def lean_forget(package, ops: int):
    world = lean_world(nodes=64, pool=0)
    return forget_workload(package, world.service, world.graph.view, world.config, ops)


def retrieval_workload(package, service, graph, config, ops: int):
    ext = package.build_extension(service, graph, config)

    def run():
        for _ in range(ops):
            ext.retrieval_context(20)

    return run, None


def lean_retrieval(package, ops: int):
    world = lean_world(nodes=16, pool=0)
    return retrieval_workload(package, world.service, world.graph.view, world.config, ops)


# -- the realistic host ----------------------------------------------------

def _vector(dim: int, shift: float) -> list[float]:
    # Cosine with the all-ones vector falls as the shift grows, so the
    # search ranks the candidates in the order of their shifts.
    v = [1.0] * dim
    v[0] += shift
    return v


@dataclass
class RealWorld:
    graph: Any
    ext: Any
    node: Any          # the node to ingest (already in the graph)
    nodes: list        # every node, by position


def real_world(package, *, dim: int = 16, fillers: int = 16, embedded: bool = True,
               batch: int = 0) -> RealWorld:
    """A stand-in graph where the search finds the new node's 8 best
    candidates among 8 + ``fillers`` nodes: the previous ingest (chained,
    so connected), one the host already linked to the new node, three at the
    cap with weak edges (each evicts one), two with room and one at the cap
    with edges too strong to evict. With ``batch`` there are that many new
    nodes besides (for a batch ingest) with shifted embeddings.
    """
    from velmo.core.edge import MemoryEdge, RelationshipMetadata, RelationshipType, WeightMetadata
    from velmo.core.graph import MemoryGraph, MemoryNode
    from velmo.core.similarity import SimilarityService

    graph = MemoryGraph()
    cands = [MemoryNode(f"c{i}", f"candidate {i}", _vector(dim, 0.05 * (i + 1)))
             for i in range(8)]
    fill = [MemoryNode(f"f{i}", f"filler {i}", _vector(dim, 1.0 + 0.05 * i))
            for i in range(fillers)]
    for node in cands + fill:
        graph.add_node(node)

    def link(a, b, kind, subtype, weight):
        graph.add_edge(MemoryEdge(
            source_node=a.id, target_node=b.id,
            relationship=RelationshipMetadata(type=kind, subtype=subtype),
            weight=WeightMetadata(current=weight, initial=weight)))

    sem = RelationshipType.SEMANTIC
    for ci, start, weight in ((2, 0, None), (3, 4, None), (4, 8, None), (7, 0, 1.0)):
        for j in range(CAP):
            w = weight if weight is not None else 0.10 + 0.05 * j
            link(cands[ci], fill[(start + j) % fillers], sem, AUTO, w)
    for ci in (5, 6):
        link(cands[ci], fill[ci], sem, AUTO, 0.3)
        link(cands[ci], fill[ci + 2], sem, "manual", 0.4)

    ext = package.build_extension(SimilarityService(), graph, None)
    new = MemoryNode("new", "new content", _vector(dim, 0.0) if embedded else None)
    graph.add_node(new)
    link(new, cands[1], RelationshipType.CAUSAL, None, 0.5)
    extra = []
    for i in range(batch):
        node = MemoryNode(f"b{i}", f"batch {i}", _vector(dim, 0.5 + 0.03 * i))
        graph.add_node(node)
        extra.append(node)
    ext._last_id = cands[0].id
    return RealWorld(graph, ext, new, cands + fill + [new] + extra)


def _rebuilt(ops: int, build: Callable[[], Any], step: Callable[[Any], None]):
    """A workload on ``ops`` freshly built worlds; undone by building new ones."""
    worlds = [build() for _ in range(ops)]

    def run():
        for world in worlds:
            step(world)

    def undo():
        worlds[:] = [build() for _ in range(ops)]

    return run, undo


def real_ingest(package, ops: int):
    return _rebuilt(ops, lambda: real_world(package),
                    lambda w: w.ext.on_ingest(w.graph, w.node))


def real_ingest_bare(package, ops: int):
    """``ops`` ingests in a row of nodes without embeddings (chain only)."""
    from velmo.core.graph import MemoryNode

    world = real_world(package, embedded=False)
    graph, ext = world.graph, world.ext
    nodes = [MemoryNode(f"q{i}", "bare") for i in range(ops)]
    for node in nodes:
        graph.add_node(node)
    start = ext._last_id

    def run():
        for node in nodes:
            ext.on_ingest(graph, node)

    def undo():
        for node in nodes:  # drops the chain edges too
            graph.remove_node(node.id)
            graph.add_node(node)
        ext._last_id = start

    return run, undo


def real_batch(package, ops: int, size: int = 32):
    def build():
        world = real_world(package, batch=size)
        return world, world.nodes[-size:]
    return _rebuilt(ops, build, lambda wb: wb[0].ext.on_ingest_batch(wb[0].graph, wb[1]))


def real_forget(package, ops: int):
    from velmo.core.graph import MemoryGraph, MemoryNode
    from velmo.core.similarity import SimilarityService

    graph = MemoryGraph()
    for i in range(64):
        graph.add_node(MemoryNode(f"m{i}", "", _vector(16, 0.01 * i)))
    return forget_workload(package, SimilarityService(), graph, None, ops)


def real_retrieval(package, ops: int):
    from velmo.core.graph import MemoryGraph
    from velmo.core.similarity import SimilarityService
    return retrieval_workload(package, SimilarityService(), MemoryGraph(), None, ops)
