"""Cosine similarity search over a set of candidate nodes."""

from __future__ import annotations

import math
from typing import Any, Iterable, Mapping


def cosine(a: Iterable[float], b: Iterable[float]) -> float:
    a, b = list(a), list(b)
    if len(a) != len(b):
        raise ValueError(f"embedding sizes differ: {len(a)} and {len(b)}")
    norm_a = math.sqrt(sum(x * x for x in a))
    norm_b = math.sqrt(sum(y * y for y in b))
    if norm_a == 0.0 or norm_b == 0.0:
        return 0.0
    return sum(x * y for x, y in zip(a, b)) / (norm_a * norm_b)


class SimilarityService:
    """The service side of ingest: finds the nodes closest to a new one."""

    def find_similar(
        self,
        node: Any,
        memories: Iterable[Any],
        *,
        top_k: int,
        threshold: float,
        exclude_self: bool = True,
        candidate_ids: Iterable[Any] | None = None,
        node_lookup: Mapping[Any, Any] | None = None,
    ) -> list[tuple[Any, float]]:
        """Return up to ``top_k`` pairs ``(candidate, similarity)``, best first.

        With ``candidate_ids`` the candidates are those ids resolved through
        ``node_lookup`` (ids without a node there are passed over); without
        it, ``memories`` are the candidates. Candidates without an embedding
        and those below ``threshold`` are left out.
        """
        if node.content_embedding is None:
            return []
        if candidate_ids is None:
            candidates = list(memories)
        else:
            lookup = node_lookup or {}
            candidates = [lookup[i] for i in list(candidate_ids) if i in lookup]
        scored = []
        for candidate in candidates:
            if exclude_self and (candidate is node or candidate.id == node.id):
                continue
            if candidate.content_embedding is None:
                continue
            score = cosine(node.content_embedding, candidate.content_embedding)
            if score >= threshold:
                scored.append((candidate, score))
        # Ties are broken by the id's text so that results do not depend on
        # the iteration order of the candidate set.
        scored.sort(key=lambda pair: (-pair[1], str(pair[0].id)))
        return scored[: max(int(top_k), 0)]
