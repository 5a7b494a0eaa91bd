"""An in-memory directed memory graph."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass(eq=False)
class MemoryNode:
    id: Any
    content: str = ""
    content_embedding: list[float] | None = None


class MemoryGraph:
    """Nodes by id and directed edges, at most one edge per ordered pair."""

    def __init__(self) -> None:
        self._nodes: dict[Any, Any] = {}
        self._edges: dict[str, Any] = {}
        self._by_pair: dict[tuple[Any, Any], str] = {}
        # Per node, the ids of the edges touching it, in insertion order.
        self._incident: dict[Any, dict[str, None]] = {}

    def add_node(self, node: Any) -> None:
        node_id = node.id
        if node_id in self._nodes:
            raise ValueError(f"duplicate node id {node_id!r}")
        self._nodes[node_id] = node
        self._incident[node_id] = {}

    def remove_node(self, node_id: Any) -> None:
        """Drop a node and every edge touching it."""
        for edge_id in list(self._incident[node_id]):
            self.remove_edge(edge_id)
        del self._incident[node_id]
        del self._nodes[node_id]

    def has_node(self, node_id: Any) -> bool:
        return node_id in self._nodes

    def all_nodes(self) -> list[Any]:
        return list(self._nodes.values())

    def add_edge(self, edge: Any) -> None:
        source, target = edge.source_node, edge.target_node
        for endpoint in (source, target):
            if endpoint not in self._nodes:
                raise KeyError(endpoint)
        if source == target:
            raise ValueError(f"self-loop on {source!r}")
        if edge.id in self._edges:
            raise ValueError(f"duplicate edge id {edge.id!r}")
        if (source, target) in self._by_pair:
            raise ValueError(f"edge {source!r} -> {target!r} already exists")
        self._edges[edge.id] = edge
        self._by_pair[(source, target)] = edge.id
        self._incident[source][edge.id] = None
        self._incident[target][edge.id] = None

    def get_edge(self, edge_id: str) -> Any:
        return self._edges.get(edge_id)

    def get_edge_between(self, source_id: Any, target_id: Any) -> Any:
        edge_id = self._by_pair.get((source_id, target_id))
        return None if edge_id is None else self._edges[edge_id]

    def get_edges_for_node(self, node_id: Any) -> list[Any]:
        """Incoming and outgoing edges of the node, oldest first."""
        return [self._edges[e] for e in self._incident.get(node_id, ())]

    def remove_edge(self, edge_id: str) -> None:
        edge = self._edges.pop(edge_id)
        del self._by_pair[(edge.source_node, edge.target_node)]
        self._incident[edge.source_node].pop(edge_id, None)
        self._incident[edge.target_node].pop(edge_id, None)

    def edges(self) -> list[Any]:
        return list(self._edges.values())
