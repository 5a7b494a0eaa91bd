"""Running scenarios: one run, a fault sweep, and reference-count checks."""

from __future__ import annotations

import gc
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Mapping

from .env import capture, next_edge_number, restart_edge_numbering
from .recording import Recorder, state_of


class RefCheck:
    """Reference counts of fixed objects, taken now, compared by ``check``.

    ``objects`` is a mapping from a name to an object, or an iterable of
    objects (named by ``repr``). Use fresh mortal objects: a ``Sentinel``,
    a ``MemoryNode``, a ``TreskConfig``, a list. ``None``, ``True``, small
    ints and interned strings are immortal and prove nothing.
    """

    def __init__(self, objects: Mapping[str, Any] | Iterable[Any]) -> None:
        if isinstance(objects, Mapping):
            self._names = list(objects)
            self._objects = list(objects.values())
        else:
            self._objects = list(objects)
            self._names = [repr(o) for o in self._objects]
        self._before = self._counts()

    def _counts(self) -> list[int]:
        gc.collect()
        return [sys.getrefcount(o) for o in self._objects]

    def check(self, context: str = "") -> None:
        after = self._counts()
        changed = [
            f"{name}: {b} -> {a}"
            for name, b, a in zip(self._names, self._before, after)
            if a != b
        ]
        if changed:
            where = f" after {context}" if context else ""
            raise AssertionError(f"reference counts changed{where}: " + "; ".join(changed))


def check_refcounts(objects: Mapping[str, Any] | Iterable[Any],
                    fn: Callable[..., Any], *args: Any, **kwargs: Any) -> None:
    """Run ``fn(*args, **kwargs)``, drop what it returns, compare counts.

    Do the scenario and its assertions inside ``fn``: when it returns, its
    frame and locals are gone, so only a real leak or over-release shows.
    """
    refs = RefCheck(objects)
    fn(*args, **kwargs)
    refs.check(getattr(fn, "__name__", "scenario"))


@dataclass
class Outcome:
    """What one run of a scenario did."""

    at: int | None                 # faulted interaction (1-based); None: clean run
    fault: Any                     # exception class or instance asked for
    injected: BaseException | None  # what was raised at ``at`` (None: never fired)
    fired: tuple | None            # the event at which it was raised
    result: Any                    # what ``act`` returned (None if it raised)
    exc: BaseException | None      # what escaped ``act``
    events: list[tuple]
    lines: list[str]
    logs: list[Any]                # LogEntry records of the run, in order
    env: Any                       # what ``setup`` returned
    state: dict[str, Any] | None   # ``env.ext``'s instance dict after the run
    clean_lines: list[str] = field(default_factory=list)  # the clean run's trace

    @property
    def clean(self) -> bool:
        return self.at is None

    @property
    def propagated(self) -> bool:
        """The injected exception itself escaped (unchanged, not a copy)."""
        return self.exc is not None and self.exc is self.injected

    @property
    def done(self) -> list[str]:
        """Trace lines of the interactions that were performed before the fault."""
        return self.lines if self.at is None else self.lines[: self.at - 1]

    def describe(self) -> str:
        if self.at is None:
            return "clean run"
        return f"{_name(self.fault)} at interaction {self.at}: {self.lines[self.at - 1]}"


def _name(fault: Any) -> str:
    return fault.__name__ if isinstance(fault, type) else repr(fault)


def run_scenario(setup: Callable[[Recorder], Any], act: Callable[[Any], Any], *,
                 fault: type[BaseException] | BaseException | None = None,
                 at: int | None = None) -> Outcome:
    """Build with ``setup(rec)`` (not recorded), then run ``act(env)`` recorded.

    Any exception from ``act`` is caught into the outcome, except an
    interrupt-like one (not an ``Exception``) that was not the injected one.
    """
    rec = Recorder(fault, at)
    env = setup(rec)
    capture.clear()
    result = exc = None
    with rec.on():
        try:
            result = act(env)
        except BaseException as e:  # noqa: BLE001 - the outcome is the point
            if not isinstance(e, Exception) and e is not rec.injected:
                raise
            exc = e
    logs = capture.take()
    ext = env.get("ext") if isinstance(env, dict) else getattr(env, "ext", None)
    return Outcome(
        at=at, fault=fault, injected=rec.injected, fired=rec.fired,
        result=result, exc=exc, events=rec.events, lines=rec.lines, logs=logs,
        env=env, state=None if ext is None else state_of(ext),
    )


def sweep(setup: Callable[[Recorder], Any], act: Callable[[Any], Any],
          check: Callable[[Outcome], None], *,
          fault: type[BaseException] | BaseException = RuntimeError,
          refs: Mapping[str, Any] | Iterable[Any] = ()) -> int:
    """Run the scenario clean, then once with ``fault`` at each interaction.

    ``check(outcome)`` sees every run, the clean one first
    (``outcome.clean``); each faulted outcome carries the clean run's trace
    in ``clean_lines``. After every run its outcome is dropped and the
    reference counts of ``refs`` must be what they were before the sweep.
    ``setup`` must build fresh mutable objects each run; ``refs`` are the
    long-lived objects it builds them around. Every run numbers the stand-in
    host's new edges from the same start, so traces of runs compare equal.
    Returns the number of interactions of the clean run.
    """
    counts = RefCheck(refs)
    first_edge = next_edge_number()
    outcome = run_scenario(setup, act)
    clean_lines = list(outcome.lines)
    _checked(check, outcome, clean_lines)
    total = len(clean_lines)
    del outcome
    counts.check("the clean run")
    for at in range(1, total + 1):
        restart_edge_numbering(first_edge)
        outcome = run_scenario(setup, act, fault=fault, at=at)
        where = outcome.describe()
        _checked(check, outcome, clean_lines)
        del outcome
        if isinstance(fault, BaseException):
            # A reused instance keeps its last traceback (and the frames
            # and objects behind it) until told otherwise.
            fault.__traceback__ = fault.__context__ = fault.__cause__ = None
        counts.check(where)
    return total


def _checked(check: Callable[[Outcome], None], outcome: Outcome,
             clean_lines: list[str]) -> None:
    outcome.clean_lines = clean_lines
    try:
        check(outcome)
    except AssertionError as e:
        e.add_note(f"in the sweep: {outcome.describe()}")
        e.add_note("trace:\n  " + "\n  ".join(outcome.lines))
        if outcome.exc is not None and outcome.exc is not outcome.injected:
            e.add_note(f"escaped: {outcome.exc!r}")
        raise
