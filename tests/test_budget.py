"""Charges and budgets without a server: release_cost against the exact law of
truncated_laplace and against dp-accounting, Cost arithmetic, and Budget as a
filter (exact sums at the boundary, refusals that charge nothing, threads,
pickling, copying and fork).
"""

from __future__ import annotations

import copy
import decimal
import hashlib
import importlib.util
import math
import os
import pickle
import subprocess
import sys
import threading
from datetime import UTC, datetime
from decimal import ROUND_CEILING, Decimal
from pathlib import Path
from types import ModuleType

import mpmath
import pytest

import ruvadarada_sql as rs
from helpers import check_misuse, in_child
from ruvadarada_sql import _mechanism
from ruvadarada_sql._parameters import estimator_cost

ROOT = Path(__file__).resolve().parent.parent


def load_figures() -> ModuleType:
    path = ROOT / "docs" / "privacy_figures.py"
    found = importlib.util.spec_from_file_location("privacy_figures", path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules.setdefault("privacy_figures", module)
    found.loader.exec_module(module)
    return module


figures = load_figures()


# --------------------------------------------------------------------------
# The exact law, every cell visited


def shifted(pmf: list[float], shift: int) -> list[float]:
    return [0.0] * shift + list(pmf)


def exact_delta(epsilon: float, delta: float, sensitivity: float) -> float:
    """The hockey-stick divergence at e^epsilon of the sampler's output law,
    largest over both directions and every whole shift 1..floor(sensitivity),
    summed over every output (docs/privacy_figures.py's law)."""
    pmf = figures.truncated_laplace_pmf(epsilon, delta, sensitivity)
    worst = 0.0
    for shift in range(1, math.floor(sensitivity) + 1):
        lower, upper = list(pmf), shifted(pmf, shift)
        worst = max(
            worst,
            figures.hockey_stick(lower, upper, epsilon),
            figures.hockey_stick(upper, lower, epsilon),
        )
    return worst


def ceil4(value: float) -> Decimal:
    """value rounded up to four significant digits."""
    exact = Decimal(value)
    step = Decimal(1).scaleb(exact.adjusted() - 3)
    return exact.quantize(step, rounding=ROUND_CEILING).normalize()


def assert_charges(epsilon: float, delta: float, sensitivity: float) -> Decimal:
    """The charged delta is at least the exact one, and above it by little
    more than the rounding up to four digits (and, for the tiny deltas of the
    hard cut, the allowance for the engine's grid)."""
    charged = rs.release_cost(epsilon, delta, sensitivity).delta
    exact = exact_delta(epsilon, delta, sensitivity)
    assert Decimal(exact) <= charged, (epsilon, delta, sensitivity)
    assert float(charged) <= exact * 1.0011 + allowance(epsilon, delta, sensitivity), (
        epsilon,
        delta,
        sensitivity,
        exact,
    )
    return charged


def allowance(epsilon: float, delta: float, sensitivity: float) -> float:
    """What a charge may add to the continuous law's delta for the sampler's
    doubles (docs/budget.md), with room for the rounding of the figures."""
    law = _mechanism._Law(epsilon, delta, sensitivity)
    assert law.bounded()
    return (1.0 + math.exp(epsilon)) * (law.sampler_allowance() * 1.01 + 1e-14)


@pytest.mark.parametrize(
    "epsilon, delta, sensitivity, charged",
    [
        (1.0, 1e-5, 1.0, "0.00001128"),  # cosh(1/2) times the delta asked
        (1.0, 1e-5, 2.0, "0.00001032"),
        (0.1, 1e-7, 1.0, "1.002E-7"),
        (2.0, 1e-5, 1.0, "0.00001544"),
    ],
)
def test_the_documented_figures(
    epsilon: float, delta: float, sensitivity: float, charged: str
) -> None:
    assert assert_charges(epsilon, delta, sensitivity) == Decimal(charged)


@pytest.mark.parametrize("asked", [1e-12, 1e-14, 1e-16])
def test_below_1e_11_the_hard_cut_dominates(asked: float) -> None:
    # About 1.72e-12 from the continuous law, and up to 0.14e-12 for the
    # sampler's grid of doubles.
    charged = assert_charges(1.0, asked, 1.0)
    assert Decimal("1.7E-12") <= charged <= Decimal("1.9E-12")


@pytest.mark.parametrize("epsilon", figures.PRIVACY_EPSILONS)
@pytest.mark.parametrize("delta", figures.PRIVACY_DELTAS)
def test_the_table_of_the_privacy_page(epsilon: float, delta: float) -> None:
    given = figures.actual_delta(figures.truncated_laplace_pmf(epsilon, delta), epsilon)
    charged = assert_charges(epsilon, delta, 1.0)
    assert charged == ceil4(given)


@pytest.mark.parametrize("epsilon", [0.05, 0.3, 1.0, 3.0, 8.0])
@pytest.mark.parametrize("delta", [0.2, 1e-3, 1e-6, 1e-9, 1e-13])
@pytest.mark.parametrize("sensitivity", [1.0, 2.0, 3.5, 5.0])
def test_charges_bound_the_exact_law_from_above(
    epsilon: float, delta: float, sensitivity: float
) -> None:
    # The charge visits a dozen cells per shift; the reference visits all.
    assert_charges(epsilon, delta, sensitivity)


def continuous_law(epsilon: float, delta: float, sensitivity: float) -> list[mpmath.mpf]:
    """The output masses of the continuous law to 40 digits, from the
    sampler's doubles eta0, beta and W."""
    eta0 = mpmath.mpf(figures.shift(epsilon, delta, sensitivity))
    beta = mpmath.mpf(sensitivity / epsilon)
    w = mpmath.mpf(figures.W)
    cut = 1 - 2 * w
    reach = -mpmath.log(cut) * beta
    lower, upper = eta0 - reach, eta0 + reach

    def below(y: mpmath.mpf) -> mpmath.mpf:  # P(eta < y)
        if y <= lower:
            return mpmath.mpf(0)
        if y <= eta0:
            return (mpmath.exp((y - eta0) / beta) - cut) / (4 * w)
        if y < upper:
            return 1 - (mpmath.exp((eta0 - y) / beta) - cut) / (4 * w)
        return mpmath.mpf(1)

    top = max(int(mpmath.floor(upper + mpmath.mpf(0.5))), 0)
    edges = [below(mpmath.mpf(k) + mpmath.mpf(0.5)) for k in range(top)]
    cumulative = [mpmath.mpf(0), *edges, mpmath.mpf(1)]
    return [cumulative[k + 1] - cumulative[k] for k in range(top + 1)]


def hockey_stick_40(p: list[mpmath.mpf], q: list[mpmath.mpf], epsilon: float) -> mpmath.mpf:
    factor = mpmath.exp(mpmath.mpf(epsilon))
    zero = mpmath.mpf(0)
    size = max(len(p), len(q))
    terms = (
        (p[x] if x < len(p) else zero) - factor * (q[x] if x < len(q) else zero)
        for x in range(size)
    )
    return mpmath.fsum(term for term in terms if term > 0)


@pytest.mark.parametrize(
    "epsilon, delta, sensitivity",
    [(1.0, 1e-14, 1.0), (0.1, 1e-13, 5.0), (1.0, 1e-5, 3.0), (4.0, 0.3, 2.0), (0.7, 1e-9, 4.0)],
)
def test_each_direction_and_shift_on_its_own(
    epsilon: float, delta: float, sensitivity: float
) -> None:
    # Where the two cuts give away about as much, the larger direction hides
    # a fault in the other: each is held, to 40 digits, to the continuous law
    # summed over every output.
    law = _mechanism._Law(epsilon, delta, sensitivity)
    assert law.bounded()
    with mpmath.workdps(40):
        pmf = continuous_law(epsilon, delta, sensitivity)
        assert len(pmf) == law.top + 1
        for shift in range(1, math.floor(sensitivity) + 1):
            lower, upper = list(pmf), [mpmath.mpf(0)] * shift + pmf
            for large, exact in (
                (False, hockey_stick_40(lower, upper, epsilon)),
                (True, hockey_stick_40(upper, lower, epsilon)),
            ):
                bound = _mechanism._direction(law, shift, math.exp(epsilon), large)
                # The ordinary pairs it skips give at most what the rounded
                # beta lets their ratio exceed e^epsilon by, which _delta adds.
                excess = math.exp(epsilon) * (epsilon + 1.0) * 2.0**-51
                assert float(exact) <= bound + excess, (shift, large)
                assert bound <= float(exact) * (1 + 1e-9) + 1e-30, (shift, large)


def accountant_delta(pmf: list[float], epsilon: float, shift: int, pessimistic: bool) -> float:
    from dp_accounting.pld import privacy_loss_distribution as pld

    def log_pmf(offset: int) -> dict[int, float]:
        return {k + offset: math.log(p) for k, p in enumerate(pmf) if p > 0.0}

    distribution = pld.from_two_probability_mass_functions(
        log_pmf(0),
        log_pmf(shift),
        pessimistic_estimate=pessimistic,
        value_discretization_interval=1e-9,
        symmetric=False,
    )
    return float(distribution.get_delta_for_epsilon(epsilon))


@pytest.mark.parametrize(
    "epsilon, delta, sensitivity",
    [(1.0, 1e-5, 1.0), (1.0, 1e-5, 2.0), (0.5, 1e-6, 5.0), (1.0, 1e-14, 1.0), (0.3, 1e-14, 2.0)],
)
def test_dp_accounting_agrees(epsilon: float, delta: float, sensitivity: float) -> None:
    pytest.importorskip("dp_accounting", reason="dp-accounting is not installed")
    pmf = figures.truncated_laplace_pmf(epsilon, delta, sensitivity)
    shifts = range(1, math.floor(sensitivity) + 1)
    # The accountant rounds each privacy loss to a 1e-9 grid, down in its
    # optimistic estimate: that one is a lower bound of the exact delta, and
    # close to it. (Its pessimistic estimate is far above at tiny deltas.)
    optimistic = max(accountant_delta(pmf, epsilon, s, pessimistic=False) for s in shifts)
    charged = float(rs.release_cost(epsilon, delta, sensitivity).delta)
    assert optimistic <= charged <= optimistic * 1.0011 + allowance(epsilon, delta, sensitivity)


# --------------------------------------------------------------------------
# release_cost: arguments and the edges of the law


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 1e-5), "release_cost: epsilon must be finite and > 0"),
        ((-1.0, 1e-5), "release_cost: epsilon must be finite and > 0"),
        ((math.nan, 1e-5), "release_cost: epsilon must be finite and > 0"),
        ((0.0, 2.0), "release_cost: epsilon must be finite and > 0"),
        ((1.0, 0.0), "release_cost: delta must be in (0, 1)"),
        ((1.0, 1.0), "release_cost: delta must be in (0, 1)"),
        ((1.0, math.nan), "release_cost: delta must be in (0, 1)"),
        ((1.0, 2.0, -1.0), "release_cost: delta must be in (0, 1)"),
        ((1.0, 1e-5, 0.0), "release_cost: sensitivity must be in [1, 10000]"),
        ((1.0, 1e-5, math.nan), "release_cost: sensitivity must be in [1, 10000]"),
        ((math.inf, 1e-5), "release_cost: epsilon must be finite and > 0"),
        ((10**400, 1e-5), "release_cost: epsilon must be finite and > 0"),
        ((1.0, 1e-5, math.inf), "release_cost: sensitivity must be in [1, 10000]"),
        ((1.0, 1e-5, 10_001.0), "release_cost: sensitivity must be in [1, 10000]"),
        ((1e-300, 1e-5), "release_cost: the noise of these parameters can exceed 2**52"),
    ],
)
def test_refused_values(args: tuple[float, ...], message: str) -> None:
    with pytest.raises(ValueError) as refused:
        rs.release_cost(*args)
    assert str(refused.value).startswith(message)


@pytest.mark.parametrize(
    "args", [("1", 1e-5), (1.0, None), (1.0, 1e-5, "1"), (True, 1e-5), (Decimal(1), 1e-5)]
)
def test_refused_types(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="^release_cost: "):
        rs.release_cost(*args)


def test_the_callers_decimal_context_changes_no_charge() -> None:
    expected = rs.release_cost(1.0, 1e-5, 3.0)
    left = rs.Cost(Decimal("0.1"), Decimal("0.00001") - 3 * rs.release_cost(0.3, 1e-7).delta)
    budget = rs.Budget(1.0, 1e-5)
    with decimal.localcontext(decimal.Context(prec=2, rounding=decimal.ROUND_FLOOR)):
        _mechanism.law_delta.cache_clear()
        assert rs.release_cost(1.0, 1e-5, 3.0) == expected
        for _ in range(3):
            budget.charge(0.3, 1e-7)
        assert budget.remaining == left


def test_epsilon_is_charged_as_written() -> None:
    assert rs.release_cost(0.1, 1e-5).epsilon == Decimal("0.1")
    assert rs.release_cost(1, 1e-5) == rs.release_cost(1.0, 1e-5)
    assert rs.release_cost(0.1 + 0.2, 1e-5).epsilon == Decimal("0.30000000000000004")


def test_a_sensitivity_is_a_whole_change_of_the_count() -> None:
    # A count changes by whole units: 2.5 allows changes of 1 and 2. Below 1
    # no whole change is left, which would charge no delta at all: refused.
    assert rs.release_cost(1.0, 1e-5, 2.5).delta == ceil4(exact_delta(1.0, 1e-5, 2.5))
    with pytest.raises(ValueError, match=r"sensitivity must be in \[1, 10000\]"):
        rs.release_cost(1.0, 1e-5, 0.5)


@pytest.mark.parametrize(
    "epsilon, delta",
    [
        (800.0, 0.5),  # e^epsilon overflows: every sample is 0
        (50.0, 1e-5),  # every sample is 0 or 1: neighbours' outputs barely meet
    ],
)
def test_a_release_that_gives_the_count_away_costs_delta_1(epsilon: float, delta: float) -> None:
    assert rs.release_cost(epsilon, delta).delta == 1


def test_a_cut_above_one_half_charges_what_the_cut_gives_away() -> None:
    # delta = 1e-13 at epsilon 0.1 and sensitivity 5: no sample is 0, and only
    # the lowest samples of c tell it from c + 5.
    assert_charges(0.1, 1e-13, 5.0)
    assert figures.truncated_laplace_pmf(0.1, 1e-13, 5.0)[0] == 0.0


def test_large_supports_stay_cheap() -> None:
    # About 5.4e8 outputs and 10000 shifts: the charge visits a dozen cells per
    # shift (a hang check, not a speed target).
    cost = rs.release_cost(1e-3, 1e-5, 10_000.0)
    assert Decimal("1E-5") <= cost.delta <= Decimal("1.05E-5")


@pytest.mark.parametrize(
    "epsilon, delta, sensitivity",
    [
        (1e-3, 5e-324, 10_000.0),  # the smallest delta, the most shifts: eta0 near 7.4e9
        (709.0, 1e-300, 1.0),  # e^epsilon just below overflow
        (1e-5, 1e-300, 10_000.0),  # noise near 2^41
        (1.0, 0.999999, 1.0),  # eta0 below 0: almost every sample is 0
        (1e-9, 0.5, 1.0),  # beta = 1e9: the grid of doubles dominates
    ],
)
def test_extreme_arguments_give_a_charge_in_0_1(
    epsilon: float, delta: float, sensitivity: float
) -> None:
    charged = rs.release_cost(epsilon, delta, sensitivity).delta
    assert 0 < charged <= 1


def test_the_grid_of_doubles_is_charged_where_it_matters() -> None:
    # At epsilon / sensitivity = 1e-9 each output carries about 5e-10 of mass,
    # a few million points of the engine's grid, and the grid's granularity
    # is charged: far more than the continuous law's 1e-5.
    by_the_law = 1e-5 * math.cosh(0.5e-9)
    assert rs.release_cost(1e-9, 1e-5).delta > Decimal(2 * by_the_law)
    # At epsilon / sensitivity = 1e-6 the grid adds about 0.3%.
    assert rs.release_cost(1e-6, 1e-5).delta == Decimal("1.003E-5")


# --------------------------------------------------------------------------
# Cost


def test_costs_add_and_multiply_exactly() -> None:
    tenth = rs.Cost(Decimal("0.1"), Decimal("1E-7"))
    zero = rs.Cost(Decimal(0), Decimal(0))
    assert sum([tenth] * 10, zero) == rs.Cost(Decimal(1), Decimal("1E-6"))
    assert tenth * 10 == 10 * tenth == rs.Cost(Decimal(1), Decimal("0.000001"))
    assert tenth * 0 == rs.Cost(Decimal(0), Decimal(0))
    with pytest.raises(ValueError):
        tenth * -1
    with pytest.raises(TypeError):
        tenth * 1.5
    with pytest.raises(TypeError):
        tenth * True
    with pytest.raises(TypeError):
        rs.Cost(0.1, Decimal(0))
    with pytest.raises(ValueError):
        rs.Cost(Decimal(-1), Decimal(0))
    with pytest.raises(ValueError):
        rs.Cost(Decimal("NaN"), Decimal(0))


# --------------------------------------------------------------------------
# Budget


def test_ten_tenths_fit_one_exactly_and_an_eleventh_does_not() -> None:
    budget = rs.Budget(1.0, 1e-5)
    for _ in range(10):
        budget.charge(0.1, 1e-8)
    assert budget.spent.epsilon == 1
    assert budget.remaining.epsilon == 0
    spent = budget.spent
    with pytest.raises(rs.BudgetExceededError) as refused:
        budget.charge(0.1, 1e-8, what="the eleventh")
    assert budget.spent == spent and len(budget.history) == 10
    error = refused.value
    assert isinstance(error, ValueError)
    assert error.asked == rs.release_cost(0.1, 1e-8)
    assert error.remaining == budget.remaining
    assert str(error) == (
        "privacy budget exceeded: the eleventh would cost epsilon=0.1, delta=1.002E-8,"
        " but only epsilon=0, delta=0.0000098998 is left"
    )


def test_decimal_sums_where_floats_would_overspend() -> None:
    # 0.1 + 0.2 > 0.3 in floats.
    budget = rs.Budget(0.3, 1e-5)
    budget.charge(0.1, 1e-8)
    budget.charge(0.2, 1e-8)
    assert budget.spent.epsilon == Decimal("0.3")
    assert budget.remaining.epsilon == 0


def test_delta_at_the_boundary() -> None:
    one = rs.release_cost(1.0, 1e-5)
    budget = rs.Budget(10, one.delta * 3)
    budget.charge(1.0, 1e-5, times=2)
    assert budget.check(1.0, 1e-5) == one
    budget.charge(1.0, 1e-5)
    assert budget.remaining.delta == 0
    with pytest.raises(rs.BudgetExceededError):
        budget.check(1.0, 1e-5)
    with pytest.raises(rs.BudgetExceededError):
        budget.charge(1.0, 1e-5)
    assert budget.spent == one * 3


def test_times_charges_all_or_nothing() -> None:
    budget = rs.Budget(1.0, 1e-5)
    assert budget.cost(0.25, 1e-7, times=4) == rs.release_cost(0.25, 1e-7) * 4
    with pytest.raises(rs.BudgetExceededError):
        budget.charge(0.25, 1e-7, times=5)
    assert budget.spent == rs.Cost(Decimal(0), Decimal(0)) and budget.history == ()
    charge = budget.charge(0.25, 1e-7, times=4)
    assert charge.cost == budget.spent
    assert budget.spent.epsilon == 1


def test_preview_and_check_charge_nothing() -> None:
    budget = rs.Budget(1.0, 1e-5)
    assert budget.cost(2.0, 1e-5) == rs.release_cost(2.0, 1e-5)
    assert budget.check(0.5, 1e-6) == rs.release_cost(0.5, 1e-6)
    with pytest.raises(rs.BudgetExceededError):
        budget.check(2.0, 1e-5)
    assert budget.spent == rs.Cost(Decimal(0), Decimal(0)) and budget.history == ()


def test_history_keeps_what_when_cost_and_a_hash_never_the_statement() -> None:
    budget = rs.Budget(1.0, 1e-5)
    before = datetime.now(UTC)
    first = budget.charge(0.5, 1e-6, what="orders by region", statement="SELECT region FROM orders")
    second = budget.charge(0.25, 1e-6, 2.0)
    assert budget.history == (first, second)
    assert first.what == "orders by region" and second.what == "release"
    assert first.statement_hash == hashlib.sha256(b"SELECT region FROM orders").hexdigest()
    assert second.statement_hash is None
    assert before <= first.at <= second.at <= datetime.now(UTC)
    assert first.at.tzinfo is UTC
    assert first.cost == rs.release_cost(0.5, 1e-6)
    assert second.cost == rs.release_cost(0.25, 1e-6, 2.0)
    assert set(rs.Charge.__dataclass_fields__) == {"what", "at", "cost", "statement_hash"}
    with pytest.raises(AttributeError):
        first.what = "x"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: rs.Budget("1", 1e-5), TypeError),
        (lambda: rs.Budget(1.0, True), TypeError),
        (lambda: rs.Budget(0.0, 1e-5), ValueError),
        (lambda: rs.Budget(math.inf, 1e-5), ValueError),
        (lambda: rs.Budget(1.0, 1.0), ValueError),
        (lambda: rs.Budget(1.0, -1e-5), ValueError),
        (lambda: rs.Budget(Decimal("NaN"), 1e-5), ValueError),
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 1e-5, what=None), TypeError),
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 1e-5, statement=b"x"), TypeError),
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 1e-5, times=0), ValueError),
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 1e-5, times=2.0), TypeError),
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 1e-5, times=True), TypeError),
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 0.0), ValueError),
        (lambda: rs.Budget(1.0, 1e-5).check(1.0, 1e-5, "1"), TypeError),
        # A label no text column can hold.
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 1e-5, what="\udcff"), ValueError),
        (lambda: rs.Budget(1.0, 1e-5).charge(1.0, 1e-5, what="a\x00b"), ValueError),
        # More digits than the budget's exact sums can carry.
        (lambda: rs.Budget(Decimal("0." + "1" * 900), 0.5), ValueError),
        (
            lambda: rs.Budget(
                1.0, 1e-5, composition="adaptive", reserve=Decimal("0.000001" + "0" * 50 + "1")
            ),
            ValueError,
        ),
    ],
)
def test_refused_arguments(call: object, error: type[Exception]) -> None:
    with pytest.raises(error):
        call()


def test_the_total_is_taken_as_written() -> None:
    assert rs.Budget(0.1, 1e-5).total == rs.Cost(Decimal("0.1"), Decimal("0.00001"))
    assert rs.Budget(Decimal("0.75"), 0).total == rs.Cost(Decimal("0.75"), Decimal(0))
    assert str(rs.Budget(1, Decimal("-0")).total) == "epsilon=1, delta=0"


def test_many_threads_never_overspend() -> None:
    budget = rs.Budget(1.0, 1e-3)
    granted: list[int] = []
    refused: list[int] = []
    barrier = threading.Barrier(16)

    def worker() -> None:
        barrier.wait()
        for _ in range(20):
            try:
                budget.charge(0.01, 1e-7)
            except rs.BudgetExceededError:
                refused.append(1)
            else:
                granted.append(1)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker) for _ in range(16)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old)
    assert len(granted) == 100 and len(refused) == 220
    assert budget.spent.epsilon == 1 and len(budget.history) == 100


def test_budgets_are_process_bound_protocol_members() -> None:
    assert isinstance(rs.Budget(1.0, 1e-5), rs.PrivacyBudget)


@pytest.mark.parametrize("duplicate", [pickle.dumps, copy.copy, copy.deepcopy])
def test_a_budget_cannot_be_pickled_or_copied(duplicate: object) -> None:
    budget = rs.Budget(1.0, 1e-5)
    with pytest.raises(TypeError, match="cannot be pickled or copied"):
        duplicate(budget)


def charge_once(budget: rs.Budget) -> str:
    """In a forked child: what a charge and a check do there."""
    outcomes = []
    for attempt in (lambda: budget.charge(0.1, 1e-7), lambda: budget.check(0.1, 1e-7)):
        try:
            attempt()
        except RuntimeError as exc:
            outcomes.append(str(exc))
        else:
            outcomes.append("charged")
    return "\n".join(outcomes)


@pytest.mark.parametrize("charged_before", [False, True])
def test_a_forked_copy_refuses_to_charge(charged_before: bool) -> None:
    budget = rs.Budget(1.0, 1e-5)
    if charged_before:
        budget.charge(0.1, 1e-7)
    outcome = in_child(charge_once, budget)
    refusal = f"Budget: this budget was made in process {os.getpid()} and cannot charge"
    assert outcome.count(refusal) == 2, outcome
    # The parent's budget still charges.
    budget.charge(0.1, 1e-7)
    assert len(budget.history) == 1 + charged_before


def test_the_package_imports_without_psycopg() -> None:
    script = (
        "import sys; sys.modules['psycopg'] = None\n"
        "import ruvadarada_sql as rs\n"
        "rs.Budget(1.0, 1e-5).charge(0.5, 1e-6)\n"
        "try:\n"
        "    rs.Ledger.open(object(), 'b')\n"
        "except ModuleNotFoundError as exc:\n"
        "    print(exc)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True
    )
    assert "install the postgres extra (pip install '.[postgres]'" in done.stdout


# --------------------------------------------------------------------------
# docs/budget.md


def scientific(value: Decimal) -> str:
    """1.128e-5, as the page writes a charge."""
    mantissa, exponent = f"{value:e}".split("e")
    return f"{mantissa.rstrip('0').rstrip('.')}e{int(exponent)}"


def test_the_charges_table_of_the_page() -> None:
    page = (ROOT / "docs" / "budget.md").read_text(encoding="utf-8")
    table = page.split("<!-- charges begin -->\n")[1].split("\n<!-- charges end -->")[0]
    lines = table.splitlines()[2:]
    assert lines
    for line in lines:
        epsilon, asked, *charged = (cell.strip() for cell in line.strip("|").split("|"))
        expected = [
            scientific(rs.release_cost(float(epsilon), float(asked), sensitivity).delta)
            for sensitivity in (1.0, 2.0, 5.0)
        ]
        assert charged == expected, line


def releases_that_fit(budget: rs.Budget, epsilon: float, delta: float) -> int:
    count = 0
    while True:
        try:
            budget.charge(epsilon, delta)
        except rs.BudgetExceededError:
            return count
        count += 1


@pytest.mark.parametrize(
    "epsilon, delta, releases, by_delta",
    [(0.1, 1e-7, 10, 99), (0.01, 1e-7, 99, 99), (0.01, 9.9e-8, 100, 100)],
)
def test_what_a_realistic_budget_allows(
    epsilon: float, delta: float, releases: int, by_delta: int
) -> None:
    # The figures of docs/budget.md, for a budget of epsilon 1 and delta 1e-5.
    assert releases_that_fit(rs.Budget(1.0, 1e-5), epsilon, delta) == releases
    assert Decimal("1e-5") // rs.release_cost(epsilon, delta).delta == by_delta


# --------------------------------------------------------------------------
# The adaptive rule


def boundary(squares: Decimal, reserve: Decimal) -> mpmath.mpf:
    """The least total epsilon that admits releases whose epsilons squared
    add up to ``squares``: sqrt(2 ln(1/delta0) S) + S/2, to 50 digits."""
    with mpmath.workdps(50):
        s = mpmath.mpf(str(squares))
        return mpmath.sqrt(2 * mpmath.log(1 / mpmath.mpf(str(reserve))) * s) + s / 2


def decimal_of(value: mpmath.mpf, rounding: str) -> Decimal:
    """value to 20 significant digits, rounded up (ROUND_CEILING) or down."""
    with mpmath.workdps(50):
        text = mpmath.nstr(value, 40, min_fixed=-50, max_fixed=50)
    context = decimal.Context(prec=20, rounding=rounding)
    return context.plus(Decimal(text))


# Mixes of (epsilon, delta, sensitivity) releases, in the order charged.
MIXES = [
    [(0.1, 1e-8, 1.0)] * 3,
    [(0.05, 1e-8, 1.0), (0.02, 1e-9, 3.0), (0.1, 1e-7, 2.0), (0.01, 1e-9, 5.0)],
    [(0.25, 1e-6, 2.5), (0.003, 1e-9, 1.0), (0.3, 1e-7, 1.0)],
]


@pytest.mark.parametrize("mix", MIXES)
def test_the_release_that_fills_the_adaptive_filter_is_admitted_and_the_next_refused(
    mix: list[tuple[float, float, float]],
) -> None:
    reserve = Decimal("5E-7")
    squares = sum((Decimal(repr(e)) ** 2 for e, _, _ in mix), Decimal(0))
    needed = boundary(squares, reserve)
    # The least total (to 20 digits) that admits the whole mix, and the one
    # just below it, which refuses its last release.
    for rounding, admitted in ((decimal.ROUND_CEILING, len(mix)), (decimal.ROUND_FLOOR, None)):
        total = decimal_of(needed, rounding)
        if rounding == decimal.ROUND_FLOOR:
            total = total.next_minus(decimal.Context(prec=20))
        budget = rs.Budget(total, Decimal("0.01"), composition="adaptive", reserve=reserve)
        for e, d, s in mix[:-1]:
            budget.charge(e, d, s)
        last = mix[-1]
        if admitted is None:
            with pytest.raises(rs.BudgetExceededError):
                budget.charge(*last)
            assert budget.fits(*last) == 0
            continue
        assert budget.fits(*last) == 1
        budget.charge(*last)
        # Full: not even the smallest release of the mix fits now.
        smallest = min(mix)
        assert budget.fits(*smallest) == 0
        with pytest.raises(rs.BudgetExceededError):
            budget.charge(*smallest)
        assert len(budget.history) == len(mix)
        assert [charge.cost for charge in budget.history] == [rs.release_cost(*r) for r in mix]


def test_the_adaptive_rule_holds_the_deltas_to_delta_less_the_reserve() -> None:
    one = rs.release_cost(0.01, 1e-7, 2.0)
    reserve = Decimal("1E-6")
    budget = rs.Budget(10, reserve + 3 * one.delta, composition="adaptive", reserve=reserve)
    assert budget.fits(0.01, 1e-7, 2.0) == 3
    budget.charge(0.01, 1e-7, 2.0, times=3)
    with pytest.raises(rs.BudgetExceededError):
        budget.charge(0.01, 1e-7, 2.0)
    assert budget.spent.delta == budget.total.delta
    assert budget.remaining.delta == 0


def test_spent_and_remaining_under_the_adaptive_rule() -> None:
    budget = rs.Budget(1.0, 1e-5, composition="adaptive")
    assert (budget.composition, budget.reserve) == ("adaptive", Decimal("0.000005"))
    assert budget.spent == rs.Cost(Decimal(0), Decimal("0.000005"))
    budget.charge(0.05, 1e-8, times=2)
    budget.charge(0.1, 1e-8, 2.0)
    squares = Decimal("0.05") ** 2 * 2 + Decimal("0.1") ** 2
    exact = boundary(squares, Decimal("0.000005"))
    spent = budget.spent
    # Rounded up to 12 digits: at or above the exact value, and close to it.
    assert mpmath.mpf(str(spent.epsilon)) >= exact
    assert spent.epsilon <= decimal_of(exact, decimal.ROUND_CEILING) + Decimal("1E-11")
    deltas = 2 * rs.release_cost(0.05, 1e-8).delta + rs.release_cost(0.1, 1e-8, 2.0).delta
    assert spent.delta == Decimal("0.000005") + deltas
    assert budget.remaining == rs.Cost(1 - spent.epsilon, Decimal("0.00001") - spent.delta)
    # Each charge keeps its own cost; no charge shows the composed one.
    assert [charge.cost for charge in budget.history] == [
        rs.release_cost(0.05, 1e-8) * 2,
        rs.release_cost(0.1, 1e-8, 2.0),
    ]
    assert rs.Budget(1.0, 1e-5).composition == "basic" and rs.Budget(1.0, 0).reserve == 0


@pytest.mark.parametrize("composition", ["basic", "adaptive"])
@pytest.mark.parametrize(
    "epsilon, delta, sensitivity", [(0.1, 1e-7, 1.0), (0.03, 1e-9, 2.0), (0.2, 1e-6, 1.0)]
)
def test_fits_counts_the_releases_that_charging_admits(
    composition: str, epsilon: float, delta: float, sensitivity: float
) -> None:
    budget = rs.Budget(1.0, 1e-5, composition=composition)  # type: ignore[arg-type]
    budget.charge(0.05, 1e-8)
    expected = budget.fits(epsilon, delta, sensitivity)
    granted = 0
    while True:
        try:
            budget.charge(epsilon, delta, sensitivity)
        except rs.BudgetExceededError:
            break
        granted += 1
    assert granted == expected
    assert budget.fits(epsilon, delta, sensitivity) == 0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"composition": "advanced"}, ValueError, "composition must be 'basic' or 'adaptive'"),
        ({"composition": None}, TypeError, "composition must be a str"),
        ({"reserve": 1e-6}, ValueError, "a reserve is for composition='adaptive' only"),
        (
            {"composition": "adaptive", "delta": 0},
            ValueError,
            "composition='adaptive' needs delta > 0",
        ),
        ({"composition": "adaptive", "reserve": 0}, ValueError, "reserve must be in (0, delta)"),
        ({"composition": "adaptive", "reserve": 1e-5}, ValueError, "reserve must be in (0, del"),
        ({"composition": "adaptive", "reserve": -1e-6}, ValueError, "reserve must be in (0, de"),
        ({"composition": "adaptive", "reserve": math.nan}, ValueError, "reserve must be in (0,"),
        ({"composition": "adaptive", "reserve": "1e-6"}, TypeError, "reserve must be a float"),
    ],
)
def test_refused_rules(kwargs: dict[str, object], error: type[Exception], message: str) -> None:
    arguments = {"epsilon": 1.0, "delta": 1e-5, **kwargs}
    with pytest.raises(error) as refused:
        rs.Budget(**arguments)  # type: ignore[arg-type]
    assert str(refused.value).startswith(f"Budget: {message}")


def test_the_compositions_table_of_the_page() -> None:
    page = (ROOT / "docs" / "budget.md").read_text(encoding="utf-8")
    table = page.split("<!-- compositions begin -->\n")[1].split("\n<!-- compositions end -->")[0]
    lines = table.splitlines()[2:]
    assert lines
    for line in lines:
        epsilon, delta, basic, adaptive = (cell.strip() for cell in line.strip("|").split("|"))
        counts = [
            rs.Budget(1.0, 1e-5, composition=rule).fits(float(epsilon), float(delta))
            for rule in ("basic", "adaptive")
        ]
        assert [int(basic.replace(",", "")), int(adaptive.replace(",", ""))] == counts, line


def test_an_adaptive_budget_goes_four_times_as_far_with_small_releases() -> None:
    basic, adaptive = (rs.Budget(1.0, 1e-5, composition=rule) for rule in ("basic", "adaptive"))
    assert basic.fits(0.01, 1e-9) == 100
    assert 3.5 * 100 <= adaptive.fits(0.01, 1e-9) <= 4.5 * 100
    assert adaptive.fits(0.1, 1e-8) < basic.fits(0.1, 1e-8)


# --------------------------------------------------------------------------
# The estimator's joint charge


def partitions(total: int, most: int, parts: int) -> list[tuple[int, ...]]:
    """Non-increasing tuples of positive ints, each at most ``most``, sum at
    most ``total``, at most ``parts`` of them (the empty one excluded)."""
    found: list[tuple[int, ...]] = []
    for first in range(1, min(most, total) + 1):
        found.append((first,))
        if parts > 1:
            found += [(first, *rest) for rest in partitions(total - first, first, parts - 1)]
    return found


def brute_joint_delta(epsilon: float, delta: float, sensitivity: float, tables: int) -> float:
    """Every output vector of the moved counts summed, for every shift vector
    and both directions (docs/privacy_figures.py's law)."""
    import numpy as np

    pmf = np.array(figures.truncated_laplace_pmf(epsilon, delta, sensitivity))
    shifts = math.floor(sensitivity)
    worst = 0.0
    for vector in partitions(shifts, shifts, min(tables, shifts)):
        lower = upper = np.ones(1)
        for s in vector:
            at_c = np.concatenate([pmf, np.zeros(s)])
            at_c_plus_s = np.concatenate([np.zeros(s), pmf])
            lower = np.multiply.outer(lower, at_c)
            upper = np.multiply.outer(upper, at_c_plus_s)
        gamma = math.exp(epsilon)
        for p, q in ((lower, upper), (upper, lower)):
            terms = p - gamma * q
            worst = max(worst, float(np.sum(terms[terms > 0])))
    return worst


def joint_allowance(epsilon: float, delta: float, sensitivity: float, tables: int) -> float:
    law = _mechanism._Law(epsilon, delta, sensitivity)
    assert law.bounded()
    moved = min(tables, math.floor(sensitivity))
    return (1.0 + math.exp(epsilon)) * moved * (law.sampler_allowance() * 1.01 + 1e-14)


@pytest.mark.parametrize(
    "epsilon, delta, sensitivity, tables",
    [
        (1.0, 1e-3, 2.0, 2),
        (1.0, 1e-7, 2.0, 5),
        (2.0, 1e-2, 3.0, 3),
        (0.5, 1e-4, 3.5, 2),
        (1.0, 1e-13, 2.0, 2),  # the hard cut dominates
        (4.0, 0.3, 3.0, 3),  # most samples are 0
    ],
)
def test_the_joint_charge_against_every_output(
    epsilon: float, delta: float, sensitivity: float, tables: int
) -> None:
    cost = estimator_cost(rs.ReleaseParameters(epsilon, delta, sensitivity), tables)
    exact = brute_joint_delta(epsilon, delta, sensitivity, tables)
    assert cost.epsilon == Decimal(repr(epsilon))
    assert Decimal(exact) <= cost.delta
    bound = exact * 1.0011 + joint_allowance(epsilon, delta, sensitivity, tables)
    assert float(cost.delta) <= bound


def accountant_joint_delta(epsilon: float, delta: float, sensitivity: float, tables: int) -> float:
    """dp-accounting's optimistic estimate (a lower bound of the exact value):
    the counts' privacy-loss distributions composed, for every shift vector."""
    from dp_accounting.pld import privacy_loss_distribution as pld

    pmf = figures.truncated_laplace_pmf(epsilon, delta, sensitivity)

    def log_pmf(offset: int) -> dict[int, float]:
        return {k + offset: math.log(p) for k, p in enumerate(pmf) if p > 0.0}

    def one(shift: int, large: bool) -> pld.PrivacyLossDistribution:
        first, second = (log_pmf(shift), log_pmf(0)) if large else (log_pmf(0), log_pmf(shift))
        return pld.from_two_probability_mass_functions(
            first,
            second,
            pessimistic_estimate=False,
            value_discretization_interval=1e-5,
            symmetric=False,
        )

    shifts = math.floor(sensitivity)
    worst = 0.0
    for large in (False, True):
        single = {s: one(s, large) for s in range(1, shifts + 1)}
        for vector in partitions(shifts, shifts, min(tables, shifts)):
            joint = single[vector[0]]
            for s in vector[1:]:
                joint = joint.compose(single[s])
            worst = max(worst, float(joint.get_delta_for_epsilon(epsilon)))
    return worst


@pytest.mark.slow
@pytest.mark.parametrize(
    "epsilon, delta, sensitivity, tables",
    [(1.0, 1e-7, 5.0, 10), (1.0, 1e-7, 2.0, 10), (0.5, 1e-6, 4.0, 3)],
)
def test_the_joint_charge_against_dp_accounting(
    epsilon: float, delta: float, sensitivity: float, tables: int
) -> None:
    pytest.importorskip("dp_accounting", reason="dp-accounting is not installed")
    optimistic = accountant_joint_delta(epsilon, delta, sensitivity, tables)
    charged = float(estimator_cost(rs.ReleaseParameters(epsilon, delta, sensitivity), tables).delta)
    # Within 1% (the target at sensitivity 5: about 2.26e-7).
    assert optimistic <= charged <= optimistic * 1.01


@pytest.mark.parametrize("epsilon, delta", [(1.0, 1e-7), (0.5, 1e-5)])
def test_above_twelve_the_bound_of_the_single_shifts(epsilon: float, delta: float) -> None:
    sensitivity, tables = 13.0, 20
    pmf = figures.truncated_laplace_pmf(epsilon, delta, sensitivity)
    single = 0.0
    for s in range(1, 14):
        at_c, at_c_plus_s = [*pmf, *[0.0] * s], [*[0.0] * s, *pmf]
        scaled = s * epsilon / sensitivity
        single = max(
            single,
            figures.hockey_stick(at_c, at_c_plus_s, scaled),
            figures.hockey_stick(at_c_plus_s, at_c, scaled),
        )
    charged = estimator_cost(rs.ReleaseParameters(epsilon, delta, sensitivity), tables).delta
    law = _mechanism._Law(epsilon, delta, sensitivity)
    assert law.bounded()
    slack = (1 + math.exp(epsilon)) * (law.sampler_allowance() * 1.01 + 1e-14)
    assert Decimal(13 * single) <= charged <= Decimal(13 * (single * 1.0011 + slack))
    # Fewer tables than shifts: only as many counts move.
    fewer = estimator_cost(rs.ReleaseParameters(epsilon, delta, sensitivity), 3).delta
    assert Decimal(3 * single) <= fewer <= Decimal(3 * (single * 1.0011 + slack))


def test_the_estimator_table_of_the_privacy_page(monkeypatch: pytest.MonkeyPatch) -> None:
    page = (ROOT / "docs" / "privacy.md").read_text(encoding="utf-8")
    block = page.split("<!-- estimator-charges begin -->\n")[1]
    lines = block.split("\n<!-- estimator-charges end -->")[0].splitlines()[2:]
    assert lines
    tables = 50
    for line in lines:
        epsilon, delta, sensitivity, charged, bound, before = (
            cell.strip() for cell in line.strip("|").split("|")
        )
        e, d, s = float(epsilon), float(delta), float(sensitivity)
        cost = estimator_cost(rs.ReleaseParameters(e, d, s), tables)
        assert cost.epsilon == Decimal(repr(e))
        assert scientific(cost.delta) == charged, line
        # The bound alone, as charged above a sensitivity of 12.
        with monkeypatch.context() as patch:
            patch.setattr(_mechanism, "MAX_JOINT_SHIFTS", 0)
            _mechanism.joint_delta.cache_clear()
            assert scientific(_mechanism.joint_delta(e, d, s, tables)) == bound, line
        _mechanism.joint_delta.cache_clear()
        old = rs.release_cost(e, d, s) * min(tables, math.floor(s))
        assert f"({_mechanism._EXACT.normalize(old.epsilon):f}, {scientific(old.delta)})" == before


def test_one_count_costs_one_release_and_none_costs_one_too() -> None:
    for tables in (0, 1):
        parameters = rs.ReleaseParameters(1.0, 1e-5, 4.0)
        assert estimator_cost(parameters, tables) == rs.release_cost(1.0, 1e-5, 4.0)
    parameters = rs.ReleaseParameters(1.0, 1e-5, 1.0)
    assert estimator_cost(parameters, 40) == rs.release_cost(1.0, 1e-5)


def test_the_joint_charge_is_charged_once_under_either_rule() -> None:
    parameters = rs.ReleaseParameters(1.0, 1e-7, 5.0, who="Session.estimator")
    cost = estimator_cost(parameters, 8)
    for rule in ("basic", "adaptive"):
        budget = rs.Budget(10.0, 1e-5, composition=rule)  # type: ignore[arg-type]
        charge = budget._charge_cost(cost, who="Session.estimator", what="estimator")
        assert charge.cost == cost and budget.history == (charge,)
    assert budget.spent.epsilon > 1  # adaptive: sqrt(2 L) + 1/2 for one release at epsilon 1


# --------------------------------------------------------------------------
# Types


MISUSE = """\
from decimal import Decimal

import psycopg
import ruvadarada_sql as rs

budget = rs.Budget(1.0, 1e-5)
ledger = rs.Ledger.open(psycopg.connect(""), "pipeline")
either: list[rs.PrivacyBudget] = [budget, ledger]
budget.charge(1.0, 1e-5, times=1.5)  # E: arg-type
budget.charge(1.0, 1e-5, 1.0, "what")  # E: call-arg
ledger.charge(1.0, 1e-5, statement=b"SELECT 1")  # E: arg-type
spent: float = budget.spent.epsilon  # E: assignment
budget.spent = rs.Cost(Decimal(0), Decimal(0))  # E: misc
charge = budget.history[0]
charge.what = "changed"  # E: misc
digest: str = charge.statement_hash  # E: assignment
total: rs.Cost = rs.release_cost(1.0, 1e-5) * 3 + 2 * ledger.cost(1.0, 1e-5, times=2)
rs.release_cost(1.0, 1e-5) * 1.5  # E: operator
rs.Ledger.create(psycopg.connect(""), "b", 1.0)  # E: call-arg
"""


@pytest.mark.slow
def test_mypy_holds_callers_to_the_annotations(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    found = importlib.util.find_spec("ruvadarada_sql")
    assert found is not None and found.origin is not None
    package_root = Path(found.origin).parent.parent
    env = dict(os.environ)
    if package_root.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(package_root)
    check_misuse(MISUSE, tmp_path, env)
