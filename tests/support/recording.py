"""Recording stand-ins: proxies that log every read, write and call in order.

See the package docstring (``support``) for how the pieces fit together.
"""

from __future__ import annotations

import operator
from contextlib import contextmanager
from typing import Any, Iterable, Iterator, Mapping

# The extension's own attributes that its operations read through the
# ordinary attribute protocol; a recording subclass records reads of these.
STATE_NAMES = frozenset(
    {
        "_service",
        "_config",
        "_last_id",
        "_candidate_ids",
        "_node_lookup",
        "_are_connected",
        "_enforce_cap",
        "on_ingest",
    }
)


class Sentinel:
    """A fresh mortal object with a readable name (ids, services, markers).

    Hashable and equal by identity only, so it behaves like an opaque host
    id; ``repr`` is the label, which keeps trace lines short.
    """

    __slots__ = ("label", "__weakref__")

    def __init__(self, label: str = "sentinel") -> None:
        self.label = label

    def __repr__(self) -> str:
        return self.label


def unwrap(obj: Any) -> Any:
    """The object behind a proxy, or ``obj`` itself."""
    if type(obj) is Proxy:
        return object.__getattribute__(obj, "_p_target")
    return obj


def label_of(obj: Any) -> str:
    if type(obj) is Proxy:
        return object.__getattribute__(obj, "_p_label")
    return show(obj)


def show(value: Any) -> str:
    """Short text for a value in a trace line; never raises."""
    if type(value) is Proxy:
        return object.__getattribute__(value, "_p_label")
    try:
        return repr(value)
    except Exception:
        return f"<{type(value).__name__}>"


def _render(event: tuple) -> str:
    kind, label = event[0], event[1]
    if kind == "get":
        return f"get {label}.{event[2]}"
    if kind == "set":
        return f"set {label}.{event[2]} = {show(event[3])}"
    if kind == "del":
        return f"del {label}.{event[2]}"
    args, kwargs = event[2], event[3]
    parts = [show(a) for a in args] + [f"{k}={show(v)}" for k, v in kwargs]
    return f"call {label}({', '.join(parts)})"


class Recorder:
    """One shared, ordered trace of interactions, with optional fault.

    ``fault`` is an exception class (instantiated afresh when it fires) or an
    exception instance (raised as it is); it is raised at the ``at``-th
    recorded interaction (1-based) *instead of* performing it. The
    interaction is still recorded, and ``fired``/``injected`` tell which one
    and what was raised.

    Only interactions made while ``on()`` is active and outside host code
    are recorded: while a proxy runs the wrapped object's own code (a
    method, a property, ``__eq__``...), that code's reads of other proxies
    are the host's business and are neither recorded nor faulted.
    """

    def __init__(self, fault: type[BaseException] | BaseException | None = None,
                 at: int | None = None) -> None:
        if (fault is None) != (at is None):
            raise ValueError("give both fault and at, or neither")
        self.fault = fault
        self.at = at
        self.events: list[tuple] = []
        self.lines: list[str] = []
        self.fired: tuple | None = None
        self.injected: BaseException | None = None
        self._recording = False
        self._depth = 0

    # -- switching -------------------------------------------------------
    @contextmanager
    def on(self) -> Iterator["Recorder"]:
        """Record (and count towards the fault) inside this block only."""
        before = self._recording
        self._recording = True
        try:
            yield self
        finally:
            self._recording = before

    @property
    def live(self) -> bool:
        return self._recording and self._depth == 0

    @property
    def count(self) -> int:
        return len(self.events)

    @contextmanager
    def _inside(self) -> Iterator[None]:
        self._depth += 1
        try:
            yield
        finally:
            self._depth -= 1

    def _hit(self, event: tuple) -> None:
        with self._inside():  # reprs while rendering must not record
            line = _render(event)
        self.events.append(event)
        self.lines.append(line)
        if self.at is not None and len(self.events) == self.at:
            self.fired = event
            fault = self.fault
            exc = fault() if isinstance(fault, type) else fault
            self.injected = exc
            raise exc

    # -- making stand-ins -----------------------------------------------
    def wrap(self, target: Any, label: str, *,
             deep: Mapping[str, Any] | Iterable[str] | None = None) -> "Proxy":
        """A recording proxy for ``target``, shown as ``label`` in traces.

        Attribute values come back as they are, except callables (wrapped,
        so calls are recorded as ``label.name``) and the names in ``deep``
        (wrapped as ``label.name``; ``deep`` maps a name to the ``deep`` of
        that child, or is an iterable of names).
        """
        return Proxy(target, label, self, deep=deep)

    def extension_class(self, cls: type, *, wrap: Iterable[str] = (),
                        names: Iterable[str] = STATE_NAMES,
                        label: str = "ext") -> type:
        """A subclass of ``cls`` whose instances record their own state use.

        Reads of ``names`` (the extension's state and own operations) and
        every attribute assignment are recorded under ``label``. Values read
        come back as stored, except: callables (own operations) come back as
        transparent proxies, whose calls are recorded but whose bodies stay
        recorded too; names in ``wrap`` (for example ``_candidate_ids``)
        come back wrapped as ``label.name`` so that their method calls and
        operators show in the trace.

        Call the operation under test through the base class
        (``TreskExtension.on_forget(ext, ids)``) so that the test's own
        lookup of the method stays out of the trace.
        """
        rec = self
        wrapped = frozenset(wrap)
        recorded = frozenset(names) | wrapped

        class Recording(cls):  # type: ignore[misc, valid-type]
            def __getattribute__(self, name: str) -> Any:
                if name not in recorded or not rec.live:
                    return super().__getattribute__(name)
                rec._hit(("get", label, name))
                value = super().__getattribute__(name)
                if type(value) is Proxy:
                    return value
                if name in wrapped:
                    return Proxy(value, f"{label}.{name}", rec)
                if callable(value) and not isinstance(value, type):
                    return Proxy(value, f"{label}.{name}", rec, transparent=True)
                return value

            def __setattr__(self, name: str, value: Any) -> None:
                if rec.live:
                    rec._hit(("set", label, name, value))
                super().__setattr__(name, value)

            def __delattr__(self, name: str) -> None:
                if rec.live:
                    rec._hit(("del", label, name))
                super().__delattr__(name)

        Recording.__name__ = Recording.__qualname__ = f"Recording{cls.__name__}"
        return Recording


def state_of(ext: Any) -> dict[str, Any]:
    """The instance dictionary of an extension, read without recording."""
    return dict(object.__getattribute__(ext, "__dict__"))


def new_instance(cls: type) -> Any:
    """An instance of ``cls`` whose ``__init__`` has not run yet.

    Lets a test hold the object before its constructor runs, so a failed
    constructor's partial state can be inspected.
    """
    return cls.__new__(cls)


def _parts(proxy: "Proxy") -> tuple[Any, str, Recorder]:
    g = object.__getattribute__
    return g(proxy, "_p_target"), g(proxy, "_p_label"), g(proxy, "_p_rec")


def _normalise_deep(deep: Any) -> dict[str, Any]:
    if not deep:
        return {}
    if isinstance(deep, Mapping):
        return dict(deep)
    return {name: None for name in deep}


class Proxy:
    """Stands in for one object; every use of it is an event in the trace."""

    __slots__ = ("_p_target", "_p_label", "_p_rec", "_p_deep", "_p_transparent",
                 "__weakref__")

    def __init__(self, target: Any, label: str, rec: Recorder, *,
                 deep: Any = None, transparent: bool = False) -> None:
        s = object.__setattr__
        s(self, "_p_target", target)
        s(self, "_p_label", label)
        s(self, "_p_rec", rec)
        s(self, "_p_deep", _normalise_deep(deep))
        s(self, "_p_transparent", transparent)

    def __getattribute__(self, name: str) -> Any:
        target, label, rec = _parts(self)
        if rec.live:
            rec._hit(("get", label, name))
        with rec._inside():
            value = getattr(target, name)
        deep = object.__getattribute__(self, "_p_deep")
        if type(value) is Proxy or name.startswith("__"):
            return value
        if name in deep:
            return Proxy(value, f"{label}.{name}", rec, deep=deep[name])
        if callable(value) and not isinstance(value, type):
            return Proxy(value, f"{label}.{name}", rec)
        return value

    def __setattr__(self, name: str, value: Any) -> None:
        target, label, rec = _parts(self)
        if rec.live:
            rec._hit(("set", label, name, value))
        with rec._inside():
            setattr(target, name, value)

    def __delattr__(self, name: str) -> None:
        target, label, rec = _parts(self)
        if rec.live:
            rec._hit(("del", label, name))
        with rec._inside():
            delattr(target, name)

    def __repr__(self) -> str:
        return object.__getattribute__(self, "_p_label")

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        target, label, rec = _parts(self)
        if rec.live:
            rec._hit(("call", label, args, tuple(kwargs.items())))
        if object.__getattribute__(self, "_p_transparent"):
            return target(*args, **kwargs)
        with rec._inside():
            return target(*args, **kwargs)

    def __iter__(self) -> "Proxy":
        target, label, rec = _parts(self)
        if rec.live:
            rec._hit(("call", f"{label}.__iter__", (), ()))
        with rec._inside():
            iterator = iter(target)
        return Proxy(iterator, f"iter({label})", rec)


def _operator(dunder: str, fn: Any, *, compare: bool = False) -> Any:
    def method(self: Proxy, *args: Any) -> Any:
        target, label, rec = _parts(self)
        if rec.live:
            rec._hit(("call", f"{label}.{dunder}", args, ()))
        with rec._inside():
            if compare:
                return fn(target, *(unwrap(a) for a in args))
            return fn(target, *args)

    method.__name__ = method.__qualname__ = dunder
    return method


def _setitem(target: Any, key: Any, value: Any) -> None:
    target[key] = value


def _delitem(target: Any, key: Any) -> None:
    del target[key]


for _dunder, _fn, _compare in [
    ("__bool__", bool, False),
    ("__len__", len, False),
    ("__next__", next, False),
    ("__contains__", operator.contains, False),
    ("__getitem__", operator.getitem, False),
    ("__setitem__", _setitem, False),
    ("__delitem__", _delitem, False),
    ("__float__", float, False),
    ("__int__", int, False),
    ("__index__", operator.index, False),
    ("__hash__", hash, False),
    ("__eq__", operator.eq, True),
    ("__ne__", operator.ne, True),
    ("__lt__", operator.lt, True),
    ("__le__", operator.le, True),
    ("__gt__", operator.gt, True),
    ("__ge__", operator.ge, True),
]:
    setattr(Proxy, _dunder, _operator(_dunder, _fn, compare=_compare))
del _dunder, _fn, _compare
