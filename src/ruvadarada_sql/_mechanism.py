"""What one truncated Laplace release costs, from the sampler's exact law.

``_ruvadarada.truncated_laplace(epsilon, delta, sensitivity)`` draws
eta = eta0 - beta * copysign(ln(1 - 2|u|), u), beta = sensitivity / epsilon,
with u uniform on [-W, W], W = 0.5 - 1e-12, so that eta has the density
e^(-|eta - eta0| / beta) / (4 W beta) on [L, U] = eta0 -+ T beta
(T = -ln(1 - 2W) = 26.937896057333415); the sample is eta clamped at 0 and
rounded half away from zero. Output k >= 1 takes the cell [k - 1/2, k + 1/2)
of eta, output 0 every eta below 1/2, and the largest output ``top`` every eta
from top - 1/2 up.

A release adds the sample to a count that one person changes by an integer
s with 1 <= s <= sensitivity. Its delta at its own epsilon is the largest
hockey-stick divergence at e^epsilon, over every such s and both directions,
between the output laws of c and c + s:

    D(s) = sum_x max(0, p(x) - e^eps p(x - s))     (small outputs)
    D'(s) = sum_x max(0, p(x - s) - e^eps p(x))    (large outputs)

Most of these terms are 0, and the computation does not visit them: wherever
the cells x and x - s are both ordinary cells (neither the clamped cell 0, nor
the cell that the lower cut L falls into, nor the top cell), each is the
integral of the density over a unit interval, the one interval is the other
shifted by s, and the density changes by at most e^(s / beta) <= e^epsilon
over a shift s <= sensitivity (triangle inequality on |eta - eta0|). What is
left: the outputs that one count can give and the other cannot (sums of whole
ranges of cells, from the distribution function), and the few cells next to
the clamp, the lower cut and the top. So each shift costs a dozen evaluations
whatever the size of the support, which is about 2 T beta + eta0 cells.

The sampler's law is not quite this continuous one: its uniform draw is a
grid of doubles (each point carries at most 2^-53) and it computes eta in
doubles, so each output's mass can move by a grid point and by the mass
within a rounding error of its edges. Pairs of ordinary cells at the shift
s = sensitivity have a ratio of exactly e^epsilon in the continuous law, and
those small moves can push them above it; the charge adds a bound on all of
them (``_Law.sampler_allowance``), on the rounding of this computation, and on
what a double epsilon above its written value can give. The result is rounded
up to ``SIGNIFICANT_DIGITS`` significant digits.

The parameters arrive checked (``_parameters.ReleaseParameters``); this module
computes, and decides nothing about their ranges.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Iterator
from dataclasses import dataclass
from decimal import ROUND_CEILING, Context, Decimal, Inexact, InvalidOperation, Overflow

__all__ = ["Cost", "joint_delta", "law_delta"]

# The sampler's uniform draw: u on [-W, W]; CUT = 1 - 2W is the smallest
# argument of its logarithm. W is the bound of the uniform draw in
# sql_shaping/truncated_laplace.cpp, and _Law repeats that file's arithmetic
# of the shift: a change of either there must be made here too.
_W = 0.5 - 1e-12
_CUT = 1.0 - 2.0 * _W
_T = -math.log(_CUT)  # 26.937896057333415

#: A charged delta is rounded up to this many significant digits.
SIGNIFICANT_DIGITS = 4

#: A release whose noise can reach this value is not charged: beyond 2^52
#: doubles no longer tell neighbouring counts and their halves apart, and the
#: law computed here is no longer the sampler's.
MAX_NOISE = 2.0**52

# What the sampler's doubles can move across one cell boundary, against the
# continuous law: one point of the engine's grid of uniform doubles (each
# carries at most 2^-53), and the mass within the rounding error of eta,
# which is at most 2^-52 (|eta| + 2 |eta - eta0| + beta).
_ATOM = 2.0**-53
_ETA_ULP = 2.0**-52
# Relative rounding error allowed for each computed mass.
_RELATIVE = 1e-13

# Sums of decimals are exact, or raise: 800 digits hold any sum of values
# written as floats (from 2**1024 down to 5e-324, 17 digits each), so a
# total of 1e300 less a charge of 0.1 is still exact.
_EXACT = Context(prec=800, traps=[Inexact, InvalidOperation, Overflow])
# Rounding a charge up (the rounding mode is given where it is used).
_ROUNDING = Context(prec=800, traps=[InvalidOperation, Overflow])


def _check_decimal(name: str, value: object) -> Decimal:
    if not isinstance(value, Decimal):
        raise TypeError(f"Cost: {name} must be a decimal.Decimal, not {type(value).__name__}")
    if not value.is_finite() or value < 0:
        raise ValueError(f"Cost: {name} must be a finite decimal >= 0, not {value}")
    return value


@dataclass(frozen=True, slots=True)
class Cost:
    """An (epsilon, delta) privacy cost, as exact decimals.

    Costs add up exactly (basic composition): ``a + b``, and ``cost * k`` or
    ``k * cost`` for k independent releases of the same cost.
    """

    epsilon: Decimal
    delta: Decimal

    def __post_init__(self) -> None:
        _check_decimal("epsilon", self.epsilon)
        _check_decimal("delta", self.delta)

    def __add__(self, other: object) -> Cost:
        if not isinstance(other, Cost):
            return NotImplemented
        return Cost(_EXACT.add(self.epsilon, other.epsilon), _EXACT.add(self.delta, other.delta))

    def __mul__(self, times: int) -> Cost:
        if not isinstance(times, int) or isinstance(times, bool):
            return NotImplemented
        if times < 0:
            raise ValueError(f"Cost: a cost is multiplied by a count >= 0, not {times}")
        count = Decimal(times)
        return Cost(_EXACT.multiply(self.epsilon, count), _EXACT.multiply(self.delta, count))

    __rmul__ = __mul__

    def fits(self, total: Cost) -> bool:
        """Whether this cost is at most ``total`` in both epsilon and delta."""
        return self.epsilon <= total.epsilon and self.delta <= total.delta

    def __str__(self) -> str:
        return f"epsilon={_EXACT.normalize(self.epsilon)}, delta={_EXACT.normalize(self.delta)}"


ZERO = Cost(Decimal(0), Decimal(0))


# --------------------------------------------------------------------------
# The law


def exact_decimal(value: float) -> Decimal:
    """A float as the decimal it is written as: Decimal(repr(value))."""
    return Decimal(repr(float(value)))


class _Law:
    """The output law of one truncated_laplace(epsilon, delta, sensitivity)."""

    def __init__(self, epsilon: float, delta: float, sensitivity: float) -> None:
        # The shift, step by step in the sampler's order.
        q = epsilon / sensitivity
        x = math.exp(q)  # OverflowError past 709.78: the caller's business
        s = x + 1.0
        p = s * delta
        n = math.log(p) * sensitivity / epsilon
        self.eta0 = sensitivity - n
        self.beta = sensitivity / epsilon
        self.lower = self.eta0 - _T * self.beta
        self.upper = self.eta0 + _T * self.beta
        self.low = 0
        self.top = 0

    def bounded(self) -> bool:
        """Whether the law is one this module computes: a finite shift and
        noise below MAX_NOISE. Sets ``low``, the lowest output with mass (0
        unless the lower cut lies above 1/2), and ``top``, the largest."""
        if not (math.isfinite(self.lower) and math.isfinite(self.upper)):
            return False
        if self.upper >= MAX_NOISE:
            return False
        self.top = max(math.floor(self.upper + 0.5), 0)
        self.low = min(max(math.floor(self.lower + 0.5), 0), self.top)
        return True

    # P(eta < y) for y <= eta0, and P(eta >= y) for y >= eta0.
    def _below(self, y: float) -> float:
        z = (y - self.eta0) / self.beta + _T  # (y - L) / beta
        if z <= 0.0:
            return 0.0
        return _CUT * math.expm1(z) / (4.0 * _W)

    def _above(self, y: float) -> float:
        z = (self.eta0 - y) / self.beta + _T  # (U - y) / beta
        if z <= 0.0:
            return 0.0
        return _CUT * math.expm1(z) / (4.0 * _W)

    def _interval(self, lo: float, hi: float) -> tuple[float, float]:
        """P(lo <= eta < hi) and its rounding error, from tail masses on one
        side so that small intervals keep their relative precision."""
        eta0, beta = self.eta0, self.beta
        if hi <= eta0:
            if lo == -math.inf or lo <= self.lower:
                value = self._below(hi)
            else:
                # e^((hi - eta0)/beta) (1 - e^(-(hi - lo)/beta)) / (4W): the
                # part below the cut is empty.
                value = math.exp((hi - eta0) / beta) * -math.expm1((lo - hi) / beta) / (4.0 * _W)
            return value, _RELATIVE * value
        if lo >= eta0:
            if hi == math.inf or hi >= self.upper:
                value = self._above(lo)
            else:
                value = math.exp((eta0 - lo) / beta) * -math.expm1((lo - hi) / beta) / (4.0 * _W)
            return value, _RELATIVE * value
        below = 0.0 if lo == -math.inf else self._below(lo)
        above = 0.0 if hi == math.inf else self._above(hi)
        value = max(1.0 - below - above, 0.0)
        return value, _RELATIVE * value + 2.0**-51

    def sampler_allowance(self) -> float:
        """A bound on the sum over all outputs of |p_sampler(x) - p(x)|, the
        difference between the sampler's law (a grid of doubles for u, eta
        computed in doubles) and the continuous law computed here.

        An output's mass moves by at most what moves across its two
        boundaries y: an atom of the grid, and f(y) times the rounding error
        of eta there, f being the density. Over boundaries spaced 1 apart,
        sum f(y) <= 1 + max f = 1 + 1 / (4 W beta) and sum f(y) |y - eta0| <=
        beta + max f(y) |y - eta0| = beta + 1 / (4 W e)."""
        boundaries = self.top - self.low
        mass = 1.0 + 1.0 / (4.0 * _W * self.beta)
        spread = self.beta + 1.0 / (4.0 * _W * math.e)
        # |y| + 2 |y - eta0| + beta <= |eta0| + beta + 3 |y - eta0|
        rounding = _ETA_ULP * ((abs(self.eta0) + self.beta) * mass + 3.0 * spread)
        return 2.0 * (boundaries * _ATOM + rounding)

    def _edges(self, first: int, last: int) -> tuple[float, float]:
        """The eta interval of the outputs first..last."""
        lo = -math.inf if first <= 0 else first - 0.5
        hi = math.inf if last >= self.top else last + 0.5
        return lo, hi

    def mass(self, first: int, last: int) -> tuple[float, float]:
        """P(first <= output <= last) under the continuous law, and a bound on
        the rounding error of this computation; 0 outside the support."""
        first, last = max(first, self.low), min(last, self.top)
        if first > last:
            return 0.0, 0.0
        lo, hi = self._edges(first, last)
        return self._interval(lo, hi)


def _direction(law: _Law, shift: int, gamma: float, large: bool) -> float:
    """An upper bound of D(shift) (small outputs) or D'(shift) (large outputs)."""
    low, top = law.low, law.top
    if large:
        # Outputs of c + shift above c's largest: impossible for c.
        total, error = law.mass(top - shift + 1, top)
    else:
        # Outputs of c below the lowest of c + shift: impossible for c + shift.
        total, error = law.mass(low, low + shift - 1)
    terms = [total + error]
    # Outputs both counts can give: x from low + shift to top, where the
    # cells x and x - shift are not both ordinary: x - shift = low (the
    # clamped cell or the cut cell) and x = top. Their neighbours are taken as
    # well; for an ordinary pair the term is 0 anyway.
    candidates = {low + shift, low + shift + 1, top - 1, top}
    for x in sorted(candidates):
        if not low + shift <= x <= top:
            continue
        here, here_error = law.mass(x, x)
        there, there_error = law.mass(x - shift, x - shift)
        if large:
            here, here_error, there, there_error = there, there_error, here, here_error
        terms.append(max(0.0, here + here_error - gamma * max(0.0, there - there_error)))
    return math.fsum(terms)


def _computed_law(epsilon: float, delta: float, sensitivity: float) -> _Law | Decimal | None:
    """The law of one release, when its divergences are to be computed;
    else what is charged without computing them: 1 where the noise cannot
    hide a whole shift, None where it can exceed MAX_NOISE."""
    try:
        law = _Law(epsilon, delta, sensitivity)
    except OverflowError:
        # e^(epsilon/sensitivity) overflows: the shift is -inf and every
        # sample is 0, so the release is the count itself.
        return Decimal(1)
    if law.eta0 == -math.inf:
        return Decimal(1)
    if not law.bounded():
        return None
    if math.floor(sensitivity) > law.top - law.low:
        # Two counts a whole sensitivity apart have outputs that never meet.
        return Decimal(1)
    return law


def _written_gap(epsilon: float) -> float:
    """How far the double epsilon lies above the decimal it is written as
    (the epsilon charged), at least 0."""
    charged = exact_decimal(epsilon)
    return float(max(_EXACT.subtract(Decimal(epsilon), charged), Decimal(0)))


@functools.lru_cache(maxsize=1024)
def law_delta(epsilon: float, delta: float, sensitivity: float) -> Decimal | None:
    """The charged delta of one release (see the module's docstring), or None
    when the noise of these parameters can exceed MAX_NOISE, where the law is
    not computed. The arguments are checked: epsilon finite and > 0, delta in
    (0, 1), sensitivity from 1 to the largest number of shifts allowed."""
    shifts = math.floor(sensitivity)
    law = _computed_law(epsilon, delta, sensitivity)
    if not isinstance(law, _Law):
        return law
    gamma = math.exp(epsilon)
    # The charged epsilon is the decimal as written. Where the double is a
    # little larger, and through the rounding of beta and of e^epsilon, the
    # ratios of the law reach slightly above the gamma used here: each term,
    # ordinary pairs included, can exceed its computed value by that excess
    # times the mass compared, and all those masses add up to at most 1.
    gap = _written_gap(epsilon)
    allowance = gamma * (2.0 * gap + (epsilon + 1.0) * 2.0**-51)
    # The sampler's law differs from the continuous one: every term
    # max(0, p(x) - gamma q(x)) moves by at most |dp(x)| + gamma |dq(x)|.
    allowance += (1.0 + gamma) * law.sampler_allowance()
    worst = max(
        _direction(law, shift, gamma, large)
        for shift in range(1, shifts + 1)
        for large in (False, True)
    )
    bound = (worst + allowance) * (1.0 + 1e-12)
    if bound >= 1.0:
        return Decimal(1)
    return _round_up(Decimal(bound))


# --------------------------------------------------------------------------
# Several counts at once: the estimator's joint release
#
# The estimator releases the counts of m tables, each with its own
# truncated_laplace(epsilon, delta, sensitivity) sample. One person moves the
# vector of counts by at most floor(sensitivity) in total (L1), all in one
# direction, so a neighbouring pair shifts at most that many counts by whole
# amounts s_1 >= ... >= s_k >= 1 with sum <= floor(sensitivity) and k <= m.
# The counts that do not move have the same law on both sides and drop out.
# For each such shift vector and both directions, the hockey-stick divergence
# at e^epsilon of the product of the moved counts' laws is the expectation,
# under the first, of max(0, 1 - e^(epsilon - L)), with L the sum of the
# counts' privacy losses: it is computed from each count's privacy-loss
# distribution, losses rounded up to a grid (so that the result can only be
# too high), convolved.

#: Up to this whole sensitivity the estimator's joint delta is computed from
#: the privacy-loss distributions (every shift vector: 271 of them at 12);
#: above it, the bound m * max_s delta*(s) is charged.
MAX_JOINT_SHIFTS = 12

# The grid of losses: epsilon / (sensitivity * _STEPS) apart, so that the
# losses of ordinary cells, +-s epsilon / sensitivity, fall on it exactly.
_STEPS = 512
# Losses above epsilon + _FAR count as infinite (which costs at most e^-_FAR
# of their mass).
_FAR = 40.0


def _loss_distribution(
    law: _Law, shift: int, large: bool, steps: float, epsilon: float, sensitivity: float
) -> tuple[dict[int, float], float]:
    """The privacy-loss distribution of one count moved by ``shift``: the
    mass (rounded up) of each loss, as {grid index: mass}, with every loss
    rounded up to the grid, and the mass of the infinite loss.

    Small direction (``large`` false): P is the law of c, Q that of
    c + shift, output y; large direction: P is the law of c + shift and Q
    that of c. Over y from low + shift to top both are positive; outputs of
    P alone have an infinite loss.
    """
    low, top, eta0 = law.low, law.top, law.eta0
    grid = epsilon / (sensitivity * steps)
    masses: dict[int, float] = {}

    def add(index: int, mass: float) -> None:
        if mass > 0.0:
            masses[index] = masses.get(index, 0.0) + mass

    # Outputs that only P gives.
    if large:
        value, error = law.mass(max(top - shift + 1, low), top)
    else:
        value, error = law.mass(low, low + shift - 1)
    infinite = value + error if value > 0.0 else 0.0
    # Ordinary pairs: both cells inside the cut, above the clamped or cut
    # cell and below the top cell, and on one side of eta0, where the ratio
    # of the continuous law is exactly e^(+-shift / beta).
    below_last = min(top - 1, math.floor(eta0 - 0.5))
    below_first = low + shift + 1
    above_first = max(math.ceil(eta0 + 0.5 + shift), low + shift + 1)
    above_last = top - 1
    step = round(shift * steps)  # the grid index of shift * epsilon / sensitivity
    for first, last, sign in ((below_first, below_last, 1), (above_first, above_last, -1)):
        if first > last:
            continue
        value, error = law.mass(first - shift, last - shift) if large else law.mass(first, last)
        add(sign * step * (-1 if large else 1), value + error)
    # Every other output of both, one at a time: the cells next to the clamp
    # or the cut, those that straddle eta0, and the top cell.
    for y in _outside(low + shift, top, (below_first, below_last), (above_first, above_last)):
        here, here_error = law.mass(y, y)
        there, there_error = law.mass(y - shift, y - shift)
        if large:
            here, here_error, there, there_error = there, there_error, here, here_error
        upper = here + here_error
        if here <= 0.0 and upper <= 0.0:
            continue
        lower = there - there_error
        if lower <= 0.0:
            infinite += upper
            continue
        loss = math.log(upper / lower)
        # Rounded up: past the rounding of the logarithm and of the division.
        add(math.ceil((loss + abs(loss) * 1e-12 + 1e-300) / grid), upper)
    return masses, infinite


def _outside(first: int, last: int, *ranges: tuple[int, int]) -> Iterator[int]:
    """The ints from first to last outside the given ranges (empty ones,
    with their first above their last, included), without visiting those."""
    cuts = sorted((a, b) for a, b in ranges if a <= b)
    y = first
    for a, b in cuts:
        yield from range(y, min(a, last + 1))
        y = max(y, b + 1)
    yield from range(y, last + 1)


def _joint_delta(law: _Law, epsilon: float, sensitivity: float, tables: int) -> float:
    """The largest divergence over every shift vector and both directions,
    from the privacy-loss distributions (continuous law; no allowances)."""
    shifts = math.floor(sensitivity)
    steps = float(_STEPS)
    grid = epsilon / (sensitivity * steps)
    far = math.ceil((epsilon + _FAR) / grid)
    floor = -min(tables, shifts) * far
    threshold = sensitivity * steps  # a loss above epsilon: an index above this
    worst = 0.0
    for large in (False, True):
        single = {
            s: _loss_distribution(law, s, large, steps, epsilon, sensitivity)
            for s in range(1, shifts + 1)
        }

        def divergence(masses: dict[int, float], infinite: float) -> float:
            total = infinite
            for index, mass in masses.items():
                if index > threshold:
                    total += mass * -math.expm1(epsilon - index * grid)
            return total

        def convolve(
            joint: tuple[dict[int, float], float], one: tuple[dict[int, float], float]
        ) -> tuple[dict[int, float], float]:
            (left, left_infinite), (right, right_infinite) = joint, one
            left_finite = math.fsum(left.values())
            right_finite = math.fsum(right.values())
            infinite = (
                left_infinite * (right_finite + right_infinite) + left_finite * right_infinite
            )
            sums: dict[int, float] = {}
            get = sums.get
            for a, p in left.items():
                for b, q in right.items():
                    sums[a + b] = get(a + b, 0.0) + p * q
            # Far above epsilon: infinite; far below: raised to ``floor``.
            out: dict[int, float] = {}
            for index, mass in sums.items():
                if index >= far:
                    infinite += mass
                else:
                    index = max(index, floor)
                    out[index] = out.get(index, 0.0) + mass
            return out, infinite

        # Depth first over the shift vectors s_1 >= s_2 >= ... (each a prefix
        # of the longer ones), convolving one count at a time.
        stack = [(single[s], s, s, 1) for s in range(1, shifts + 1)]
        while stack:
            joint, used, last, counts = stack.pop()
            worst = max(worst, divergence(*joint))
            if counts == tables:
                continue
            for s in range(1, min(last, shifts - used) + 1):
                stack.append((convolve(joint, single[s]), used + s, s, counts + 1))
    return worst


@functools.lru_cache(maxsize=256)
def joint_delta(epsilon: float, delta: float, sensitivity: float, tables: int) -> Decimal | None:
    """The delta, at the release's own epsilon, of ``tables`` counts released
    together, each with its own truncated_laplace(epsilon, delta,
    sensitivity) sample, when one person moves them by at most
    ``sensitivity`` in total; rounded up as a single release's. None where
    the noise can exceed MAX_NOISE.

    Up to a whole sensitivity of MAX_JOINT_SHIFTS: the largest divergence
    over every shift vector (see above), plus the sampler's allowance for its
    doubles for each moved count. Above: m * max_s delta*(s), with m =
    min(tables, floor(sensitivity)) and delta*(s) the divergence of one count
    moved by s at e^(s epsilon / sensitivity), since such a count is (s
    epsilon / sensitivity, delta*(s))-private and the moved counts' epsilons
    add up to at most epsilon.
    """
    shifts = math.floor(sensitivity)
    moved = max(1, min(tables, shifts))
    law = _computed_law(epsilon, delta, sensitivity)
    if not isinstance(law, _Law):
        return law
    gamma = math.exp(epsilon)
    gap = _written_gap(epsilon)
    if shifts <= MAX_JOINT_SHIFTS:
        # As for one release: the epsilon as written and the rounding of the
        # ratios (for each moved count), and the sampler's doubles: the
        # product laws differ from the continuous ones by at most the sum of
        # each moved count's difference.
        allowance = gamma * (2.0 * gap + moved * (epsilon + 1.0) * 2.0**-51)
        allowance += (1.0 + gamma) * moved * law.sampler_allowance()
        worst = _joint_delta(law, epsilon, sensitivity, moved)
    else:
        single = 0.0
        for shift in range(1, shifts + 1):
            scaled = shift * epsilon / sensitivity
            factor = math.exp(scaled)
            excess = factor * (2.0 * gap + (scaled + 1.0) * 2.0**-51)
            excess += (1.0 + factor) * law.sampler_allowance()
            for large in (False, True):
                single = max(single, _direction(law, shift, factor, large) + excess)
        worst, allowance = moved * single, 0.0
    bound = (worst + allowance) * (1.0 + 1e-12)
    if bound >= 1.0:
        return Decimal(1)
    return _round_up(Decimal(bound))


def _round_up(value: Decimal) -> Decimal:
    """value rounded up to SIGNIFICANT_DIGITS significant digits."""
    exponent = value.adjusted() - SIGNIFICANT_DIGITS + 1
    # In a context of its own: the caller's decimal context may round.
    step = Decimal(1).scaleb(exponent, context=_ROUNDING)
    rounded = value.quantize(step, rounding=ROUND_CEILING, context=_ROUNDING)
    return rounded.normalize(context=_ROUNDING)
