"""Where things are, which implementation is under test, and log capture."""

from __future__ import annotations

import importlib
import itertools
import logging
import os
import subprocess
import sys
import textwrap
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any, Iterable, Iterator

ROOT = Path(__file__).resolve().parents[2]
HOST_DIR = ROOT / "host"
TWIN_DIR = ROOT / "bench" / "twin"

# Implementation name -> package name. Both packages have the submodule
# ``former`` and the same public names.
PACKAGES = {"native": "velmo_tresk", "twin": "tresk_twin"}

LOGGER_NAME = "velmo_tresk.former"


def build_dir() -> Path:
    """The native build: ``$VELMO_TRESK_BUILD`` (relative to the project
    root when relative), else ``build/release``."""
    build = Path(os.environ.get("VELMO_TRESK_BUILD") or "build/release")
    return build if build.is_absolute() else ROOT / build


def search_path(*, host: bool = True) -> list[str]:
    dirs = [HOST_DIR] if host else []
    dirs += [TWIN_DIR, build_dir()]
    return [str(d) for d in dirs]


def install_paths() -> None:
    for entry in reversed(search_path()):
        if entry not in sys.path:
            sys.path.insert(0, entry)


@dataclass(frozen=True)
class Impl:
    """One implementation of the module: ``package`` and its ``former``."""

    name: str
    package: ModuleType
    former: ModuleType

    @property
    def package_name(self) -> str:
        return self.package.__name__

    def __repr__(self) -> str:
        return f"<Impl {self.name}: {self.package_name}>"


def load_impl(name: str) -> Impl:
    package = importlib.import_module(PACKAGES[name])
    former = importlib.import_module(f"{package.__name__}.former")
    return Impl(name, package, former)


@contextmanager
def namespace_kept(module: ModuleType) -> Iterator[dict[str, Any]]:
    """Give the module's namespace to change at will; afterwards restore it,
    values and order both (deleting and re-adding a name would move it to
    the end, which tests of the namespace's order would see)."""
    ns = vars(module)
    saved = list(ns.items())
    try:
        yield ns
    finally:
        ns.clear()
        ns.update(saved)


def next_edge_number() -> int:
    """The number the stand-in host will put in the next edge id."""
    edge = importlib.import_module("velmo.core.edge")
    number = next(edge._edge_numbers)
    edge._edge_numbers = itertools.count(number)
    return number


def restart_edge_numbering(number: int) -> None:
    """Make the stand-in host number new edges from ``number`` on, so that
    repeated runs of a scenario give their edges the same ids."""
    importlib.import_module("velmo.core.edge")._edge_numbers = itertools.count(number)


# -- logging ---------------------------------------------------------------

@dataclass(frozen=True)
class LogEntry:
    logger: str
    level: int          # logging.DEBUG, logging.WARNING, ...
    message: str        # with its arguments filled in
    exc_info: Any       # (type, value, traceback), or None

    @property
    def levelname(self) -> str:
        return logging.getLevelName(self.level)

    @property
    def exc(self) -> BaseException | None:
        return self.exc_info[1] if self.exc_info else None


class LogCapture(logging.Handler):
    """Keeps every record of the extension's logger, at every level.

    Installed on the parent logger ``velmo_tresk`` for the whole session
    (the extension's own logger keeps its level and handlers untouched);
    propagation stops there so that pytest's own capture does not hold on
    to tracebacks, which would skew reference counts.
    """

    def __init__(self, name: str = LOGGER_NAME) -> None:
        super().__init__(logging.DEBUG)
        self.name_watched = name
        self.entries: list[LogEntry] = []
        self._parent = logging.getLogger(name.rpartition(".")[0] or name)
        self._saved: tuple[int, bool] | None = None

    def emit(self, record: logging.LogRecord) -> None:
        if record.name == self.name_watched:
            self.entries.append(
                LogEntry(record.name, record.levelno, record.getMessage(), record.exc_info)
            )

    @property
    def installed(self) -> bool:
        return self._saved is not None

    def install(self) -> None:
        if self._saved is None:
            self._saved = (self._parent.level, self._parent.propagate)
            self._parent.setLevel(logging.DEBUG)
            self._parent.propagate = False
            self._parent.addHandler(self)

    def uninstall(self) -> None:
        if self._saved is not None:
            self._parent.removeHandler(self)
            self._parent.setLevel(self._saved[0])
            self._parent.propagate = self._saved[1]
            self._saved = None

    def clear(self) -> None:
        self.entries = []

    def take(self) -> list[LogEntry]:
        """The records so far, and forget them."""
        entries, self.entries = self.entries, []
        return entries

    def summary(self) -> list[tuple[str, str, type | None]]:
        """``(levelname, message, exception type)`` per record."""
        return [(e.levelname, e.message, type(e.exc) if e.exc else None)
                for e in self.entries]


capture = LogCapture()


# -- subprocesses ----------------------------------------------------------

def run_snippet(code: str, *, prepend: Iterable[str | os.PathLike] = (),
                host: bool = True, check: bool = True,
                timeout: float = 120) -> subprocess.CompletedProcess:
    """Run ``code`` in a fresh interpreter (this one) with the test path.

    ``sys.path`` starts with ``prepend``, then the stand-in host (unless
    ``host`` is false), the twin and the native build, as in the tests.
    The environment is inherited, so the sanitizer run's preload applies.
    With ``check`` a non-zero exit fails with the child's output.
    """
    path = [str(Path(p)) for p in prepend] + search_path(host=host)
    program = f"import sys\nsys.path[:0] = {path!r}\n" + textwrap.dedent(code)
    proc = subprocess.run(
        [sys.executable, "-P", "-c", program],
        capture_output=True, text=True, timeout=timeout, cwd=ROOT,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            f"snippet exited with {proc.returncode}\n"
            f"--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}"
        )
    return proc
