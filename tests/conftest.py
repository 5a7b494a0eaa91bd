"""Shared fixtures: import paths, the two implementations, log capture."""

import importlib
import os
import sys
from pathlib import Path

import pytest

# The helpers live next to this file; make them importable whatever pytest's
# import mode is.
_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from support.env import PACKAGES, build_dir, capture, install_paths, load_impl  # noqa: E402

install_paths()


@pytest.fixture(params=["native", "twin"])
def impl(request):
    """The implementation under test; every behavioural test runs on both."""
    name = request.param
    try:
        return load_impl(name)
    except Exception as exc:
        where = f" (build dir {build_dir()})" if name == "native" else ""
        message = f"cannot import {PACKAGES[name]}{where}: {exc!r}"
        if name == "native" and os.environ.get("TRESK_ALLOW_NO_NATIVE") == "1":
            pytest.skip(message)
        pytest.fail(message, pytrace=False)


@pytest.fixture(scope="session", autouse=True)
def _tresk_log_capture():
    capture.install()
    yield capture
    capture.uninstall()


@pytest.fixture
def tresk_logs():
    """Records of the "velmo_tresk.former" logger made during the test."""
    capture.clear()
    yield capture
    capture.clear()


@pytest.fixture(autouse=True)
def _module_namespaces_kept():
    """Put the loaded implementations' module namespaces back as they were,
    order included, after every test: monkeypatch.delattr re-adds a name at
    the end, which a later test of the namespace's order would see."""
    for name in PACKAGES.values():
        try:
            importlib.import_module(name)
        except Exception:
            pass  # the impl fixture reports it
    modules = [m for name in ("velmo_tresk", "velmo_tresk.former", "tresk_twin", "tresk_twin.former")
               if (m := sys.modules.get(name)) is not None]
    saved = [(vars(m), list(vars(m).items())) for m in modules]
    yield
    for ns, items in saved:
        if [(k, id(v)) for k, v in ns.items()] != [(k, id(v)) for k, v in items]:
            ns.clear()
            ns.update(items)
