"""Test harness for velmo_tresk and its interpreted twin.

Import it as ``support`` (``tests/conftest.py`` puts ``tests/`` on the path,
along with the stand-in host ``host/``, the twin ``bench/twin/`` and the
native build ``$VELMO_TRESK_BUILD``, default ``build/release``).

Fixtures (``tests/conftest.py``)
--------------------------------
``impl``
    Parametrized over ``"native"`` and ``"twin"``: an ``Impl`` with
    ``.name``, ``.package`` (``velmo_tresk`` or ``tresk_twin``), ``.former``
    and ``.package_name``. A native module that cannot be imported fails
    its tests, or skips them when ``TRESK_ALLOW_NO_NATIVE=1``.
``tresk_logs``
    The ``LogCapture`` of the "velmo_tresk.former" logger, emptied before
    and after the test; ``.entries`` holds ``LogEntry(logger, level,
    message, exc_info)`` with ``.levelname`` and ``.exc``; ``.summary()``
    gives ``(levelname, message, exception type)`` tuples.

Recording stand-ins (``recording.py``)
--------------------------------------
``rec = Recorder()`` (or ``Recorder(fault, at)``) holds one ordered trace
for every stand-in made from it. Events are recorded only inside
``with rec.on():``.

- ``rec.wrap(target, label, deep=None)`` -> ``Proxy``: records
  ``("get", label, name)`` on attribute reads, ``("set", label, name,
  value)`` on writes, ``("call", label, args, kwargs)`` on calls, where
  ``kwargs`` is a tuple of ``(name, value)`` pairs in the order given.
  Callable attributes come back wrapped (their calls are labelled
  ``label.name``), other values as they are unless named in ``deep``.
  Operators are calls of the dunder: ``("call", "n1.id.__eq__", (other,),
  ())``, ``__bool__``, ``__len__``, ``__iter__`` (the iterator is wrapped
  as ``iter(label)`` so each ``__next__`` shows), ``__hash__``,
  ``__setitem__``, ``__float__`` and the comparisons. While the wrapped
  object's own code runs, nested reads are not recorded: they are the
  host's, not the extension's.
- ``rec.extension_class(TreskExtension, wrap=("_candidate_ids", ...))``
  -> a subclass that records reads of the extension's state and own
  operations (``STATE_NAMES``) and every attribute assignment under the
  label ``ext``; own operations read through it are recorded as calls
  (``call ext._enforce_cap(...)``) and their bodies are recorded too.
  Names in ``wrap`` come back as proxies (``ext._candidate_ids.add``).
  ``new_instance(cls)`` gives an instance whose ``__init__`` has not run,
  so a failed constructor's partial state can be inspected.
  Call the operation through the base class (``TreskExtension.on_forget(
  ext, ids)``) so the test's own method lookup stays out of the trace.
- ``rec.lines``: the trace as text, e.g. ``"get graph.all_nodes"``,
  ``"call graph.all_nodes()"``, ``"set ext._last_id = None"``,
  ``"call svc.find_similar(n1, [], top_k=8, ...)"``; ``rec.events`` the
  raw tuples. ``Sentinel("n1.id")`` is a fresh mortal object shown by its
  label. ``unwrap(p)`` gives the object behind a proxy; ``state_of(ext)``
  the extension's instance dict without recording.

Faults and sweeps (``sweep.py``)
--------------------------------
``Recorder(fault, at)`` raises ``fault`` (a class, instantiated when it
fires, or an instance, raised as it is) at the ``at``-th recorded
interaction instead of performing it; ``rec.fired`` and ``rec.injected``
say where and what.

``run_scenario(setup, act, fault=None, at=None) -> Outcome``: ``setup(rec)``
builds a fresh world (not recorded) and returns an env (an object or dict;
its ``ext``, if any, is snapshotted into ``outcome.state``); ``act(env)``
runs recorded. ``Outcome`` has ``at``, ``injected``, ``fired``, ``result``,
``exc``, ``lines``, ``events``, ``logs``, ``env``, ``state``, ``clean``,
``propagated`` (the injected exception itself escaped), ``done`` (lines
performed before the fault) and ``clean_lines`` (in a sweep).

``sweep(setup, act, check, fault=RuntimeError, refs=...)`` runs the
scenario clean, then once per interaction with the fault there, calls
``check(outcome)`` for each, and after each run asserts that the
reference counts of ``refs`` (long-lived sentinels: ids, nodes, config,
service...) are unchanged. A failing check names the faulted
interaction and prints the trace. Each run of a sweep numbers the stand-in
host's new edges from the same start (``edge-N`` ids), so traces of
different runs compare equal (``next_edge_number``/``restart_edge_numbering``
do that by hand).

The extension's module-level names are looked up at each use, so they can
be recorded too: in ``setup``, ``monkeypatch.setattr(impl.former,
"share_edge_fields_set", rec.wrap(share_edge_fields_set,
"share_edge_fields_set"))``. Edges already in a graph show their reads
when added as ``rec.wrap(edge, "e1", deep=("relationship", "weight"))``.

Reference counts: ``check_refcounts(objects, fn)`` runs ``fn()`` (do the
scenario and its assertions inside it) and asserts the counts of
``objects`` unchanged after ``gc.collect()``; ``RefCheck(objects)`` and
``.check(context)`` do the same by hand.

Module namespaces (``env.py``)
------------------------------
``with namespace_kept(impl.former) as ns: del ns["TreskConfig"]`` restores
the namespace, order included, afterwards; ``monkeypatch.delattr`` would
put the name back at the end. (``monkeypatch.setattr`` of an existing name
keeps the order and is fine.)

Subprocesses (``env.py``)
-------------------------
``run_snippet(code, prepend=(), host=True, check=True)`` runs ``code`` in a
fresh interpreter with the same path (``prepend`` first; ``host=False``
leaves the stand-in host out) and returns the ``CompletedProcess``; with
``check`` a non-zero exit fails with the child's output.

Example
-------
::

    def test_forget(impl):
        Ext = impl.package.TreskExtension
        node_id = Sentinel("n1.id")

        def setup(rec):
            ext = rec.extension_class(Ext, wrap=("_candidate_ids",))(
                Sentinel("svc"), MemoryGraph())  # built before recording starts
            return {"ext": ext}

        def act(env):
            return Ext.on_forget(env["ext"], [node_id])

        def check(out):
            if out.clean:
                assert out.lines[:3] == ["get ext._candidate_ids",
                                         "get ext._candidate_ids.discard",
                                         "call ext._candidate_ids.discard(n1.id)"]
            else:
                assert out.propagated

        sweep(setup, act, check, fault=KeyError, refs={"id": node_id})
"""

from .env import (  # noqa: F401
    HOST_DIR, LOGGER_NAME, PACKAGES, ROOT, TWIN_DIR, Impl, LogCapture, LogEntry,
    build_dir, capture, load_impl, namespace_kept, next_edge_number, restart_edge_numbering, run_snippet,
    search_path,
)
from .recording import (  # noqa: F401
    STATE_NAMES, Proxy, Recorder, Sentinel, label_of, new_instance, show, state_of,
    unwrap,
)
from .sweep import Outcome, RefCheck, check_refcounts, run_scenario, sweep  # noqa: F401
