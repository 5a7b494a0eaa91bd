"""A short tour of velmo_tresk against the stand-in host.

Builds an extension over a small graph, ingests a stream of memories with
embeddings (chain edges, semantic edges, evictions under a cap of 2), forgets
a node, ingests a batch and asks for the retrieval tuning.
"""

import logging

import velmo_tresk
from velmo.core.graph import MemoryGraph, MemoryNode
from velmo.core.similarity import SimilarityService



class OneLineFormatter(logging.Formatter):
    """Shows the attached exception as one line instead of a traceback."""

    def format(self, record):
        text = f"    log {record.levelname} {record.name}: {record.getMessage()}"
        if record.exc_info:
            exc = record.exc_info[1]
            text += f" ({type(exc).__name__}: {exc})"
        return text


handler = logging.StreamHandler()
handler.setFormatter(OneLineFormatter())
logging.getLogger("velmo_tresk").addHandler(handler)
logging.getLogger("velmo_tresk").setLevel(logging.DEBUG)


def show_edges(title, result):
    print(f"  {title}")
    for edge in result.created:
        rel = edge.relationship
        weight = f" weight={edge.weight.current:.3f}" if rel.subtype != "auto_chain" else ""
        print(f"    + {edge.id}: {edge.source_node} -> {edge.target_node}"
              f" [{rel.type.name}/{rel.subtype}]{weight}")
    for edge_id in result.evicted_edge_ids:
        print(f"    - evicted {edge_id}")
    if not result.created and not result.evicted_edge_ids:
        print("    (no edges)")


def show_index(ext):
    ids = sorted(ext._candidate_ids)
    print(f"  candidate index: {ids}  previous node: {ext._last_id!r}")


def main():
    print(f"velmo_tresk exports {velmo_tresk.__all__}")

    graph = MemoryGraph()
    service = SimilarityService()
    # Two memories the graph already holds; one has no embedding and so is
    # never offered to the similarity search.
    for node in (MemoryNode("coffee", "morning coffee", [1.0, 0.1, 0.0]),
                 MemoryNode("note", "an unembedded note", None)):
        graph.add_node(node)

    config = velmo_tresk.TreskConfig(similarity_threshold=0.6, max_semantic_edges_per_node=2)
    ext = velmo_tresk.build_extension(service, graph, config)
    print(f"\nbuilt {type(ext).__name__} with {ext.config}")
    show_index(ext)

    print("\ningesting a stream of memories:")
    stream = [
        MemoryNode("espresso", "espresso after lunch", [0.9, 0.2, 0.0]),
        MemoryNode("tea", "green tea", [0.8, 0.3, 0.1]),
        MemoryNode("latte", "latte with a friend", [0.95, 0.15, 0.05]),
        MemoryNode("walk", "walk in the park", [0.0, 0.2, 1.0]),
        MemoryNode("mocha", "mocha on a rainy day", [0.97, 0.12, 0.02]),
    ]
    for node in stream:
        graph.add_node(node)
        show_edges(f"on_ingest({node.id!r}):", ext.on_ingest(graph, node))
    show_index(ext)

    print("\nforgetting 'mocha' (the previous node) and 'tea':")
    ext.on_forget(["mocha", "tea"])
    show_index(ext)

    print("\ningesting a batch:")
    batch = [MemoryNode("cappuccino", "cappuccino", [0.92, 0.18, 0.0]),
             MemoryNode("hike", "mountain hike", [0.05, 0.25, 0.96]),
             MemoryNode("diary", "a diary entry without embedding", None)]
    for node in batch:
        graph.add_node(node)
    show_edges("on_ingest_batch([...]):", ext.on_ingest_batch(graph, batch))
    show_index(ext)

    print("\na node the graph does not hold: its edges are rejected and logged:")
    stray = MemoryNode("stray", "never added to the graph", [0.91, 0.2, 0.0])
    show_edges("on_ingest('stray'):", ext.on_ingest(graph, stray))

    print("\nretrieval tuning for 100 results (above the host's ceiling):")
    print(f"  {ext.retrieval_context(100)}")


if __name__ == "__main__":
    main()
