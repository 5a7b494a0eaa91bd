"""Checks on the built extension file itself (not on its behaviour)."""

import importlib.machinery
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def module_file() -> Path:
    build = Path(os.environ.get("VELMO_TRESK_BUILD", "build/release"))
    if not build.is_absolute():
        build = ROOT / build
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = build / f"velmo_tresk{suffix}"
        if candidate.is_file():
            return candidate
    pytest.fail(f"no built velmo_tresk module in {build}")


def test_only_export_is_the_init_function(module_file: Path) -> None:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    with open(module_file, "rb") as f:
        if f.read(4) != b"\x7fELF":
            pytest.skip("not an ELF file")
    # nm is not instrumented: keep the sanitizer preload out of it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run(
        [nm, "-D", "--defined-only", str(module_file)],
        check=True, capture_output=True, text=True, env=env,
    ).stdout
    # "A" marks absolute symbols such as version-node names; everything else
    # (text, data, bss, rodata, weak, unique) is a real export.
    exported = sorted(
        fields[-1]
        for fields in (line.split() for line in out.splitlines())
        if len(fields) >= 2 and fields[-2] != "A"
    )
    assert exported == ["PyInit_velmo_tresk"]
