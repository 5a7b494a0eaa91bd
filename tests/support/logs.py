"""Keeping log records from holding references while counts are compared.

pytest (9 and later) attaches its own capture handlers to every logger
that does not propagate, which includes the parent of the extension's
logger that ``capture`` sets up. Its records keep their arguments (node
ids) and tracebacks (frames, nodes, graphs) until the test ends, so a
reference count taken after a logging call would see them as a leak.

- ``pytest_handlers_detached()``: a context manager that takes pytest's
  handlers off that logger while the block runs and puts them back after;
  ``capture`` still sees every record.
- ``check_refcounts_logged(objects, fn)``: ``check_refcounts`` for a
  scenario that logs: pytest's handlers detached, and ``capture``'s
  records dropped once ``fn`` (which asserts on them) has returned.
"""

from __future__ import annotations

import logging
from contextlib import contextmanager
from typing import Any, Callable, Iterator

from .env import LOGGER_NAME, capture
from .sweep import check_refcounts


@contextmanager
def pytest_handlers_detached() -> Iterator[None]:
    parent = logging.getLogger(LOGGER_NAME.rpartition(".")[0])
    theirs = [h for h in parent.handlers if h is not capture]
    for handler in theirs:
        parent.removeHandler(handler)
    try:
        yield
    finally:
        for handler in theirs:
            parent.addHandler(handler)


def check_refcounts_logged(objects: Any, fn: Callable[[], Any]) -> None:
    def scenario() -> None:
        fn()
        capture.clear()

    scenario.__name__ = getattr(fn, "__name__", "scenario")
    with pytest_handlers_detached():
        check_refcounts(objects, scenario)
