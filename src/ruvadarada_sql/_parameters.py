"""What a release's epsilon, delta and sensitivity may be, and a budget's total.

Every entry point that takes them (``release_cost``, ``resize``, the
session, the budgets, the command line) checks them here, so one mistake gets
one message, ``"<entry point>: <condition>"``, wherever it is made:

- a value that is not an int or a float (a bool included): TypeError
  ``"epsilon must be a float or an int, not str"``;
- epsilon: ``"epsilon must be finite and > 0"``; delta: ``"delta must be in
  (0, 1)"``; sensitivity: ``"sensitivity must be in [1, 10000]"`` (one person
  changes a count by whole rows, so below 1 no change is left to charge for;
  above 10000 the charge would visit too many shifts). NaN fails every
  condition, and an int too large for a float is infinite.

A budget's total (``total``) takes Decimals as well and allows delta 0.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import KW_ONLY, dataclass, field
from decimal import Decimal
from typing import Final

import _ruvadarada

from ._mechanism import _EXACT, Cost, exact_decimal, joint_delta, law_delta

__all__ = [
    "COMPOSITIONS",
    "MAX_SENSITIVITY",
    "ReleaseParameters",
    "argument",
    "composition",
    "estimator_cost",
    "release_cost",
    "total",
]

#: The composition rules a budget can be made with.
COMPOSITIONS: Final = ("basic", "adaptive")

#: The largest sensitivity whose cost is computed: each whole shift up to it
#: costs a dozen evaluations of the law, so a larger one would keep a charge
#: busy for seconds.
MAX_SENSITIVITY: Final = 10_000

_CONDITIONS: Final = {
    "epsilon": "epsilon must be finite and > 0",
    "delta": "delta must be in (0, 1)",
    "sensitivity": f"sensitivity must be in [1, {MAX_SENSITIVITY}]",
}
_TOTAL_DELTA: Final = "delta must be in [0, 1)"


class ParameterError(ValueError):
    """A value out of its range. ``condition`` is the message without the
    entry point's name; ``infinite`` tells an infinite value (which ``resize``
    reports as a reason of its own) from the other mistakes."""

    def __init__(self, who: str, name: str, condition: str, *, infinite: bool) -> None:
        super().__init__(f"{who}: {condition}")
        self.name = name
        self.condition = condition
        self.infinite = infinite


def _float(who: str, name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{who}: {name} must be a float or an int, not {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        return math.inf if value > 0 else -math.inf


def _holds(name: str, value: float) -> bool:
    if name == "epsilon":
        return 0.0 < value < math.inf
    if name == "delta":
        return 0.0 < value < 1.0
    return 1.0 <= value <= MAX_SENSITIVITY


def _checked(who: str, name: str, value: object) -> float:
    number = _float(who, name, value)
    if not _holds(name, number):
        raise ParameterError(who, name, _CONDITIONS[name], infinite=math.isinf(number))
    return number


@dataclass(frozen=True, slots=True)
class ReleaseParameters:
    """The epsilon, delta and sensitivity of one truncated Laplace release,
    checked when the value is made.

    ``who`` names the entry point in the messages of every refusal, the
    checks here and ``cost``'s alike. Unpacks as ``epsilon, delta,
    sensitivity``. ``cost()`` is what the release costs by the sampler's
    exact law; ``draw()`` draws its noise.
    """

    epsilon: float
    delta: float
    sensitivity: float = 1.0
    _: KW_ONLY
    who: str = field(default="ReleaseParameters", compare=False, repr=False)

    def __post_init__(self) -> None:
        for name in ("epsilon", "delta", "sensitivity"):
            object.__setattr__(self, name, _checked(self.who, name, getattr(self, name)))

    def __iter__(self) -> Iterator[float]:
        return iter((self.epsilon, self.delta, self.sensitivity))

    def cost(self) -> Cost:
        """What one release costs: epsilon as written, delta from the
        sampler's exact law, rounded up (see ``release_cost``)."""
        delta = law_delta(self.epsilon, self.delta, self.sensitivity)
        if delta is None:
            raise ValueError(
                f"{self.who}: the noise of these parameters can exceed 2**52,"
                " where its law is not computed"
            )
        return Cost(exact_decimal(self.epsilon), delta)

    def draw(self) -> int:
        """One sample of ``_ruvadarada.truncated_laplace`` with these parameters."""
        sample: int = _ruvadarada.truncated_laplace(self.epsilon, self.delta, self.sensitivity)
        return sample

    @staticmethod
    def argument(name: str, *, total: bool = False) -> Callable[[str], float]:
        """An argparse ``type`` for one parameter (see ``argument``)."""
        return argument(name, total=total)


def release_cost(epsilon: float, delta: float, sensitivity: float = 1.0) -> Cost:
    """The (epsilon, delta) that one ``_ruvadarada.truncated_laplace(epsilon,
    delta, sensitivity)`` release, added to a count that one person changes
    by at most ``sensitivity``, actually costs.

    epsilon is charged as written (``Decimal(repr(epsilon))``); delta is the
    largest hockey-stick divergence at e^epsilon, over both directions and
    every whole change 1..floor(sensitivity) of the count, of the sampler's
    exact output law, rounded up to four significant digits. It is more than
    the delta passed (about cosh(epsilon / 2) times it for sensitivity 1), and
    much more below delta = 1e-11, where the hard cut of the noise dominates.

    Raises ValueError for values out of range (epsilon finite and > 0, delta
    in (0, 1), sensitivity in [1, 10000]) and for noise that can exceed
    2**52; TypeError for arguments that are not ints or floats.
    """
    return ReleaseParameters(epsilon, delta, sensitivity, who="release_cost").cost()


def estimator_cost(parameters: ReleaseParameters, tables: int) -> Cost:
    """What the estimator's release of ``tables`` counts costs together, each
    count with its own ``parameters.draw()``, when one person adds or removes
    at most ``parameters.sensitivity`` rows across all tables.

    epsilon once (as written): the person moves the vector of counts by at
    most the sensitivity in total, and each count's noise has scale
    sensitivity / epsilon. delta: the joint divergence of the moved counts
    from the sampler's exact law up to a whole sensitivity of 12, above it
    m * max_s delta*(s) (see ``_mechanism.joint_delta``); rounded up as
    ``release_cost`` rounds. With no table, what one release costs.
    """
    if isinstance(tables, bool) or not isinstance(tables, int):
        raise TypeError(f"{parameters.who}: tables must be an int, not {type(tables).__name__}")
    if tables < 0:
        raise ValueError(f"{parameters.who}: tables must be >= 0")
    epsilon, delta, sensitivity = parameters
    joint = joint_delta(epsilon, delta, sensitivity, max(tables, 1))
    if joint is None:
        raise ValueError(
            f"{parameters.who}: the noise of these parameters can exceed 2**52,"
            " where its law is not computed"
        )
    return Cost(exact_decimal(epsilon), joint)


#: The most significant digits a budget's epsilon, delta or reserve may have.
MAX_TOTAL_DIGITS = 40


def _total_part(who: str, name: str, value: object) -> Decimal:
    """One part of a budget's total, as a Decimal, or the refusal."""
    if isinstance(value, bool) or not isinstance(value, (int, float, Decimal)):
        raise TypeError(
            f"{who}: {name} must be a float, an int or a Decimal, not {type(value).__name__}"
        )
    number = exact_decimal(value) if isinstance(value, float) else Decimal(value)
    condition = _CONDITIONS["epsilon"] if name == "epsilon" else _TOTAL_DELTA
    if name == "reserve":
        condition = "reserve must be in (0, delta)"
    if not number.is_finite():
        raise ParameterError(who, name, condition, infinite=True)
    size = abs(float(number))
    if size == math.inf or (number != 0 and size == 0.0):
        # Beyond the range of floats the sums of a budget need not stay exact.
        raise ParameterError(who, name, condition, infinite=size == math.inf)
    holds = number > 0 if name == "epsilon" else 0 <= number < 1
    if not holds:
        raise ParameterError(who, name, condition, infinite=False)
    if len(number.as_tuple().digits) > MAX_TOTAL_DIGITS:
        # Every sum of the budget stays exact in its fixed precision only
        # while its parts are this short (a float has at most 17 digits).
        raise ValueError(f"{who}: {name} must have at most {MAX_TOTAL_DIGITS} significant digits")
    # -0 as 0, so that it prints as written.
    return number if number != 0 else Decimal(0)


def total(who: str, epsilon: object, delta: object) -> Cost:
    """A budget's total: epsilon finite and > 0, delta in [0, 1); floats as
    written, ints and Decimals as they are. Values beyond the range of floats
    are refused, so that every sum of a budget stays exact."""
    return Cost(_total_part(who, "epsilon", epsilon), _total_part(who, "delta", delta))


def composition(who: str, rule: object, whole: Cost, reserve: object) -> Decimal:
    """Check a budget's composition rule against its total; returns the
    reserve delta0 (0 under "basic"). Under "adaptive" the reserve must lie
    in (0, delta), default delta / 2, so the total delta must be > 0."""
    if not isinstance(rule, str):
        raise TypeError(f"{who}: composition must be a str, not {type(rule).__name__}")
    if rule not in COMPOSITIONS:
        raise ValueError(f"{who}: composition must be 'basic' or 'adaptive', not {rule!r}")
    if rule == "basic":
        if reserve is not None:
            raise ValueError(f"{who}: a reserve is for composition='adaptive' only")
        return Decimal(0)
    if not whole.delta > 0:
        raise ValueError(f"{who}: composition='adaptive' needs delta > 0")
    if reserve is None:
        return _EXACT.divide(whole.delta, 2)
    kept = _total_part(who, "reserve", reserve)
    if not 0 < kept < whole.delta:
        raise ParameterError(who, "reserve", "reserve must be in (0, delta)", infinite=False)
    return kept


def argument(name: str, *, total: bool = False) -> Callable[[str], float]:
    """An argparse ``type`` that reads one release parameter (or, with
    ``total``, a budget's total epsilon or delta) from command-line text, and
    refuses it with the condition it breaks: ``argument --delta: delta must be
    in (0, 1)``."""
    import argparse

    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} must be a number, not {text!r}") from None
        try:
            if total:
                _total_part(name, name, value)
                return value
            return _checked(name, name, value)
        except ParameterError as exc:
            raise argparse.ArgumentTypeError(exc.condition) from None

    convert.__name__ = name
    return convert
