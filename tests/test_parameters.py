"""What every entry point says for each mistake in a release's epsilon, delta
and sensitivity, and in a budget's total: one table of entry points against
one table of mistakes.
"""

from __future__ import annotations

import contextlib
import importlib.util
import io
import math
import threading
from collections.abc import Callable
from pathlib import Path

import pytest

import ruvadarada_sql as rs
from ruvadarada_sql import _cli

ROOT = Path(__file__).resolve().parent.parent

HUGE = 10**400  # float() of it overflows

# (parameter, value, command-line text) of each mistake; None: no text for it.
MISTAKES: dict[str, tuple[str, object, str | None]] = {
    "epsilon str": ("epsilon", "1", "x"),
    "epsilon bool": ("epsilon", True, None),
    "epsilon nan": ("epsilon", math.nan, "nan"),
    "epsilon inf": ("epsilon", math.inf, "inf"),
    "epsilon -inf": ("epsilon", -math.inf, "-inf"),
    "epsilon 0": ("epsilon", 0.0, "0"),
    "epsilon negative": ("epsilon", -1.0, "-1"),
    "epsilon huge int": ("epsilon", HUGE, "1e400"),
    "delta str": ("delta", None, "x"),
    "delta bool": ("delta", True, None),
    "delta nan": ("delta", math.nan, "nan"),
    "delta inf": ("delta", math.inf, "inf"),
    "delta 0": ("delta", 0.0, "0"),
    "delta 1": ("delta", 1.0, "1"),
    "delta negative": ("delta", -1e-5, "-1e-5"),
    "delta huge int": ("delta", HUGE, "1e400"),
    "sensitivity str": ("sensitivity", "1", "x"),
    "sensitivity bool": ("sensitivity", True, None),
    "sensitivity nan": ("sensitivity", math.nan, "nan"),
    "sensitivity inf": ("sensitivity", math.inf, "inf"),
    "sensitivity 0": ("sensitivity", 0.0, "0"),
    "sensitivity negative": ("sensitivity", -1.0, "-1"),
    "sensitivity below 1": ("sensitivity", 0.5, "0.5"),
    "sensitivity above 10000": ("sensitivity", 10_001.0, "10001"),
    "sensitivity huge int": ("sensitivity", HUGE, "1e400"),
}

VALID = {"epsilon": 1.0, "delta": 1e-5, "sensitivity": 1.0}


def outcome(call: Callable[[], object]) -> str:
    """'TypeError: message' or 'ValueError: message' (first line), or 'ok'."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        return f"{type(exc).__name__}: {str(exc).splitlines()[0]}"
    return "ok"


def offline_session() -> rs.Session:
    """A session whose connection is never reached: every call below is
    refused on its arguments before it would use one."""
    session = object.__new__(rs.Session)
    session._connection = None
    session._budget = rs.Budget(10**6, 0.5)
    session._lock = threading.Lock()
    return session


def command_line(parse: Callable[[list[str]], object], argv: list[str]) -> str:
    """The one line an argument parser prints when it refuses ``argv``."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err), contextlib.suppress(SystemExit):
        parse(argv)
    return err.getvalue().strip()


def load_demo():
    path = ROOT / "examples" / "pipeline_demo.py"
    spec = importlib.util.spec_from_file_location("pipeline_demo_arguments", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


demo = load_demo()


def release_call(entry: str, arguments: dict[str, object]) -> Callable[[], object]:
    e, d, s = arguments["epsilon"], arguments["delta"], arguments["sensitivity"]
    calls: dict[str, Callable[[], object]] = {
        "release_cost": lambda: rs.release_cost(e, d, s),
        "Budget.cost": lambda: rs.Budget(10**6, 0.5).cost(e, d, s),
        "Budget.check": lambda: rs.Budget(10**6, 0.5).check(e, d, s),
        "Budget.charge": lambda: rs.Budget(10**6, 0.5).charge(e, d, s),
        "resize": lambda: rs.resize("SELECT 1", 1, e, d, s),
        "Session.cost": lambda: offline_session().cost(e, d, s),
        "Session.release": lambda: offline_session().release(
            "SELECT 1", epsilon=e, delta=d, sensitivity=s
        ),
        "Session.release_count": lambda: offline_session().release_count(
            "SELECT 1", epsilon=e, delta=d, sensitivity=s
        ),
        "Session.estimator": lambda: offline_session().estimator(e, d, s),
    }
    return calls[entry]


RELEASE_ENTRIES = [
    "release_cost",
    "Budget.cost",
    "Budget.check",
    "Budget.charge",
    "resize",
    "Session.cost",
    "Session.release",
    "Session.release_count",
    "Session.estimator",
]


def cli_release(name: str, text: str) -> str:
    values = {"epsilon": "1", "delta": "1e-5", "sensitivity": "1", name: text}
    argv = [f"--{key}={value}" for key, value in values.items()]
    return command_line(_cli._parser().parse_args, ["release", "--ledger", "b", *argv, "SELECT 1"])


def cli_budget(name: str, text: str) -> str:
    values = {"epsilon": "1", "delta": "1e-5", name: text}
    argv = [f"--{key}={value}" for key, value in values.items()]
    return command_line(_cli._parser().parse_args, ["budget", "create", "b", *argv])


def demo_release(name: str, text: str) -> str:
    option = "--query-epsilon" if name == "epsilon" else "--delta"
    return command_line(demo.main, [f"{option}={text}"])


def total_call(entry: str, name: str, value: object) -> Callable[[], object]:
    arguments = {"epsilon": 1.0, "delta": 1e-5, name: value}
    return {"Budget": lambda: rs.Budget(**arguments)}[entry]


def actual_table() -> dict[tuple[str, str], str]:
    table = {}
    for entry in RELEASE_ENTRIES:
        for mistake, (name, value, _) in MISTAKES.items():
            table[entry, mistake] = outcome(release_call(entry, {**VALID, name: value}))
    for mistake, (name, value, text) in MISTAKES.items():
        if name != "sensitivity":
            table["Budget", mistake] = outcome(total_call("Budget", name, value))
        if text is None:
            continue
        table["command line", mistake] = cli_release(name, text) or "ok"
        if name != "sensitivity":
            table["command line budget", mistake] = cli_budget(name, text) or "ok"
            table["demo", mistake] = demo_release(name, text) or "ok"
    return table


# What each entry point says today: the same mistake gets up to five messages.
EXPECTED: dict[tuple[str, str], str] = {
    ("release_cost", "epsilon str"): "TypeError: release_cost: epsilon must be a float, not str",
    ("release_cost", "epsilon bool"): "TypeError: release_cost: epsilon must be a float, not bool",
    ("release_cost", "epsilon nan"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("release_cost", "epsilon inf"): "ValueError: release_cost: epsilon must be finite",
    ("release_cost", "epsilon -inf"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("release_cost", "epsilon 0"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("release_cost", "epsilon negative"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("release_cost", "epsilon huge int"): "ValueError: release_cost: epsilon must be finite",
    ("release_cost", "delta str"): "TypeError: release_cost: delta must be a float, not NoneType",
    ("release_cost", "delta bool"): "TypeError: release_cost: delta must be a float, not bool",
    ("release_cost", "delta nan"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("release_cost", "delta inf"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("release_cost", "delta 0"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("release_cost", "delta 1"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("release_cost", "delta negative"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("release_cost", "delta huge int"): "ValueError: release_cost: delta must be finite",
    (
        "release_cost",
        "sensitivity str",
    ): "TypeError: release_cost: sensitivity must be a float, not str",
    (
        "release_cost",
        "sensitivity bool",
    ): "TypeError: release_cost: sensitivity must be a float, not bool",
    ("release_cost", "sensitivity nan"): "ValueError: truncated_laplace: sensitivity must be > 0",
    ("release_cost", "sensitivity inf"): "ValueError: release_cost: sensitivity must be finite",
    ("release_cost", "sensitivity 0"): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "release_cost",
        "sensitivity negative",
    ): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "release_cost",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "release_cost",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    (
        "release_cost",
        "sensitivity huge int",
    ): "ValueError: release_cost: sensitivity must be finite",
    ("Budget.cost", "epsilon str"): "TypeError: release_cost: epsilon must be a float, not str",
    ("Budget.cost", "epsilon bool"): "TypeError: release_cost: epsilon must be a float, not bool",
    ("Budget.cost", "epsilon nan"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.cost", "epsilon inf"): "ValueError: release_cost: epsilon must be finite",
    ("Budget.cost", "epsilon -inf"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.cost", "epsilon 0"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.cost", "epsilon negative"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.cost", "epsilon huge int"): "ValueError: release_cost: epsilon must be finite",
    ("Budget.cost", "delta str"): "TypeError: release_cost: delta must be a float, not NoneType",
    ("Budget.cost", "delta bool"): "TypeError: release_cost: delta must be a float, not bool",
    ("Budget.cost", "delta nan"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.cost", "delta inf"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.cost", "delta 0"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.cost", "delta 1"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.cost", "delta negative"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.cost", "delta huge int"): "ValueError: release_cost: delta must be finite",
    (
        "Budget.cost",
        "sensitivity str",
    ): "TypeError: release_cost: sensitivity must be a float, not str",
    (
        "Budget.cost",
        "sensitivity bool",
    ): "TypeError: release_cost: sensitivity must be a float, not bool",
    ("Budget.cost", "sensitivity nan"): "ValueError: truncated_laplace: sensitivity must be > 0",
    ("Budget.cost", "sensitivity inf"): "ValueError: release_cost: sensitivity must be finite",
    ("Budget.cost", "sensitivity 0"): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "Budget.cost",
        "sensitivity negative",
    ): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "Budget.cost",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "Budget.cost",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    ("Budget.cost", "sensitivity huge int"): "ValueError: release_cost: sensitivity must be finite",
    ("Budget.check", "epsilon str"): "TypeError: release_cost: epsilon must be a float, not str",
    ("Budget.check", "epsilon bool"): "TypeError: release_cost: epsilon must be a float, not bool",
    ("Budget.check", "epsilon nan"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.check", "epsilon inf"): "ValueError: release_cost: epsilon must be finite",
    ("Budget.check", "epsilon -inf"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.check", "epsilon 0"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.check", "epsilon negative"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.check", "epsilon huge int"): "ValueError: release_cost: epsilon must be finite",
    ("Budget.check", "delta str"): "TypeError: release_cost: delta must be a float, not NoneType",
    ("Budget.check", "delta bool"): "TypeError: release_cost: delta must be a float, not bool",
    ("Budget.check", "delta nan"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.check", "delta inf"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.check", "delta 0"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.check", "delta 1"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.check", "delta negative"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.check", "delta huge int"): "ValueError: release_cost: delta must be finite",
    (
        "Budget.check",
        "sensitivity str",
    ): "TypeError: release_cost: sensitivity must be a float, not str",
    (
        "Budget.check",
        "sensitivity bool",
    ): "TypeError: release_cost: sensitivity must be a float, not bool",
    ("Budget.check", "sensitivity nan"): "ValueError: truncated_laplace: sensitivity must be > 0",
    ("Budget.check", "sensitivity inf"): "ValueError: release_cost: sensitivity must be finite",
    ("Budget.check", "sensitivity 0"): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "Budget.check",
        "sensitivity negative",
    ): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "Budget.check",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "Budget.check",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    (
        "Budget.check",
        "sensitivity huge int",
    ): "ValueError: release_cost: sensitivity must be finite",
    ("Budget.charge", "epsilon str"): "TypeError: release_cost: epsilon must be a float, not str",
    ("Budget.charge", "epsilon bool"): "TypeError: release_cost: epsilon must be a float, not bool",
    ("Budget.charge", "epsilon nan"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.charge", "epsilon inf"): "ValueError: release_cost: epsilon must be finite",
    ("Budget.charge", "epsilon -inf"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.charge", "epsilon 0"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.charge", "epsilon negative"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("Budget.charge", "epsilon huge int"): "ValueError: release_cost: epsilon must be finite",
    ("Budget.charge", "delta str"): "TypeError: release_cost: delta must be a float, not NoneType",
    ("Budget.charge", "delta bool"): "TypeError: release_cost: delta must be a float, not bool",
    ("Budget.charge", "delta nan"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.charge", "delta inf"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.charge", "delta 0"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.charge", "delta 1"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.charge", "delta negative"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("Budget.charge", "delta huge int"): "ValueError: release_cost: delta must be finite",
    (
        "Budget.charge",
        "sensitivity str",
    ): "TypeError: release_cost: sensitivity must be a float, not str",
    (
        "Budget.charge",
        "sensitivity bool",
    ): "TypeError: release_cost: sensitivity must be a float, not bool",
    ("Budget.charge", "sensitivity nan"): "ValueError: truncated_laplace: sensitivity must be > 0",
    ("Budget.charge", "sensitivity inf"): "ValueError: release_cost: sensitivity must be finite",
    ("Budget.charge", "sensitivity 0"): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "Budget.charge",
        "sensitivity negative",
    ): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "Budget.charge",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "Budget.charge",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    (
        "Budget.charge",
        "sensitivity huge int",
    ): "ValueError: release_cost: sensitivity must be finite",
    ("resize", "epsilon str"): "TypeError: resize: epsilon must be a float, not str",
    ("resize", "epsilon bool"): "TypeError: resize: epsilon must be a float, not bool",
    ("resize", "epsilon nan"): "ValueError: truncated_laplace: epsilon must be > 0",
    (
        "resize",
        "epsilon inf",
    ): "UnboundedQueryError: resize refused (non_finite_budget): epsilon is inf",
    (
        "resize",
        "epsilon -inf",
    ): "UnboundedQueryError: resize refused (non_finite_budget): epsilon is -inf",
    ("resize", "epsilon 0"): "ValueError: truncated_laplace: epsilon must be > 0",
    ("resize", "epsilon negative"): "ValueError: truncated_laplace: epsilon must be > 0",
    (
        "resize",
        "epsilon huge int",
    ): "TypeError: truncated_laplace(): incompatible function arguments. The following argument types are supported:",
    ("resize", "delta str"): "TypeError: resize: delta must be a float, not NoneType",
    ("resize", "delta bool"): "TypeError: resize: delta must be a float, not bool",
    ("resize", "delta nan"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("resize", "delta inf"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("resize", "delta 0"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("resize", "delta 1"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    ("resize", "delta negative"): "ValueError: truncated_laplace: delta must be in (0, 1)",
    (
        "resize",
        "delta huge int",
    ): "TypeError: truncated_laplace(): incompatible function arguments. The following argument types are supported:",
    ("resize", "sensitivity str"): "TypeError: resize: sensitivity must be a float, not str",
    ("resize", "sensitivity bool"): "TypeError: resize: sensitivity must be a float, not bool",
    ("resize", "sensitivity nan"): "ValueError: truncated_laplace: sensitivity must be > 0",
    (
        "resize",
        "sensitivity inf",
    ): "UnboundedQueryError: resize refused (non_finite_budget): sensitivity is inf",
    ("resize", "sensitivity 0"): "ValueError: truncated_laplace: sensitivity must be > 0",
    ("resize", "sensitivity negative"): "ValueError: truncated_laplace: sensitivity must be > 0",
    ("resize", "sensitivity below 1"): "ok",
    ("resize", "sensitivity above 10000"): "ok",
    (
        "resize",
        "sensitivity huge int",
    ): "TypeError: truncated_laplace(): incompatible function arguments. The following argument types are supported:",
    ("Session.cost", "epsilon str"): "TypeError: Session.cost: epsilon must be a number, not str",
    ("Session.cost", "epsilon bool"): "TypeError: Session.cost: epsilon must be a number, not bool",
    ("Session.cost", "epsilon nan"): "ValueError: Session.cost: epsilon must be finite and > 0",
    ("Session.cost", "epsilon inf"): "ValueError: Session.cost: epsilon must be finite and > 0",
    ("Session.cost", "epsilon -inf"): "ValueError: Session.cost: epsilon must be finite and > 0",
    ("Session.cost", "epsilon 0"): "ValueError: Session.cost: epsilon must be finite and > 0",
    (
        "Session.cost",
        "epsilon negative",
    ): "ValueError: Session.cost: epsilon must be finite and > 0",
    ("Session.cost", "epsilon huge int"): "OverflowError: int too large to convert to float",
    ("Session.cost", "delta str"): "TypeError: Session.cost: delta must be a number, not NoneType",
    ("Session.cost", "delta bool"): "TypeError: Session.cost: delta must be a number, not bool",
    ("Session.cost", "delta nan"): "ValueError: Session.cost: delta must be in (0, 1)",
    ("Session.cost", "delta inf"): "ValueError: Session.cost: delta must be in (0, 1)",
    ("Session.cost", "delta 0"): "ValueError: Session.cost: delta must be in (0, 1)",
    ("Session.cost", "delta 1"): "ValueError: Session.cost: delta must be in (0, 1)",
    ("Session.cost", "delta negative"): "ValueError: Session.cost: delta must be in (0, 1)",
    ("Session.cost", "delta huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.cost",
        "sensitivity str",
    ): "TypeError: Session.cost: sensitivity must be a number, not str",
    (
        "Session.cost",
        "sensitivity bool",
    ): "TypeError: Session.cost: sensitivity must be a number, not bool",
    (
        "Session.cost",
        "sensitivity nan",
    ): "ValueError: Session.cost: sensitivity must be finite and > 0",
    (
        "Session.cost",
        "sensitivity inf",
    ): "ValueError: Session.cost: sensitivity must be finite and > 0",
    (
        "Session.cost",
        "sensitivity 0",
    ): "ValueError: Session.cost: sensitivity must be finite and > 0",
    (
        "Session.cost",
        "sensitivity negative",
    ): "ValueError: Session.cost: sensitivity must be finite and > 0",
    (
        "Session.cost",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "Session.cost",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    ("Session.cost", "sensitivity huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.release",
        "epsilon str",
    ): "TypeError: Session.release: epsilon must be a number, not str",
    (
        "Session.release",
        "epsilon bool",
    ): "TypeError: Session.release: epsilon must be a number, not bool",
    (
        "Session.release",
        "epsilon nan",
    ): "ValueError: Session.release: epsilon must be finite and > 0",
    (
        "Session.release",
        "epsilon inf",
    ): "ValueError: Session.release: epsilon must be finite and > 0",
    (
        "Session.release",
        "epsilon -inf",
    ): "ValueError: Session.release: epsilon must be finite and > 0",
    ("Session.release", "epsilon 0"): "ValueError: Session.release: epsilon must be finite and > 0",
    (
        "Session.release",
        "epsilon negative",
    ): "ValueError: Session.release: epsilon must be finite and > 0",
    ("Session.release", "epsilon huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.release",
        "delta str",
    ): "TypeError: Session.release: delta must be a number, not NoneType",
    (
        "Session.release",
        "delta bool",
    ): "TypeError: Session.release: delta must be a number, not bool",
    ("Session.release", "delta nan"): "ValueError: Session.release: delta must be in (0, 1)",
    ("Session.release", "delta inf"): "ValueError: Session.release: delta must be in (0, 1)",
    ("Session.release", "delta 0"): "ValueError: Session.release: delta must be in (0, 1)",
    ("Session.release", "delta 1"): "ValueError: Session.release: delta must be in (0, 1)",
    ("Session.release", "delta negative"): "ValueError: Session.release: delta must be in (0, 1)",
    ("Session.release", "delta huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.release",
        "sensitivity str",
    ): "TypeError: Session.release: sensitivity must be a number, not str",
    (
        "Session.release",
        "sensitivity bool",
    ): "TypeError: Session.release: sensitivity must be a number, not bool",
    (
        "Session.release",
        "sensitivity nan",
    ): "ValueError: Session.release: sensitivity must be finite and > 0",
    (
        "Session.release",
        "sensitivity inf",
    ): "ValueError: Session.release: sensitivity must be finite and > 0",
    (
        "Session.release",
        "sensitivity 0",
    ): "ValueError: Session.release: sensitivity must be finite and > 0",
    (
        "Session.release",
        "sensitivity negative",
    ): "ValueError: Session.release: sensitivity must be finite and > 0",
    (
        "Session.release",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "Session.release",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    ("Session.release", "sensitivity huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.release_count",
        "epsilon str",
    ): "TypeError: Session.release_count: epsilon must be a number, not str",
    (
        "Session.release_count",
        "epsilon bool",
    ): "TypeError: Session.release_count: epsilon must be a number, not bool",
    (
        "Session.release_count",
        "epsilon nan",
    ): "ValueError: Session.release_count: epsilon must be finite and > 0",
    (
        "Session.release_count",
        "epsilon inf",
    ): "ValueError: Session.release_count: epsilon must be finite and > 0",
    (
        "Session.release_count",
        "epsilon -inf",
    ): "ValueError: Session.release_count: epsilon must be finite and > 0",
    (
        "Session.release_count",
        "epsilon 0",
    ): "ValueError: Session.release_count: epsilon must be finite and > 0",
    (
        "Session.release_count",
        "epsilon negative",
    ): "ValueError: Session.release_count: epsilon must be finite and > 0",
    (
        "Session.release_count",
        "epsilon huge int",
    ): "OverflowError: int too large to convert to float",
    (
        "Session.release_count",
        "delta str",
    ): "TypeError: Session.release_count: delta must be a number, not NoneType",
    (
        "Session.release_count",
        "delta bool",
    ): "TypeError: Session.release_count: delta must be a number, not bool",
    (
        "Session.release_count",
        "delta nan",
    ): "ValueError: Session.release_count: delta must be in (0, 1)",
    (
        "Session.release_count",
        "delta inf",
    ): "ValueError: Session.release_count: delta must be in (0, 1)",
    (
        "Session.release_count",
        "delta 0",
    ): "ValueError: Session.release_count: delta must be in (0, 1)",
    (
        "Session.release_count",
        "delta 1",
    ): "ValueError: Session.release_count: delta must be in (0, 1)",
    (
        "Session.release_count",
        "delta negative",
    ): "ValueError: Session.release_count: delta must be in (0, 1)",
    ("Session.release_count", "delta huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.release_count",
        "sensitivity str",
    ): "TypeError: Session.release_count: sensitivity must be a number, not str",
    (
        "Session.release_count",
        "sensitivity bool",
    ): "TypeError: Session.release_count: sensitivity must be a number, not bool",
    (
        "Session.release_count",
        "sensitivity nan",
    ): "ValueError: Session.release_count: sensitivity must be finite and > 0",
    (
        "Session.release_count",
        "sensitivity inf",
    ): "ValueError: Session.release_count: sensitivity must be finite and > 0",
    (
        "Session.release_count",
        "sensitivity 0",
    ): "ValueError: Session.release_count: sensitivity must be finite and > 0",
    (
        "Session.release_count",
        "sensitivity negative",
    ): "ValueError: Session.release_count: sensitivity must be finite and > 0",
    (
        "Session.release_count",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "Session.release_count",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    (
        "Session.release_count",
        "sensitivity huge int",
    ): "OverflowError: int too large to convert to float",
    (
        "Session.estimator",
        "epsilon str",
    ): "TypeError: Session.estimator: epsilon must be a number, not str",
    (
        "Session.estimator",
        "epsilon bool",
    ): "TypeError: Session.estimator: epsilon must be a number, not bool",
    (
        "Session.estimator",
        "epsilon nan",
    ): "ValueError: Session.estimator: epsilon must be finite and > 0",
    (
        "Session.estimator",
        "epsilon inf",
    ): "ValueError: Session.estimator: epsilon must be finite and > 0",
    (
        "Session.estimator",
        "epsilon -inf",
    ): "ValueError: Session.estimator: epsilon must be finite and > 0",
    (
        "Session.estimator",
        "epsilon 0",
    ): "ValueError: Session.estimator: epsilon must be finite and > 0",
    (
        "Session.estimator",
        "epsilon negative",
    ): "ValueError: Session.estimator: epsilon must be finite and > 0",
    ("Session.estimator", "epsilon huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.estimator",
        "delta str",
    ): "TypeError: Session.estimator: delta must be a number, not NoneType",
    (
        "Session.estimator",
        "delta bool",
    ): "TypeError: Session.estimator: delta must be a number, not bool",
    ("Session.estimator", "delta nan"): "ValueError: Session.estimator: delta must be in (0, 1)",
    ("Session.estimator", "delta inf"): "ValueError: Session.estimator: delta must be in (0, 1)",
    ("Session.estimator", "delta 0"): "ValueError: Session.estimator: delta must be in (0, 1)",
    ("Session.estimator", "delta 1"): "ValueError: Session.estimator: delta must be in (0, 1)",
    (
        "Session.estimator",
        "delta negative",
    ): "ValueError: Session.estimator: delta must be in (0, 1)",
    ("Session.estimator", "delta huge int"): "OverflowError: int too large to convert to float",
    (
        "Session.estimator",
        "sensitivity str",
    ): "TypeError: Session.estimator: sensitivity must be a number, not str",
    (
        "Session.estimator",
        "sensitivity bool",
    ): "TypeError: Session.estimator: sensitivity must be a number, not bool",
    (
        "Session.estimator",
        "sensitivity nan",
    ): "ValueError: Session.estimator: sensitivity must be finite and > 0",
    (
        "Session.estimator",
        "sensitivity inf",
    ): "ValueError: Session.estimator: sensitivity must be finite and > 0",
    (
        "Session.estimator",
        "sensitivity 0",
    ): "ValueError: Session.estimator: sensitivity must be finite and > 0",
    (
        "Session.estimator",
        "sensitivity negative",
    ): "ValueError: Session.estimator: sensitivity must be finite and > 0",
    (
        "Session.estimator",
        "sensitivity below 1",
    ): "ValueError: release_cost: sensitivity must be >= 1, since one person changes a count by whole rows (got 0.5)",
    (
        "Session.estimator",
        "sensitivity above 10000",
    ): "ValueError: release_cost: sensitivity above 10000 is not supported (got 10001.0)",
    (
        "Session.estimator",
        "sensitivity huge int",
    ): "OverflowError: int too large to convert to float",
    (
        "Budget",
        "epsilon str",
    ): "TypeError: Budget: epsilon must be a float, int or Decimal, not str",
    (
        "command line",
        "epsilon str",
    ): "python -m ruvadarada_sql: argument --epsilon: not a number: 'x' (see --help)",
    (
        "command line budget",
        "epsilon str",
    ): "python -m ruvadarada_sql: argument --epsilon: not a number: 'x' (see --help)",
    (
        "demo",
        "epsilon str",
    ): "pipeline_demo: argument --query-epsilon: not a number: 'x' (see --help)",
    (
        "Budget",
        "epsilon bool",
    ): "TypeError: Budget: epsilon must be a float, int or Decimal, not bool",
    ("Budget", "epsilon nan"): "ValueError: Budget: epsilon must be finite",
    (
        "command line",
        "epsilon nan",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not nan (see --help)",
    (
        "command line budget",
        "epsilon nan",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not nan (see --help)",
    (
        "demo",
        "epsilon nan",
    ): "pipeline_demo: argument --query-epsilon: must be finite and > 0, not nan (see --help)",
    ("Budget", "epsilon inf"): "ValueError: Budget: epsilon must be finite",
    (
        "command line",
        "epsilon inf",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not inf (see --help)",
    (
        "command line budget",
        "epsilon inf",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not inf (see --help)",
    (
        "demo",
        "epsilon inf",
    ): "pipeline_demo: argument --query-epsilon: must be finite and > 0, not inf (see --help)",
    ("Budget", "epsilon -inf"): "ValueError: Budget: epsilon must be finite",
    (
        "command line",
        "epsilon -inf",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not -inf (see --help)",
    (
        "command line budget",
        "epsilon -inf",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not -inf (see --help)",
    (
        "demo",
        "epsilon -inf",
    ): "pipeline_demo: argument --query-epsilon: must be finite and > 0, not -inf (see --help)",
    ("Budget", "epsilon 0"): "ValueError: Budget: epsilon must be > 0",
    (
        "command line",
        "epsilon 0",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not 0 (see --help)",
    (
        "command line budget",
        "epsilon 0",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not 0 (see --help)",
    (
        "demo",
        "epsilon 0",
    ): "pipeline_demo: argument --query-epsilon: must be finite and > 0, not 0 (see --help)",
    ("Budget", "epsilon negative"): "ValueError: Budget: epsilon must be > 0",
    (
        "command line",
        "epsilon negative",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not -1 (see --help)",
    (
        "command line budget",
        "epsilon negative",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not -1 (see --help)",
    (
        "demo",
        "epsilon negative",
    ): "pipeline_demo: argument --query-epsilon: must be finite and > 0, not -1 (see --help)",
    ("Budget", "epsilon huge int"): "ok",
    (
        "command line",
        "epsilon huge int",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not 1e400 (see --help)",
    (
        "command line budget",
        "epsilon huge int",
    ): "python -m ruvadarada_sql: argument --epsilon: must be finite and > 0, not 1e400 (see --help)",
    (
        "demo",
        "epsilon huge int",
    ): "pipeline_demo: argument --query-epsilon: must be finite and > 0, not 1e400 (see --help)",
    (
        "Budget",
        "delta str",
    ): "TypeError: Budget: delta must be a float, int or Decimal, not NoneType",
    (
        "command line",
        "delta str",
    ): "python -m ruvadarada_sql: argument --delta: not a number: 'x' (see --help)",
    (
        "command line budget",
        "delta str",
    ): "python -m ruvadarada_sql: argument --delta: not a number: 'x' (see --help)",
    ("demo", "delta str"): "pipeline_demo: argument --delta: not a number: 'x' (see --help)",
    ("Budget", "delta bool"): "TypeError: Budget: delta must be a float, int or Decimal, not bool",
    ("Budget", "delta nan"): "ValueError: Budget: delta must be finite",
    (
        "command line",
        "delta nan",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not nan (see --help)",
    (
        "command line budget",
        "delta nan",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not nan (see --help)",
    (
        "demo",
        "delta nan",
    ): "pipeline_demo: argument --delta: must be in (0, 1), not nan (see --help)",
    ("Budget", "delta inf"): "ValueError: Budget: delta must be finite",
    (
        "command line",
        "delta inf",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not inf (see --help)",
    (
        "command line budget",
        "delta inf",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not inf (see --help)",
    (
        "demo",
        "delta inf",
    ): "pipeline_demo: argument --delta: must be in (0, 1), not inf (see --help)",
    ("Budget", "delta 0"): "ok",
    (
        "command line",
        "delta 0",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not 0 (see --help)",
    (
        "command line budget",
        "delta 0",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not 0 (see --help)",
    ("demo", "delta 0"): "pipeline_demo: argument --delta: must be in (0, 1), not 0 (see --help)",
    ("Budget", "delta 1"): "ValueError: Budget: delta must be in [0, 1)",
    (
        "command line",
        "delta 1",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not 1 (see --help)",
    (
        "command line budget",
        "delta 1",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not 1 (see --help)",
    ("demo", "delta 1"): "pipeline_demo: argument --delta: must be in (0, 1), not 1 (see --help)",
    ("Budget", "delta negative"): "ValueError: Budget: delta must be in [0, 1)",
    (
        "command line",
        "delta negative",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not -1e-5 (see --help)",
    (
        "command line budget",
        "delta negative",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not -1e-5 (see --help)",
    (
        "demo",
        "delta negative",
    ): "pipeline_demo: argument --delta: must be in (0, 1), not -1e-5 (see --help)",
    ("Budget", "delta huge int"): "ValueError: Budget: delta must be in [0, 1)",
    (
        "command line",
        "delta huge int",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not 1e400 (see --help)",
    (
        "command line budget",
        "delta huge int",
    ): "python -m ruvadarada_sql: argument --delta: must be in (0, 1), not 1e400 (see --help)",
    (
        "demo",
        "delta huge int",
    ): "pipeline_demo: argument --delta: must be in (0, 1), not 1e400 (see --help)",
    (
        "command line",
        "sensitivity str",
    ): "python -m ruvadarada_sql: argument --sensitivity: not a number: 'x' (see --help)",
    (
        "command line",
        "sensitivity nan",
    ): "python -m ruvadarada_sql: argument --sensitivity: must be finite and > 0, not nan (see --help)",
    (
        "command line",
        "sensitivity inf",
    ): "python -m ruvadarada_sql: argument --sensitivity: must be finite and > 0, not inf (see --help)",
    (
        "command line",
        "sensitivity 0",
    ): "python -m ruvadarada_sql: argument --sensitivity: must be finite and > 0, not 0 (see --help)",
    (
        "command line",
        "sensitivity negative",
    ): "python -m ruvadarada_sql: argument --sensitivity: must be finite and > 0, not -1 (see --help)",
    ("command line", "sensitivity below 1"): "ok",
    ("command line", "sensitivity above 10000"): "ok",
    (
        "command line",
        "sensitivity huge int",
    ): "python -m ruvadarada_sql: argument --sensitivity: must be finite and > 0, not 1e400 (see --help)",
}

ACTUAL = actual_table()


@pytest.mark.parametrize("key", list(EXPECTED))
def test_each_entry_point_names_each_mistake(key: tuple[str, str]) -> None:
    assert ACTUAL[key] == EXPECTED[key]


def test_the_table_covers_every_entry_point_and_mistake() -> None:
    assert set(ACTUAL) == set(EXPECTED)
