"""The native module against the twin: outcomes reduced to what both must
agree on, and sweeps run on both and compared run by run.

Import it as ``support.differential``:

- ``summarise(outcome, show_result=show)`` -> a dict of plain text: the
  trace, what escaped (``"<injected>"`` when it is the injected exception
  itself, else ``"Type: message"``) and its context, the log records, the
  result and the extension's state. Host edge ids (``edge-N`` from a
  process-wide counter) are renamed in order of first appearance, so two
  runs that made the same edges read the same.
- ``sweep_summaries(impl, make_scenario, fault, refs=..., show_result=...)``
  sweeps the scenario that ``make_scenario(impl)`` returns as ``(setup,
  act, check)`` and gives the summary of every run (clean first);
  ``check`` still sees every outcome for the test's own assertions.
- ``assert_same_as_twin(impl, summaries_of)`` computes
  ``summaries_of(twin)`` and, when ``impl`` is the native one, compares it
  with ``summaries_of(impl)``, naming the first run that differs.
"""

from __future__ import annotations

import re
from typing import Any, Callable

from .env import load_impl, next_edge_number, restart_edge_numbering
from .recording import show, unwrap
from .sweep import Outcome, RefCheck, _checked, run_scenario, sweep

_EDGE_ID = re.compile(r"\bedge-\d+\b")


class EdgeIds:
    """Renames host edge ids in the order in which they are first seen."""

    def __init__(self) -> None:
        self.names: dict[str, str] = {}

    def __call__(self, text: str) -> str:
        return _EDGE_ID.sub(self._name, text)

    def _name(self, match: re.Match) -> str:
        return self.names.setdefault(match.group(), f"edge#{len(self.names) + 1}")


def describe_exception(exc: BaseException | None, injected: BaseException | None) -> str | None:
    if exc is None:
        return None
    if exc is injected:
        return "<injected>"
    return f"{type(exc).__name__}: {exc}"


def show_ingest_result(result: Any) -> str:
    """A ``TreskIngestResult`` (or a proxy of one) as text."""
    result = unwrap(result)
    if result is None:
        return "None"
    created = [show(unwrap(e)) for e in unwrap(result.created)]
    evicted = [show(unwrap(e)) for e in unwrap(result.evicted_edge_ids)]
    return f"{type(result).__name__}(created={created}, evicted_edge_ids={evicted})"


def show_state(state: dict[str, Any] | None) -> str:
    if state is None:
        return "None"
    parts = []
    for name in sorted(state):
        value = state[name]
        if isinstance(value, set):
            text = "{" + ", ".join(sorted(show(v) for v in value)) + "}"
        elif isinstance(value, dict):
            text = "{" + ", ".join(sorted(f"{show(k)}: {show(v)}" for k, v in value.items())) + "}"
        else:
            text = show(value)
        parts.append(f"{name}={text}")
    return "; ".join(parts)


def summarise(out: Outcome, show_result: Callable[[Any], str] = show) -> dict[str, Any]:
    ids = EdgeIds()
    exc = out.exc
    return {
        "at": out.at,
        "lines": [ids(line) for line in out.lines],
        "exc": describe_exception(exc, out.injected),
        "context": None if exc is None else describe_exception(exc.__context__, out.injected),
        "logs": [
            (entry.levelname, ids(entry.message), describe_exception(entry.exc, out.injected))
            for entry in out.logs
        ],
        "result": ids(show_result(out.result)),
        "state": ids(show_state(out.state)),
    }


def sweep_summaries(impl: Any, make_scenario: Callable[[Any], tuple], fault: Any, *,
                    refs: Any = (), show_result: Callable[[Any], str] = show) -> list[dict]:
    """``sweep`` on ``impl`` of the scenario that ``make_scenario(impl)``
    gives as ``(setup, act, check)``; returns the summary of every run.

    The reference counts of ``refs`` are compared once, after the last run:
    a full collection before each count costs more than a run. When they
    differ, ``sweep`` runs again, counting after each run, to name the
    interaction that leaks or over-releases.
    """
    setup, act, check = make_scenario(impl)
    counts = RefCheck(refs)
    first_edge = next_edge_number()
    summaries: list[dict] = []
    clean_lines: list[str] = []
    at = None
    while at is None or at <= len(clean_lines):
        restart_edge_numbering(first_edge)
        out = run_scenario(setup, act, fault=None if at is None else fault, at=at)
        if at is None:
            clean_lines = list(out.lines)
        summaries.append(summarise(out, show_result))
        _checked(check, out, clean_lines)
        del out
        if isinstance(fault, BaseException):
            fault.__traceback__ = fault.__context__ = fault.__cause__ = None
        at = 1 if at is None else at + 1
    try:
        counts.check("the sweep")
    except AssertionError:
        sweep(setup, act, lambda out: None, fault=fault, refs=refs)
        raise
    return summaries


def assert_same_as_twin(impl: Any, summaries_of: Callable[[Any], list[dict]]) -> None:
    """Run ``summaries_of`` on ``impl`` and, for the native module, on the
    twin too; the two lists must be equal run by run."""
    mine = summaries_of(impl)
    if impl.name == "twin":
        return
    theirs = summaries_of(load_impl("twin"))
    for m, t in zip(mine, theirs):
        if m == t:
            continue
        notes = [f"{k}: {m[k]!r} != twin {t[k]!r}" for k in m if k != "lines" and m[k] != t[k]]
        if m["lines"] != t["lines"]:
            first = next(
                (i for i, (a, b) in enumerate(zip(m["lines"], t["lines"])) if a != b),
                min(len(m["lines"]), len(t["lines"])),
            )
            notes.append(f"trace from line {first + 1}: {m['lines'][first:first + 3]!r} "
                         f"!= twin {t['lines'][first:first + 3]!r}")
        where = "the clean run" if m["at"] is None else f"the run faulted at {m['at']}"
        raise AssertionError(f"{impl.name} differs from the twin in {where}: " + "; ".join(notes))
    assert len(mine) == len(theirs), f"{len(mine)} runs, twin {len(theirs)}"
