"""What every entry point says for each mistake in a release's epsilon, delta
and sensitivity, and in a budget's total: one table of entry points against
one table of mistakes.
"""

from __future__ import annotations

import contextlib
import decimal
import importlib.util
import io
import math
import threading
from collections.abc import Callable
from decimal import Decimal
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
    """'TypeError: message' (first line) and the like, or 'ok'."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
        kinds = (rs.UnboundedQueryError, TypeError, ValueError, type(exc))
        kind = next(kind for kind in kinds if isinstance(exc, kind))
        return f"{kind.__name__}: {str(exc).splitlines()[0]}"
    return "ok"


def offline_session() -> rs.Session:
    """A session whose connection is never reached: every call below is
    refused on its arguments before it would use one."""
    session = object.__new__(rs.Session)
    session._connection = None
    session._budget = rs.Budget(10**6, 0.5)
    session._lock = threading.Lock()
    session._road = None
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
        "Budget.fits": lambda: rs.Budget(10**6, 0.5, composition="adaptive").fits(e, d, s),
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
    "Budget.fits",
    "resize",
    "Session.cost",
    "Session.release",
    "Session.release_count",
    "Session.estimator",
]


def cli_release(name: str, text: str) -> str:
    values = {"epsilon": "1", "delta": "1e-5", "sensitivity": "1", name: text}
    argv = [f"--{key}={value}" for key, value in values.items()]
    return command_line(
        _cli._parser(_cli.MODULE_PROG).parse_args, ["release", "--ledger", "b", *argv, "SELECT 1"]
    )


def cli_budget(name: str, text: str) -> str:
    values = {"epsilon": "1", "delta": "1e-5", name: text}
    argv = [f"--{key}={value}" for key, value in values.items()]
    return command_line(_cli._parser(_cli.MODULE_PROG).parse_args, ["budget", "create", "b", *argv])


def demo_release(name: str, text: str) -> str:
    option = "--query-epsilon" if name == "epsilon" else "--delta"
    return command_line(demo.main, [f"{option}={text}"])


def total_call(entry: str, name: str, value: object) -> Callable[[], object]:
    arguments = {"epsilon": 1.0, "delta": 1e-5, name: value}
    return {"Budget": lambda: rs.Budget(**arguments)}[entry]


def cases() -> list[tuple[str, str]]:
    """Every (entry point, mistake) that the entry point can be given."""
    table = []
    for mistake, (name, _, text) in MISTAKES.items():
        table += [(entry, mistake) for entry in RELEASE_ENTRIES]
        if name != "sensitivity":
            table.append(("Budget", mistake))
        if text is not None:
            table.append(("command line", mistake))
            if name != "sensitivity":
                table += [("command line budget", mistake), ("demo", mistake)]
    return table


def actual(entry: str, mistake: str) -> str:
    name, value, text = MISTAKES[mistake]
    if entry in RELEASE_ENTRIES:
        return outcome(release_call(entry, {**VALID, name: value}))
    if entry == "Budget":
        return outcome(total_call("Budget", name, value))
    assert text is not None
    line = {"command line": cli_release, "command line budget": cli_budget, "demo": demo_release}[
        entry
    ](name, text)
    return line or "ok"


CONDITIONS = {
    "epsilon": "epsilon must be finite and > 0",
    "delta": "delta must be in (0, 1)",
    "sensitivity": "sensitivity must be in [1, 10000]",
}
# A budget's total delta may be 0.
TOTAL_CONDITIONS = {**CONDITIONS, "delta": "delta must be in [0, 1)"}


def expected(entry: str, mistake: str) -> str:
    """One message for each mistake, wherever it is made."""
    name, value, text = MISTAKES[mistake]
    infinite = mistake.endswith(("inf", "huge int"))
    if entry in ("command line", "command line budget", "demo"):
        prefix = {"demo": "pipeline_demo"}.get(entry, "python -m ruvadarada_sql")
        option = "--query-epsilon" if entry == "demo" and name == "epsilon" else f"--{name}"
        if text == "x":
            condition = f"{name} must be a number, not 'x'"
        elif entry == "command line budget":
            if mistake == "delta 0":
                return "ok"
            condition = TOTAL_CONDITIONS[name]
        else:
            condition = CONDITIONS[name]
        return f"{prefix}: argument {option}: {condition} (see --help)"
    if entry == "Budget":
        if isinstance(value, (str, bool, type(None))):
            kind = type(value).__name__
            return f"TypeError: Budget: {name} must be a float, an int or a Decimal, not {kind}"
        if mistake == "delta 0":
            return "ok"
        return f"ValueError: Budget: {TOTAL_CONDITIONS[name]}"
    if isinstance(value, (str, bool, type(None))):
        return f"TypeError: {entry}: {name} must be a float or an int, not {type(value).__name__}"
    if entry == "resize" and infinite and name != "delta":
        return f"UnboundedQueryError: resize refused (non_finite_budget): {CONDITIONS[name]}"
    return f"ValueError: {entry}: {CONDITIONS[name]}"


@pytest.mark.parametrize("entry, mistake", cases())
def test_each_entry_point_gives_each_mistake_its_one_message(entry: str, mistake: str) -> None:
    assert actual(entry, mistake) == expected(entry, mistake)


# --------------------------------------------------------------------------
# The value itself


def test_the_value_is_frozen_unpacks_and_owns_its_cost_and_draw() -> None:
    parameters = rs.ReleaseParameters(1, 1e-5, who="somewhere")
    assert tuple(parameters) == (1.0, 1e-5, 1.0)
    assert type(parameters.epsilon) is float
    assert parameters == rs.ReleaseParameters(1.0, 1e-5, 1.0)
    assert parameters.cost() == rs.release_cost(1.0, 1e-5)
    assert all(0 <= parameters.draw() <= 38 for _ in range(200))
    with pytest.raises(AttributeError):
        parameters.epsilon = 2.0  # type: ignore[misc]
    with pytest.raises(ValueError, match="^somewhere: the noise of these parameters can exceed"):
        rs.ReleaseParameters(1e-300, 1e-5, who="somewhere").cost()


def test_a_total_far_above_its_charges_keeps_exact_sums() -> None:
    budget = rs.Budget(1e300, 0.5)
    budget.charge(0.1, 1e-7)
    with decimal.localcontext(prec=400):
        assert budget.remaining.epsilon == Decimal("1e300") - Decimal("0.1")
    with pytest.raises(ValueError, match="^Budget: epsilon must be finite and > 0"):
        rs.Budget(Decimal("1e-400"), 0.5)
