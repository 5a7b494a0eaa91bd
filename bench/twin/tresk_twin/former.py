from __future__ import annotations

import logging
from dataclasses import dataclass, field
from typing import Any, Optional

from velmo.core.edge import (
    MemoryEdge,
    RelationshipMetadata,
    RelationshipType,
    WeightMetadata,
    share_edge_fields_set,
)

# The twin logs under the native module's logger name so that log records
# of the two can be compared one to one.
logger = logging.getLogger("velmo_tresk.former")

DEFAULT_SIMILARITY_THRESHOLD = 0.7
DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE = 8
DEFAULT_SEED_COUNT = 5
DEFAULT_MAX_ITERATIONS = 3
SEMANTIC_SUBTYPE = "auto_discovered"
CHAIN_SUBTYPE = "auto_chain"


@dataclass
class TreskConfig:
    similarity_threshold: float = DEFAULT_SIMILARITY_THRESHOLD
    max_semantic_edges_per_node: int = DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE
    temporal_chain: bool = True
    seed_count: int = DEFAULT_SEED_COUNT
    max_iterations: int = DEFAULT_MAX_ITERATIONS
    coverage_gossip_weight: float = 0.25


@dataclass
class TreskIngestResult:
    created: list[MemoryEdge] = field(default_factory=list)
    evicted_edge_ids: list[str] = field(default_factory=list)


class TreskExtension:
    def __init__(self, service: Any, graph: Any, config: Optional[TreskConfig] = None) -> None:
        self._service = service
        self._config = config if config else TreskConfig()
        self._last_id = None
        self._candidate_ids = set()
        self._node_lookup = {}
        for node in graph.all_nodes():
            if node.content_embedding is None:
                continue
            self._candidate_ids.add(node.id)
            self._node_lookup[node.id] = node

    @property
    def config(self) -> TreskConfig:
        return self._config

    def on_ingest(self, graph: Any, node: Any) -> TreskIngestResult:
        result = TreskIngestResult()

        if (
            self._config.temporal_chain
            and self._last_id is not None
            and self._last_id != node.id
            and graph.has_node(self._last_id)
        ):
            chain_edge = share_edge_fields_set(
                MemoryEdge(
                    source_node=self._last_id,
                    target_node=node.id,
                    relationship=RelationshipMetadata(
                        type=RelationshipType.TEMPORAL,
                        subtype=CHAIN_SUBTYPE,
                        description="adjacent ingest order",
                    ),
                )
            )
            try:
                graph.add_edge(chain_edge)
                result.created.append(chain_edge)
            except (ValueError, KeyError):
                logger.debug("tresk: chain edge rejected", exc_info=True)

        if node.content_embedding is not None and self._candidate_ids:
            try:
                similar = self._service.find_similar(
                    node,
                    [],
                    top_k=self._config.max_semantic_edges_per_node,
                    threshold=self._config.similarity_threshold,
                    exclude_self=True,
                    candidate_ids=self._candidate_ids,
                    node_lookup=self._node_lookup,
                )
            except Exception:
                logger.warning("tresk: similarity search failed", exc_info=True)
                similar = []

            for candidate, similarity in similar:
                if candidate.id == node.id:
                    continue
                if self._are_connected(graph, node.id, candidate.id):
                    continue
                sim = float(similarity)
                if not self._enforce_cap(graph, node.id, candidate.id, sim, result):
                    continue
                edge = share_edge_fields_set(
                    MemoryEdge(
                        source_node=node.id,
                        target_node=candidate.id,
                        relationship=RelationshipMetadata(
                            type=RelationshipType.SEMANTIC,
                            subtype=SEMANTIC_SUBTYPE,
                            bidirectional=True,
                        ),
                        weight=WeightMetadata(current=sim, initial=sim),
                    )
                )
                try:
                    graph.add_edge(edge)
                    result.created.append(edge)
                except (ValueError, KeyError):
                    logger.debug("tresk: semantic edge rejected", exc_info=True)

        if node.content_embedding is not None:
            self._candidate_ids.add(node.id)
            self._node_lookup[node.id] = node

        self._last_id = node.id
        return result

    def on_ingest_batch(self, graph: Any, nodes: list[Any]) -> TreskIngestResult:
        batch = TreskIngestResult()

        # A batch that is its own iterator (a generator, say) is used up by
        # the registration pass, so the nodes it yields are kept for the
        # ingest pass; anything else is asked for a fresh iterator.
        iterator = iter(nodes)
        taken = [] if iterator is nodes else None
        while True:
            try:
                node = next(iterator)
            except StopIteration:
                break
            if taken is not None:
                taken.append(node)
            if node.content_embedding is None:
                continue
            self._candidate_ids.add(node.id)
            self._node_lookup[node.id] = node

        for node in nodes if taken is None else taken:
            try:
                result = self.on_ingest(graph, node)
            except Exception:
                logger.warning("tresk: batched formation failed for %s", node.id, exc_info=True)
                continue
            batch.created.extend(result.created)
            batch.evicted_edge_ids.extend(result.evicted_edge_ids)

        return batch

    def on_forget(self, node_ids: list[str]) -> None:
        for node_id in node_ids:
            self._candidate_ids.discard(node_id)
            self._node_lookup.pop(node_id, None)
            if self._last_id == node_id:
                self._last_id = None

    def retrieval_context(self, max_results: int) -> Any:
        from velmo.agents.gossip_retriever import (
            MAX_RESULTS_CEILING,
            SEED_COUNT_CEILING,
            RetrievalContext,
        )

        seed_count = min(self._config.seed_count, SEED_COUNT_CEILING)
        max_iterations = self._config.max_iterations
        max_results = min(max(int(max_results), 1), MAX_RESULTS_CEILING)
        return RetrievalContext(
            seed_count=seed_count,
            max_iterations=max_iterations,
            max_results=max_results,
            degree_normalization=False,
            use_volume_termination=False,
            strengthen_on_retrieval=False,
            coverage_harvest=True,
            coverage_gossip_weight=self._config.coverage_gossip_weight,
        )

    @staticmethod
    def _are_connected(graph: Any, a_id: str, b_id: str) -> bool:
        if graph.get_edge_between(a_id, b_id) is not None:
            return True
        return graph.get_edge_between(b_id, a_id) is not None

    def _enforce_cap(
        self,
        graph: Any,
        a_id: str,
        b_id: str,
        similarity: float,
        result: TreskIngestResult,
    ) -> bool:
        cap = self._config.max_semantic_edges_per_node
        if cap is None or cap <= 0:
            return True

        for node_id in (a_id, b_id):
            semantic = [
                e
                for e in graph.get_edges_for_node(node_id)
                if e.relationship.type == RelationshipType.SEMANTIC
            ]
            while len(semantic) >= cap:
                prunable = [
                    e
                    for e in semantic
                    if (e.relationship.subtype or "").startswith(SEMANTIC_SUBTYPE)
                ]
                if not prunable:
                    return False
                weakest = min(prunable, key=lambda e: e.weight.current)
                if weakest.weight.current >= similarity:
                    return False
                graph.remove_edge(weakest.id)
                result.evicted_edge_ids.append(weakest.id)
                semantic = [e for e in semantic if e.id != weakest.id]

        return True
