"""Stand-ins for the edge work of ingest: edges with short names, a graph
whose answers are recorded, and the host names of the former module put
under the recorder for the length of one call.

- ``Rel``, ``Weight``, ``Edge``: the host's edge records with short reprs
  (``rel(SEMANTIC, auto_discovered)``, ``w(0.9)``, ``s1``), so trace lines
  stay readable; ``edge(id, source, target, weight, subtype, kind)``
  makes a ready edge (a semantic "auto_discovered" one by default).
- ``TracedGraph(rec, graph)``: forwards to a ``MemoryGraph``; the edges that
  ``get_edges_for_node`` yields come back as proxies labelled by edge id
  (``get s1.relationship``, ``get s1.weight.current``), in a list proxy
  labelled ``edges(<node id>)``.
- ``HostNames(former, rec)``: a context manager that binds recording
  stand-ins of ``TreskIngestResult``, the edge names and ``logger`` in the
  former module while it is active and puts the real ones back after.
  New edges get the ids ``new1``, ``new2``... in the order ``MemoryEdge``
  is called, so two runs give the same trace. The result comes back as a
  proxy labelled ``result`` (``get result.created.append``).
- ``outcome_summary(out, graph)``: what one run did, in plain values, so
  that the runs of the two implementations can be compared with ``==``.
- ``long_sweep(...)``: ``sweep`` for scenarios of hundreds of interactions,
  with the reference counts compared once at the end.
- ``drop_pytest_log_records()``: call before counting references after a
  run that logged (see there).
"""

from __future__ import annotations

import itertools
import logging
from typing import Any

from velmo.core.edge import MemoryEdge, RelationshipMetadata, RelationshipType, WeightMetadata
from velmo.core.graph import MemoryGraph

from .env import LOGGER_NAME
from .recording import Proxy, Recorder, show, unwrap
from .sweep import RefCheck, _checked, run_scenario
from .sweep import sweep as sweep_counting_each_run

SEMANTIC = RelationshipType.SEMANTIC
TEMPORAL = RelationshipType.TEMPORAL


class Rel(RelationshipMetadata):
    def __repr__(self) -> str:
        kind = getattr(self.type, "name", self.type)
        return f"rel({kind}, {self.subtype})"


class Weight(WeightMetadata):
    def __repr__(self) -> str:
        return f"w({self.current!r})"


class Edge(MemoryEdge):
    def __repr__(self) -> str:
        return str(self.id)


def edge(edge_id: Any, source: Any, target: Any, weight: Any = 0.5, *,
         subtype: Any = "auto_discovered", kind: Any = SEMANTIC) -> Edge:
    return Edge(source_node=source, target_node=target,
                relationship=Rel(type=kind, subtype=subtype),
                weight=Weight(current=weight, initial=weight), id=edge_id)


def graph_of(nodes: Any = (), edges: Any = ()) -> MemoryGraph:
    graph = MemoryGraph()
    for node in nodes:
        graph.add_node(node)
    for e in edges:
        graph.add_edge(e)
    return graph


class TracedGraph:
    """A ``MemoryGraph`` behind the graph operations the extension uses."""

    def __init__(self, rec: Recorder, graph: MemoryGraph) -> None:
        self.rec = rec
        self.inner = graph

    def has_node(self, node_id: Any) -> Any:
        return self.inner.has_node(node_id)

    def add_edge(self, e: Any) -> Any:
        return self.inner.add_edge(unwrap(e))

    def get_edge_between(self, a: Any, b: Any) -> Any:
        return self.inner.get_edge_between(a, b)

    def get_edges_for_node(self, node_id: Any) -> Any:
        wrap = self.rec.wrap
        edges = [wrap(e, show(e.id), deep=("relationship", "weight"))
                 for e in self.inner.get_edges_for_node(node_id)]
        return wrap(edges, f"edges({show(node_id)})")

    def remove_edge(self, edge_id: Any) -> Any:
        return self.inner.remove_edge(edge_id)

    def all_nodes(self) -> Any:
        return self.inner.all_nodes()


class HostNames:
    """Recording stand-ins of the former module's host names, bound only
    inside the ``with`` block (so that nothing of a run outlives it)."""

    def __init__(self, former: Any, rec: Recorder) -> None:
        self.former = former
        numbers = itertools.count(1)
        real_result = former.TreskIngestResult

        def new_result() -> Proxy:
            return rec.wrap(real_result(), "result", deep=("created", "evicted_edge_ids"))

        def new_edge(**kwargs: Any) -> Edge:
            return Edge(**kwargs, id=f"new{next(numbers)}")

        def share_edge_fields_set(e: Any) -> Any:
            return e

        self.stand_ins = {
            "TreskIngestResult": rec.wrap(new_result, "TreskIngestResult"),
            "RelationshipMetadata": rec.wrap(Rel, "RelationshipMetadata"),
            "RelationshipType": rec.wrap(RelationshipType, "RelationshipType"),
            "WeightMetadata": rec.wrap(Weight, "WeightMetadata"),
            "MemoryEdge": rec.wrap(new_edge, "MemoryEdge"),
            "share_edge_fields_set": rec.wrap(share_edge_fields_set, "share_edge_fields_set"),
            "logger": rec.wrap(former.logger, "logger"),
        }
        self._saved: dict[str, Any] = {}

    def __enter__(self) -> "HostNames":
        for name, stand_in in self.stand_ins.items():
            self._saved[name] = getattr(self.former, name)
            setattr(self.former, name, stand_in)
        return self

    def __exit__(self, *exc: Any) -> None:
        for name, value in self._saved.items():
            setattr(self.former, name, value)
        self._saved.clear()


def exc_summary(exc: BaseException | None) -> Any:
    if exc is None:
        return None
    return (type(exc), str(exc), exc_summary(exc.__context__))


def outcome_summary(out: Any, graph: MemoryGraph) -> dict[str, Any]:
    """The run's trace, its escape, its logs, its result and what it left in
    the extension and the graph, as comparable plain values."""
    result = unwrap(out.result)
    state = out.state or {}
    return {
        "lines": out.lines,
        "exc": exc_summary(out.exc),
        "logs": [(e.levelname, e.message, exc_summary(e.exc)) for e in out.logs],
        "result": None if result is None else (
            [repr(e) for e in result.created], list(result.evicted_edge_ids)),
        "last_id": show(state.get("_last_id")),
        "candidate_ids": sorted(show(i) for i in state.get("_candidate_ids", ())),
        "node_lookup": sorted((show(k), show(v)) for k, v in state.get("_node_lookup", {}).items()),
        "edges": sorted((repr(e), show(e.source_node), show(e.target_node)) for e in graph.edges()),
    }


def drop_pytest_log_records() -> None:
    """Empty the records that pytest's own log capture holds.

    pytest (9 and later) hangs its capture handler on every logger that
    does not propagate, the extension's parent logger included, and keeps
    each record, with the exception it carries and so the frames of the
    run, until the test phase ends: reference counts taken meanwhile would
    count those frames.
    """
    try:
        from _pytest.logging import LogCaptureHandler
    except ImportError:  # not under pytest
        return
    names = {LOGGER_NAME, LOGGER_NAME.rpartition(".")[0], ""}
    for name in names:
        for handler in logging.getLogger(name or None).handlers:
            if isinstance(handler, LogCaptureHandler):
                handler.records.clear()  # in place: pytest keeps the list too


def long_sweep(setup: Any, act: Any, check: Any, *, fault: Any, refs: Any) -> int:
    """``sweep`` (same arguments, same checks) with the reference counts
    of ``refs`` compared once, after the last run: the full collection
    before each count costs more than a run. A leak or over-release in any
    run still shows at the end; the per-run sweep then runs to name the
    interaction where it happens."""
    counts = RefCheck(refs)
    outcome = run_scenario(setup, act)
    clean_lines = list(outcome.lines)
    _checked(check, outcome, clean_lines)
    del outcome
    for at in range(1, len(clean_lines) + 1):
        outcome = run_scenario(setup, act, fault=fault, at=at)
        _checked(check, outcome, clean_lines)
        del outcome
        if isinstance(fault, BaseException):
            fault.__traceback__ = fault.__context__ = fault.__cause__ = None
    drop_pytest_log_records()
    try:
        counts.check("the sweep")
    except AssertionError:
        sweep_counting_each_run(setup, act, lambda outcome: drop_pytest_log_records(),
                                fault=fault, refs=refs)
        raise
    return len(clean_lines)
