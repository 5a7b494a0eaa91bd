"""Edge records of the memory graph."""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field
from enum import Enum
from typing import Any

_edge_numbers = itertools.count(1)


def _new_edge_id() -> str:
    # Readable and unique within the process; ids only need to be distinct
    # strings, and sequential ones make test failures easier to read.
    return f"edge-{next(_edge_numbers)}"


class RelationshipType(Enum):
    TEMPORAL = "temporal"
    SEMANTIC = "semantic"
    CAUSAL = "causal"


@dataclass(kw_only=True)
class RelationshipMetadata:
    type: RelationshipType
    subtype: str | None = None
    description: str = ""
    bidirectional: bool = False


@dataclass(kw_only=True)
class WeightMetadata:
    current: float = 0.5
    initial: float = 0.5


@dataclass(kw_only=True)
class MemoryEdge:
    source_node: Any
    target_node: Any
    relationship: RelationshipMetadata
    weight: WeightMetadata = field(default_factory=WeightMetadata)
    id: str = field(default_factory=_new_edge_id)

    def __repr__(self) -> str:
        # One short line: edges show up in logs and test traces by the dozen.
        rel, weight = self.relationship, self.weight
        kind = getattr(rel.type, "name", rel.type)
        return (
            f"MemoryEdge({self.id}: {self.source_node!r} -> {self.target_node!r}, "
            f"{kind}/{rel.subtype}, {weight.current!r})"
        )


def share_edge_fields_set(edge: MemoryEdge) -> MemoryEdge:
    """Hand back the edge that the graph should store.

    The real service fills shared bookkeeping fields here; the stand-in has
    none, so the edge goes through as it is.
    """
    return edge
