"""Tuning record of the gossip retriever and its ceilings."""

from __future__ import annotations

from dataclasses import dataclass

MAX_RESULTS_CEILING = 50
SEED_COUNT_CEILING = 10


@dataclass(frozen=True, kw_only=True)
class RetrievalContext:
    seed_count: int
    max_iterations: int
    max_results: int
    degree_normalization: bool
    use_volume_termination: bool
    strengthen_on_retrieval: bool
    coverage_harvest: bool
    coverage_gossip_weight: float
