"""The shared libraries themselves: what they export, what they link, and the
interpreter-version guard at import."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _ruvadarada
import _talvex_join

MODULES = {
    "_talvex_join": (
        _talvex_join,
        {
            "PyInit__talvex_join",
            "dp::laplace_sample(double)",
            "dp::noisy_count(long long, double, double)",
            "dp::MinHeap::push(dp::TableEntry const&)",
            "dp::MinHeap::push(dp::TableEntry&&)",
            "dp::MinHeap::pop()",
            "dp::MinHeap::peek() const",
            "dp::MinHeap::snapshot() const",
            "dp::MinHeap::bubble_up(unsigned long)",
            "dp::MinHeap::sift_down(unsigned long)",
            "dp::TableSizeEstimator::TableSizeEstimator(double)",
            "dp::TableSizeEstimator::load(",
            "dp::TableSizeEstimator::noisy_size(",
            "dp::TableSizeEstimator::join_order(",
            "dp::TableSizeEstimator::heap_snapshot() const",
            "dp::TableSizeEstimator::table_count() const",
            "dp::TableSizeEstimator::epsilon() const",
        },
    ),
    "_ruvadarada": (
        _ruvadarada,
        {"PyInit__ruvadarada", "ruvadarada_truncated_laplace(double, double, double)"}
        | {
            f"ruvadarada_{name}("
            for name in (
                "dp_resize pad_query pad_column pad_aggregate pad_cte pad_join "
                "pad_orderby pad_subquery pad_insert pad_update pad_delete"
            ).split()
        },
    ),
}

needs_binutils = pytest.mark.skipif(
    shutil.which("nm") is None or shutil.which("readelf") is None, reason="binutils not installed"
)


def exported_symbols(path: str) -> list[str]:
    out = subprocess.run(
        ["nm", "-D", "--defined-only", "--demangle", path],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


@needs_binutils
@pytest.mark.parametrize("name", MODULES)
def test_exports_only_the_init_symbol_and_the_systems_functions(name: str) -> None:
    module, expected_prefixes = MODULES[name]
    symbols = exported_symbols(module.__file__)
    unexpected = [s for s in symbols if not any(s.startswith(p) for p in expected_prefixes)]
    missing = [p for p in expected_prefixes if not any(s.startswith(p) for s in symbols)]
    assert unexpected == []
    assert missing == []
    assert not any("rng" in s for s in symbols)


@needs_binutils
@pytest.mark.parametrize("name", MODULES)
def test_does_not_link_libpython(name: str) -> None:
    module, _ = MODULES[name]
    dynamic = subprocess.run(
        ["readelf", "-d", module.__file__], check=True, capture_output=True, text=True
    ).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, "readelf listed no dependencies at all"
    assert not [line for line in needed if "libpython" in line]


def other_interpreter() -> str | None:
    """A CPython older than 3.13 (under pyenv on this kind of machine)."""
    candidates = [shutil.which(f"python3.{minor}") for minor in (12, 11, 10)]
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(f"{root}/versions/3.1[0-2]*/bin/python3.1[0-2]"), reverse=True)
    for candidate in candidates:
        if (
            candidate
            and subprocess.run([candidate, "-c", "pass"], capture_output=True).returncode == 0
        ):
            return candidate
    return None


@pytest.mark.parametrize("name", MODULES)
def test_import_under_another_interpreter_fails_with_the_version_message(
    name: str, tmp_path: Path
) -> None:
    python = other_interpreter()
    if python is None:
        pytest.skip("no CPython other than 3.13 on this machine")
    module, _ = MODULES[name]
    # The version-tagged file name hides the library from other interpreters;
    # a bare copy is found, and lazy binding lets the guard run before any
    # 3.13-only symbol is resolved.
    shutil.copy(module.__file__, tmp_path / f"{name}.so")
    script = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        f"    import {name}\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    result = subprocess.run([python, "-c", script], capture_output=True, text=True, timeout=60)
    message, version = result.stdout.splitlines()[:2]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )
    assert sys.version.startswith("3.13")


@pytest.mark.parametrize("name", MODULES)
def test_refuses_isolated_subinterpreters(name: str) -> None:
    # The modules keep process-wide state (their engines), so they declare that
    # they do not support multiple interpreters; a legacy subinterpreter that
    # shares the main interpreter's GIL and settings may still load them.
    interpreters = pytest.importorskip("_interpreters")
    script = f"import {name}"
    isolated = interpreters.create()
    try:
        failure = interpreters.run_string(isolated, script)
    finally:
        interpreters.destroy(isolated)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == f"module {name} does not support loading in subinterpreters"
