"""The harness must catch what it claims to catch, or every test built on
it proves nothing."""

import pytest

from support import (
    Recorder, Sentinel, check_refcounts, run_scenario, run_snippet, sweep, unwrap,
)

_stash = []


class Box:
    def __init__(self, other=None):
        self.value = Sentinel("value")
        self.other = other
        self.calls = []

    def f(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return len(self.calls)

    def peek(self):
        # Host code reading another stand-in: not the extension's doing.
        return self.other.value


def test_records_reads_calls_and_keyword_order():
    rec = Recorder()
    box = Box()
    p = rec.wrap(box, "box")
    with rec.on():
        p.f(1, b=2, a=3)
        p.value = 5
        _ = p == box
    assert rec.events == [
        ("get", "box", "f"),
        ("call", "box.f", (1,), (("b", 2), ("a", 3))),
        ("set", "box", "value", 5),
        ("call", "box.__eq__", (box,), ()),
    ]
    assert rec.lines[1] == "call box.f(1, b=2, a=3)"
    assert unwrap(p) is box and box.value == 5


def test_nothing_is_recorded_outside_on_or_inside_host_code():
    rec = Recorder()
    inner = rec.wrap(Box(), "inner")
    outer = rec.wrap(Box(inner), "outer")
    outer.f()
    with rec.on():
        outer.peek()
    assert rec.lines == ["get outer.peek", "call outer.peek()"]


@pytest.mark.parametrize("fault", [KeyError, KeyboardInterrupt("stop")])
def test_fault_replaces_the_nth_interaction(fault):
    box = Box()

    def setup(rec):
        return rec.wrap(box, "box")

    out = run_scenario(setup, lambda p: p.f(), fault=fault, at=2)
    assert out.propagated and out.fired == ("call", "box.f", (), ())
    assert box.calls == []  # the faulted call was not made
    if not isinstance(fault, type):
        assert out.exc is fault


def test_sweep_visits_every_interaction_and_reports_a_leak():
    kept = Sentinel("kept")
    seen = []

    def setup(rec):
        return rec.wrap(Box(), "box")

    def act(p):
        p.f(kept)
        p.f()

    def check(out):
        seen.append(out.at)

    assert sweep(setup, act, check, refs=[kept]) == 4
    assert seen == [None, 1, 2, 3, 4]

    def leaky(p):
        _stash.append(kept)

    with pytest.raises(AssertionError, match="kept: "):
        sweep(setup, leaky, lambda out: None, refs=[kept])
    _stash.clear()


def test_check_refcounts_sees_a_held_reference():
    obj = Sentinel("obj")
    check_refcounts([obj], lambda: [obj] * 3)
    with pytest.raises(AssertionError, match="obj: "):
        check_refcounts([obj], _stash.append, obj)
    _stash.clear()


def test_snippet_runs_with_the_test_path_or_without_the_host(tmp_path):
    (tmp_path / "marker_mod.py").write_text("WHERE = 'prepended'\n")
    code = """
        import importlib.util, marker_mod
        print(marker_mod.WHERE, importlib.util.find_spec("velmo") is not None)
    """
    assert run_snippet(code, prepend=[tmp_path]).stdout.split() == ["prepended", "True"]
    assert run_snippet(code, prepend=[tmp_path], host=False).stdout.split() == ["prepended",
                                                                                  "False"]
    failed = run_snippet("raise SystemExit(3)", check=False)
    assert failed.returncode == 3
