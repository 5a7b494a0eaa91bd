"""The package entry: the public surface, ``build_extension``, and how the
package and its submodule ``former`` are imported, re-imported and fail to
import.

Tests that import, drop or break modules run in a fresh interpreter
(``run_snippet``) so this process keeps one clean copy of each package.
"""

import builtins
import importlib.machinery
import json
import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

from support import HOST_DIR, Sentinel, build_dir, check_refcounts, run_snippet

PUBLIC = ["TreskConfig", "TreskExtension", "TreskIngestResult", "build_extension"]
CLASSES = PUBLIC[:3]

# What a module has before any code of its own runs (and what the import
# system adds to a plain Python package).
STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
            "__cached__", "__builtins__"}


def observe(code, **kwargs):
    """Run ``code`` in a fresh interpreter; it ends by printing one JSON
    value, which is returned."""
    proc = run_snippet("import json\n" + textwrap.dedent(code), **kwargs)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def module_file():
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = build_dir() / f"velmo_tresk{suffix}"
        if candidate.is_file():
            return candidate
    pytest.fail(f"no built velmo_tresk module in {build_dir()}")


def write(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))


# -- public surface ----------------------------------------------------------

def test_public_surface(impl):
    pkg, former = impl.package, impl.former
    assert pkg.__all__ == PUBLIC and type(pkg.__all__) is list
    assert pkg.__doc__ is None
    assert pkg.former is sys.modules[f"{impl.package_name}.former"] is former
    for name in CLASSES:
        assert getattr(pkg, name) is getattr(former, name), name
    assert type(pkg.__path__) is list and len(pkg.__path__) == 1
    assert os.path.basename(pkg.__path__[0]) == impl.package_name
    # The package body's own names, in the order it binds them.
    assert [k for k in vars(pkg) if k not in STANDARD] == [
        "__path__", "former", *CLASSES, "__all__", "build_extension"]


def test_native_path_is_next_to_the_module_file(impl):
    if impl.name != "native":
        pytest.skip("the twin is a directory package")
    pkg = impl.package
    assert pkg.__path__ == [os.path.join(os.path.dirname(pkg.__file__), "velmo_tresk")]
    assert pkg.__package__ == pkg.__name__ == "velmo_tresk"


def test_star_import_binds_the_public_names(impl):
    ns = {}
    exec(f"from {impl.package_name} import *", ns)
    del ns["__builtins__"]
    assert sorted(ns) == PUBLIC
    assert all(ns[name] is getattr(impl.package, name) for name in PUBLIC)


# -- build_extension ---------------------------------------------------------

class Constructor:
    """Stands in for ``TreskExtension``: records each call, returns a mark."""

    def __init__(self, result=None, raises=None):
        self.calls = []
        self.result = Sentinel("built") if result is None else result
        self.raises = raises

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        if self.raises is not None:
            raise self.raises
        return self.result


@pytest.mark.parametrize(
    "call, config_given",
    [
        (lambda f, s, g, c: f(s, g, c), True),
        (lambda f, s, g, c: f(s, graph=g, config=c), True),
        (lambda f, s, g, c: f(service=s, graph=g, config=c), True),
        (lambda f, s, g, c: f(config=c, graph=g, service=s), True),
        (lambda f, s, g, c: f(s, g), False),
        (lambda f, s, g, c: f(graph=g, service=s), False),
    ],
    ids=["positional", "mixed", "keywords", "keywords-reversed", "no-config", "no-config-kw"],
)
def test_build_extension_calls_the_class_by_keyword(impl, monkeypatch, call, config_given):
    ctor = Constructor()
    monkeypatch.setattr(impl.package, "TreskExtension", ctor)
    s, g, c = Sentinel("service"), Sentinel("graph"), Sentinel("config")

    def scenario():
        assert call(impl.package.build_extension, s, g, c) is ctor.result
        config = c if config_given else None
        assert ctor.calls == [((), [("service", s), ("graph", g), ("config", config)])]
        ctor.calls.clear()

    check_refcounts({"service": s, "graph": g, "config": c, "result": ctor.result}, scenario)


def test_build_extension_passes_the_constructors_error_through(impl, monkeypatch):
    error = LookupError("from the constructor")
    ctor = Constructor(raises=error)
    monkeypatch.setattr(impl.package, "TreskExtension", ctor)
    s, g = Sentinel("service"), Sentinel("graph")

    def scenario():
        with pytest.raises(LookupError) as caught:
            impl.package.build_extension(s, g)
        assert caught.value is error and caught.value.__context__ is None
        caught.value.__traceback__ = None
        assert len(ctor.calls) == 1
        ctor.calls.clear()

    check_refcounts({"service": s, "graph": g}, scenario)


def test_build_extension_looks_the_class_up_at_each_call(impl, monkeypatch):
    pkg = impl.package
    first, second = Constructor(), Constructor()
    monkeypatch.setattr(pkg, "TreskExtension", first)
    pkg.build_extension(1, 2)
    monkeypatch.setattr(pkg, "TreskExtension", second)
    pkg.build_extension(3, 4)
    assert len(first.calls) == len(second.calls) == 1

    # Deleted from the package: the built-ins come next, then NameError.
    monkeypatch.delattr(pkg, "TreskExtension")
    fallback = Constructor()
    monkeypatch.setattr(builtins, "TreskExtension", fallback, raising=False)
    assert pkg.build_extension(5, 6) is fallback.result
    monkeypatch.delattr(builtins, "TreskExtension")
    handled = KeyError("being handled")
    try:
        raise handled
    except KeyError:
        with pytest.raises(NameError) as caught:
            pkg.build_extension(7, 8)
    assert str(caught.value) == "name 'TreskExtension' is not defined"
    assert caught.value.name == "TreskExtension"
    assert caught.value.__context__ is handled


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((1, 2, 3, 4), {}), ((1, 2), {"grap": 3}), ((1, 2), {"service": 3})],
    ids=["missing", "too-many", "unexpected", "doubled"],
)
def test_wrong_call_neither_looks_up_nor_calls_the_class(impl, monkeypatch, args, kwargs):
    pkg = impl.package
    ctor = Constructor()
    monkeypatch.setattr(pkg, "TreskExtension", ctor)
    with pytest.raises(TypeError):
        pkg.build_extension(*args, **kwargs)
    assert ctor.calls == []
    monkeypatch.delattr(pkg, "TreskExtension")
    with pytest.raises(TypeError):  # not NameError: binding fails first
        pkg.build_extension(*args, **kwargs)


# -- import mechanics (native only, each in a fresh interpreter) ---------------

def test_importing_the_submodule_first():
    out = observe("""
        import logging
        made = []
        real = logging.getLogger
        logging.getLogger = lambda name=None: made.append(name) or real(name)
        import velmo_tresk.former
        import velmo_tresk
        print(json.dumps({
            "bodies": made.count("velmo_tresk.former"),
            "cached": sys.modules["velmo_tresk.former"] is velmo_tresk.former,
            "package": sys.modules["velmo_tresk"] is velmo_tresk,
            "same": [getattr(velmo_tresk, n) is getattr(velmo_tresk.former, n)
                     for n in ("TreskConfig", "TreskExtension", "TreskIngestResult")],
        }))
    """)
    assert out == {"bodies": 1, "cached": True, "package": True, "same": [True] * 3}


def test_finder_registered_once_and_every_import_sets_up_afresh():
    out = observe("""
        before = list(sys.meta_path)
        import velmo_tresk as first
        added = [f for f in sys.meta_path if not any(f is b for b in before)]
        front = sys.meta_path[0] is added[0]

        class Other:
            def find_spec(self, *args):
                return None

        sys.meta_path.insert(0, Other())
        snapshot = list(sys.meta_path)

        del sys.modules["velmo_tresk"]          # former stays cached
        import velmo_tresk as second
        first.__all__.append("extra")
        del sys.modules["velmo_tresk"], sys.modules["velmo_tresk.former"]
        import velmo_tresk as third

        print(json.dumps({
            "added": len(added),
            "front": front,
            "meta_path_kept": len(sys.meta_path) == len(snapshot)
                and all(a is b for a, b in zip(sys.meta_path, snapshot)),
            "new_modules": second is not first and third is not second,
            "all": [second.__all__, third.__all__],
            "new_lists": [second.__all__ is not first.__all__,
                          second.__path__ is not first.__path__,
                          third.__all__ is not second.__all__],
            "path": second.__path__ == first.__path__,
            # former is bound by the import that loads it, not when cached
            "former_bound": ["former" in vars(second), "former" in vars(third)],
            "classes_kept": second.TreskExtension is first.TreskExtension,
            "classes_new": third.TreskExtension is not first.TreskExtension,
            "third_former": third.former is sys.modules["velmo_tresk.former"],
        }))
    """)
    public = ["TreskConfig", "TreskExtension", "TreskIngestResult", "build_extension"]
    assert out == {
        "added": 1, "front": True, "meta_path_kept": True, "new_modules": True,
        "all": [public, public], "new_lists": [True, True, True], "path": True,
        "former_bound": [False, True], "classes_kept": True, "classes_new": True,
        "third_former": True,
    }


def test_a_former_file_on_disk_never_takes_the_submodules_place(tmp_path):
    shutil.copy(module_file(), tmp_path)
    write(tmp_path / "velmo_tresk" / "former.py", """
        import builtins
        builtins.STRAY_FORMER = True
        TreskExtension = TreskConfig = TreskIngestResult = None
    """)
    out = observe("""
        import builtins
        seen = []
        for round in range(2):
            import velmo_tresk.former
            import velmo_tresk
            seen.append([velmo_tresk.__path__, velmo_tresk.__file__,
                         hasattr(builtins, "STRAY_FORMER"),
                         velmo_tresk.former.TreskExtension is not None])
            del sys.modules["velmo_tresk.former"], sys.modules["velmo_tresk"]
        print(json.dumps(seen))
    """, prepend=[tmp_path])
    for path, file, stray, real in out:
        assert path == [str(tmp_path / "velmo_tresk")]
        assert Path(file).parent == tmp_path
        assert (stray, real) == (False, True)


# How the host can be broken: files of a stand-in ``velmo`` (None: leave the
# file out) and the statement that fails the same way on its own.
BROKEN_HOSTS = {
    "no-velmo": {},
    "no-edge-module": {"velmo/__init__.py": "", "velmo/core/__init__.py": ""},
    "edge-module-raises": {
        "velmo/__init__.py": "",
        "velmo/core/__init__.py": "",
        "velmo/core/edge.py": """
            import builtins
            builtins.EDGE_ERRORS = getattr(builtins, "EDGE_ERRORS", [])
            builtins.EDGE_ERRORS.append(OSError(5, "edge store unreadable"))
            raise builtins.EDGE_ERRORS[-1]
        """,
    },
}


@pytest.mark.parametrize("host", BROKEN_HOSTS)
def test_import_fails_cleanly_without_the_host_edge_module(tmp_path, host):
    for rel, text in BROKEN_HOSTS[host].items():
        write(tmp_path / rel, text)
    out = observe(f"""
        import builtins, importlib

        def attempt(statement):
            try:
                exec(statement, {{}})
            except BaseException as exc:
                return exc

        def forget_host():
            for name in [n for n in sys.modules if n.split(".")[0] == "velmo"]:
                del sys.modules[name]

        def shape(exc):
            return [type(exc).__name__, str(exc), getattr(exc, "name", None)]

        direct = attempt("import velmo.core.edge")
        forget_host()
        before = list(sys.meta_path)
        error = attempt("import velmo_tresk")
        after_failure = [i for i, f in enumerate(sys.meta_path)
                         if not any(f is b for b in before)]
        left = sorted(n for n in sys.modules if n.startswith("velmo_tresk"))
        raised = getattr(builtins, "EDGE_ERRORS", [None])[-1]

        forget_host()
        sys.path.insert(0, {str(HOST_DIR)!r})
        importlib.invalidate_caches()
        import velmo_tresk
        print(json.dumps({{
            "direct": shape(direct),
            "error": shape(error),
            "identity": raised is None or error is raised,
            "chained": [error.__context__ is not None, error.__cause__ is not None],
            "left": left,
            "finder_after_failure": after_failure,
            "finder_after_success": [i for i, f in enumerate(sys.meta_path)
                                     if not any(f is b for b in before)],
            "later": [velmo_tresk.former is sys.modules["velmo_tresk.former"],
                      velmo_tresk.TreskExtension.__module__],
        }}))
    """, prepend=[tmp_path], host=False)
    assert out["error"] == out["direct"]
    assert out["error"][0] == ("OSError" if host == "edge-module-raises" else "ModuleNotFoundError")
    assert out["identity"] is True
    assert out["chained"] == [False, False]
    assert out["left"] == []
    # The finder came with the first, failed, run and is not added again.
    assert out["finder_after_failure"] == out["finder_after_success"] == [0]
    assert out["later"] == [True, "velmo_tresk.former"]


EDGE_WITHOUT_WEIGHT = """
    import sys

    class MemoryEdge: pass
    class RelationshipMetadata: pass
    class RelationshipType: pass
    def share_edge_fields_set(edge): return edge

    # Keeps the module that is importing from here, so the test can look at
    # what is left of it after the failed import.
    importers = {}
    def __getattr__(name):
        for pkg in ("velmo_tresk", "tresk_twin"):
            if pkg + ".former" in sys.modules:
                importers[pkg] = sys.modules[pkg + ".former"]
        raise AttributeError(name)
"""


@pytest.mark.parametrize("located", [True, False], ids=["edge-file", "no-file"])
def test_import_fails_when_the_host_lacks_weight_metadata(tmp_path, located):
    """The native module and the twin (plain Python) meet the same broken
    host in one process; the ImportError and what is left must agree."""
    if located:
        write(tmp_path / "velmo/__init__.py")
        write(tmp_path / "velmo/core/__init__.py")
        write(tmp_path / "velmo/core/edge.py", EDGE_WITHOUT_WEIGHT)
        setup = "import velmo.core.edge as edge"
    else:
        setup = f"""
            import types
            edge = types.ModuleType("velmo.core.edge")
            exec({textwrap.dedent(EDGE_WITHOUT_WEIGHT)!r}, vars(edge))
            sys.modules["velmo.core.edge"] = edge
        """
    out = observe(f"""
        {textwrap.indent(textwrap.dedent(setup), "        ").strip()}
        result = {{}}
        for pkg in ("velmo_tresk", "tresk_twin"):
            errors = []
            for attempt in range(2):
                try:
                    __import__(pkg)
                except ImportError as exc:
                    errors.append([type(exc).__name__, str(exc), exc.name, exc.path,
                                   exc.name_from, exc.__context__ is None])
            left = sorted(n for n in sys.modules if n.startswith(pkg))
            abandoned = [k for k in vars(edge.importers[pkg]) if not k.startswith("__")]
            result[pkg] = {{"errors": errors, "left": left, "abandoned": abandoned}}
        edge.WeightMetadata = type("WeightMetadata", (), {{}})
        import velmo_tresk
        result["later"] = velmo_tresk.former.WeightMetadata is edge.WeightMetadata
        result["file"] = getattr(edge, "__file__", None)
        print(json.dumps(result))
    """, prepend=[tmp_path], host=False)
    where = out["file"] or "unknown location"
    native = out["velmo_tresk"]
    expected_error = ["ImportError",
                      f"cannot import name 'WeightMetadata' from 'velmo.core.edge' ({where})",
                      "velmo.core.edge", out["file"], "WeightMetadata", True]
    assert [e[:4] + e[5:] for e in native["errors"]] == [
        expected_error[:4] + expected_error[5:]] * 2
    assert native["left"] == []
    assert native["abandoned"] == [
        "annotations", "logging", "dataclass", "field", "Any", "Optional",
        "MemoryEdge", "RelationshipMetadata", "RelationshipType"]
    assert out["later"] is True
    # ``name_from`` is what lets a traceback suggest a close name.
    assert native["errors"] == [expected_error] * 2
    assert native == out["tresk_twin"]


@pytest.mark.parametrize("pkg", ["velmo_tresk", "tresk_twin"])
def test_package_takes_its_names_as_a_from_import_does(pkg):
    """A name the submodule lacks is taken as a submodule of that name, else
    ImportError; the twin shows what the interpreter's from-import does."""
    out = observe(f"""
        import {pkg} as first, {pkg}.former as former
        del former.TreskExtension
        del sys.modules["{pkg}"]
        marker = object()
        sys.modules["{pkg}.former.TreskExtension"] = marker
        import {pkg} as second
        taken = [second.TreskExtension is marker, second.TreskConfig is first.TreskConfig]
        del sys.modules["{pkg}"], sys.modules["{pkg}.former.TreskExtension"]
        try:
            import {pkg}
        except ImportError as exc:
            error = [str(exc), exc.name, exc.path, exc.name_from, exc.__context__ is None]
        print(json.dumps({{
            "taken": taken,
            "error": error,
            "file": former.__file__,
            "left": sorted(n for n in sys.modules if n.startswith("{pkg}")),
        }}))
    """)
    assert out["taken"] == [True, True]
    # The submodule was imported in full, so it stays.
    assert out["left"] == [f"{pkg}.former"]
    message, name, path, name_from, unchained = out["error"]
    assert message == f"cannot import name 'TreskExtension' from '{pkg}.former' ({out['file']})"
    assert (name, path, unchained) == (f"{pkg}.former", out["file"], True)
    assert name_from == "TreskExtension"
