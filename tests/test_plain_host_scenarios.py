"""Random scenarios over plain host objects, native against the twin.

The recording stand-ins of the other tests read every attribute through
their own ``__getattribute__``; here the host's objects are plain
(dataclass records, objects with an instance dictionary, ``__slots__``
records), as a real host's are, so the native module's direct reads of
instance dictionaries and slots are the ones exercised.  Each seed plays the
same scenario on both implementations; results, graph, index and logs must
agree.
"""

from __future__ import annotations

import random
from types import SimpleNamespace

import pytest
from velmo.core.edge import RelationshipMetadata, RelationshipType, WeightMetadata
from velmo.core.graph import MemoryGraph, MemoryNode
from velmo.core.similarity import SimilarityService

from support import capture, load_impl, restart_edge_numbering


class SlotNode:
    __slots__ = ("id", "content_embedding")

    def __init__(self, node_id, embedding):
        self.id, self.content_embedding = node_id, embedding


def make_node(kind, node_id, embedding):
    if kind == "dataclass":
        return MemoryNode(node_id, "", embedding)
    if kind == "namespace":
        return SimpleNamespace(id=node_id, content_embedding=embedding)
    return SlotNode(node_id, embedding)


_numbers = iter(range(10**9))


def namespace_edge(*, source_node, target_node, relationship, weight=None):
    """An edge record kept in an instance dictionary."""
    return SimpleNamespace(id=f"ns-{next(_numbers)}", source_node=source_node,
                           target_node=target_node, relationship=relationship,
                           weight=weight or WeightMetadata())


def edge_key(e):
    rel = e.relationship
    return (e.id, e.source_node, e.target_node, rel.type.name, rel.subtype,
            round(float(e.weight.current), 9))


def play(impl_name, seed):
    global _numbers
    rnd = random.Random(seed)
    impl = load_impl(impl_name)
    former = impl.former
    restart_edge_numbering(1)
    _numbers = iter(range(10**9))
    saved_edge = former.MemoryEdge
    if rnd.random() < 0.5:
        former.MemoryEdge = namespace_edge
    capture.clear()
    try:
        graph, service = MemoryGraph(), SimilarityService()
        kinds = ["dataclass", "namespace", "slots"]
        serial = iter(range(10**6))

        def new_node():
            embedding = [rnd.choice([0.0, 0.5, 1.0]) for _ in range(3)] if rnd.random() < 0.8 else None
            node = make_node(rnd.choice(kinds), f"n{next(serial)}", embedding)
            graph.add_node(node)
            return node

        for _ in range(rnd.randrange(6)):
            new_node()
        config = former.TreskConfig(
            similarity_threshold=rnd.choice([0.0, 0.5, 0.9]),
            max_semantic_edges_per_node=rnd.choice([None, 0, 1, 2, 3, True, 2.5]),
            temporal_chain=rnd.random() < 0.8)
        ext = impl.package.build_extension(service, graph, config)
        trace = []
        for _ in range(25):
            action = rnd.random()
            try:
                if action < 0.55:
                    result = ext.on_ingest(graph, new_node())
                elif action < 0.7:
                    result = ext.on_ingest_batch(graph, [new_node() for _ in range(rnd.randrange(4))])
                elif action < 0.8:
                    ids = sorted(ext._candidate_ids)
                    ext.on_forget(rnd.sample(ids, min(len(ids), rnd.randrange(3))))
                    result = None
                elif action < 0.9 and graph.all_nodes():
                    # an edge of another subtype, or of the extension's own, made by the host
                    a, b = rnd.sample([n.id for n in graph.all_nodes()], 2) if len(graph.all_nodes()) > 1 else (None, None)
                    if a is not None and graph.get_edge_between(a, b) is None:
                        graph.add_edge(former.MemoryEdge(
                            source_node=a, target_node=b,
                            relationship=RelationshipMetadata(
                                type=RelationshipType.SEMANTIC,
                                subtype=rnd.choice(["auto_discovered", "manual", None, "auto_discovered/x"])),
                            weight=WeightMetadata(current=rnd.random(), initial=0.5)))
                    result = None
                else:
                    nodes = graph.all_nodes()
                    if nodes:
                        graph.remove_node(rnd.choice(nodes).id)
                    result = None
                trace.append(None if result is None else
                             ([edge_key(e) for e in result.created], list(result.evicted_edge_ids)))
            except Exception as exc:  # both sides must fail alike
                trace.append((type(exc).__name__, str(exc)))
        return {
            "trace": trace,
            "graph": sorted(map(edge_key, graph.edges())),
            "index": (sorted(ext._candidate_ids), sorted(ext._node_lookup)),
            "last": ext._last_id,
            "logs": capture.summary(),
        }
    finally:
        former.MemoryEdge = saved_edge


@pytest.mark.parametrize("seed", range(60))
def test_scenario_plays_the_same(seed):
    assert play("native", seed) == play("twin", seed)
