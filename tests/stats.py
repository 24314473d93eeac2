"""Goodness-of-fit tests for the noise samplers, each with a type-I error of at most 1e-6.

A correct sampler must fail a test built from these helpers less than once in
a million runs; each threshold below says why it keeps that promise:

- The Kolmogorov-Smirnov test compares the empirical CDF with a continuous
  CDF and rejects when the Dvoretzky-Kiefer-Wolfowitz inequality (with
  Massart's constant, P(sup|F_n - F| > d) <= 2 exp(-2 n d^2), valid for every
  n) bounds the probability of the observed distance by less than ALPHA.
  The bound is exact in its constant and conservative in practice, so the
  real type-I error is below ALPHA.
- Pearson's chi-square test compares counts of integer values with an exact
  probability mass function.  Cells are merged until every one expects at
  least MIN_EXPECTED observations (see there for why 20 and not the textbook
  5), and values the law cannot produce reject outright.

Both tests also come with a sample-size helper for power checks: given a
wrong law that a faulty sampler would follow, it returns an n at which the
same test rejects that law with probability at least 1 - ALPHA (exactly for
KS, by a normal approximation of the statistic for chi-square).
"""

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
from scipy import stats as sps

ALPHA = 1e-6
"""Type-I error allowed for one test."""

MIN_EXPECTED = 20.0
"""Smallest expected count of a chi-square cell after merging.

At ALPHA = 1e-6 the chi-square approximation is used far out in its tail,
where a sparse cell dominates.  For 30 degrees of freedom the critical value
is 82, 52 above the statistic's mean.  A cell expecting 5 adds 51 on its own
when it sees 21 (Poisson probability 8e-8), so ten such cells would nearly
double the real type-I error.  A cell expecting 20 needs 52 for the same push
(probability 2e-9), which keeps the asymptotic tail accurate at ALPHA.
"""

_Z = float(sps.norm.isf(ALPHA))  # one-sided normal quantile for power sizing


CDF = Callable[[np.ndarray], np.ndarray]


# --------------------------------------------------------------------------
# Kolmogorov-Smirnov against a continuous law


def ks_statistic(samples: np.ndarray, cdf: CDF) -> float:
    """sup |F_n(x) - F(x)| for the empirical CDF F_n of ``samples``."""
    x = np.sort(np.asarray(samples, dtype=float))
    n = x.size
    f = np.asarray(cdf(x), dtype=float)
    i = np.arange(1, n + 1)
    return float(max(np.max(i / n - f), np.max(f - (i - 1) / n)))


def ks_pvalue_bound(statistic: float, n: int) -> float:
    """Upper bound 2 exp(-2 n d^2) on P(D_n >= d) under the tested law."""
    return min(1.0, 2.0 * math.exp(-2.0 * n * statistic * statistic))


def ks_critical_value(n: int) -> float:
    """Distance above which the KS test rejects: sqrt(ln(2/ALPHA) / (2n))."""
    return math.sqrt(math.log(2.0 / ALPHA) / (2.0 * n))


def ks_sample_size(gap: float) -> int:
    """n at which a law whose CDF is ``gap`` away from the tested one is rejected.

    With probability at least 1 - ALPHA the empirical CDF of the true law stays
    within the critical value c_n of it.  On that event the test accepts the
    true law and, when gap > 2 c_n, sees a distance above c_n to the wrong law
    and rejects it.  So the returned n bounds both errors by ALPHA at once.
    """
    if not gap > 0:
        raise ValueError("gap must be > 0")
    return math.floor(2.0 * math.log(2.0 / ALPHA) / (gap * gap)) + 1


def sup_distance(cdf_a: CDF, cdf_b: CDF, grid: np.ndarray) -> float:
    """Largest CDF difference seen on ``grid``; a fine grid slightly underestimates
    the supremum, which only makes ``ks_sample_size`` larger."""
    return float(np.max(np.abs(cdf_a(grid) - cdf_b(grid))))


def ks_test(samples: np.ndarray, cdf: CDF) -> tuple[float, float]:
    """(statistic, p-value bound) of the one-sample KS test."""
    d = ks_statistic(samples, cdf)
    return d, ks_pvalue_bound(d, len(samples))


def assert_ks_fits(samples: np.ndarray, cdf: CDF) -> None:
    d, p = ks_test(samples, cdf)
    assert p >= ALPHA, (
        f"KS rejects the law: D={d:.5f} > {ks_critical_value(len(samples)):.5f} "
        f"(n={len(samples)}, p<={p:.3g})"
    )


def assert_ks_rejects(samples: np.ndarray, cdf: CDF) -> None:
    d, p = ks_test(samples, cdf)
    assert p < ALPHA, (
        f"KS cannot tell the samples from a wrong law: D={d:.5f} <= "
        f"{ks_critical_value(len(samples)):.5f} (n={len(samples)}, p<={p:.3g})"
    )


# --------------------------------------------------------------------------
# Chi-square against an exact probability mass function


@dataclass(frozen=True)
class Pmf:
    """Law of an integer variable: ``probs[i] = P(X = lo + i)`` and
    ``upper_tail = P(X > lo + len(probs) - 1)``.

    Values below ``lo``, values above the listed range when ``upper_tail`` is
    0, and listed values of probability exactly 0 are impossible.
    """

    lo: int
    probs: np.ndarray
    upper_tail: float = 0.0

    def __post_init__(self) -> None:
        total = float(np.sum(self.probs)) + self.upper_tail
        if abs(total - 1.0) > 1e-9 or np.any(self.probs < 0) or self.upper_tail < 0:
            raise ValueError(f"not a probability mass function (total {total!r})")

    @property
    def hi(self) -> int:
        return self.lo + len(self.probs) - 1

    def cells(self) -> np.ndarray:
        """Probabilities of the listed values followed by the upper tail."""
        return np.append(self.probs, self.upper_tail)


@dataclass(frozen=True)
class ChiSquareResult:
    statistic: float
    df: int
    pvalue: float
    impossible: int  # number of samples the law cannot produce


def _cell_counts(samples: np.ndarray, pmf: Pmf) -> tuple[np.ndarray, int]:
    s = np.asarray(samples)
    if s.dtype.kind not in "iu":
        raise TypeError("chi-square samples must be integers")
    below = int(np.count_nonzero(s < pmf.lo))
    above = s > pmf.hi
    listed = s[(s >= pmf.lo) & ~above] - pmf.lo
    counts = np.bincount(listed.astype(np.int64), minlength=len(pmf.probs)).astype(float)
    counts = np.append(counts, float(np.count_nonzero(above)))
    impossible = below + int(counts[pmf.cells() == 0].sum())
    return counts, impossible


def merge_cells(expected: np.ndarray, min_expected: float = MIN_EXPECTED) -> np.ndarray:
    """Start index of each cell after merging neighbours, left to right, until
    every merged cell expects at least ``min_expected`` (a short remainder at
    the right end joins the last full cell)."""
    starts = []
    acc = 0.0
    start = 0
    for i, e in enumerate(expected):
        acc += e
        if acc >= min_expected:
            starts.append(start)
            start = i + 1
            acc = 0.0
    if not starts:
        return np.array([0])
    return np.array(starts)


def chi_square_test(samples: np.ndarray, pmf: Pmf) -> ChiSquareResult:
    """Pearson's goodness-of-fit test of integer ``samples`` against ``pmf``.

    A sample the law cannot produce gives p-value 0.
    """
    n = len(samples)
    counts, impossible = _cell_counts(samples, pmf)
    if impossible:
        return ChiSquareResult(math.inf, 0, 0.0, impossible)
    expected = n * pmf.cells() / pmf.cells().sum()
    starts = merge_cells(expected)
    observed = np.add.reduceat(counts, starts)
    wanted = np.add.reduceat(expected, starts)
    df = len(starts) - 1
    if df == 0:
        return ChiSquareResult(0.0, 0, 1.0, 0)
    statistic = float(np.sum((observed - wanted) ** 2 / wanted))
    return ChiSquareResult(statistic, df, float(sps.chi2.sf(statistic, df)), 0)


def assert_fits_pmf(samples: np.ndarray, pmf: Pmf) -> None:
    r = chi_square_test(samples, pmf)
    assert r.pvalue >= ALPHA, (
        f"chi-square rejects the law: X2={r.statistic:.1f}, df={r.df}, "
        f"p={r.pvalue:.3g}, impossible samples={r.impossible} (n={len(samples)})"
    )


def assert_rejects_pmf(samples: np.ndarray, pmf: Pmf) -> None:
    r = chi_square_test(samples, pmf)
    assert r.pvalue < ALPHA, (
        f"chi-square cannot tell the samples from a wrong law: X2={r.statistic:.1f}, "
        f"df={r.df}, p={r.pvalue:.3g} (n={len(samples)})"
    )


def _aligned(a: Pmf, b: Pmf) -> tuple[np.ndarray, np.ndarray]:
    """Cell probabilities of two laws over the union of their listed ranges,
    the upper tails last (each tail must be negligible or cover the same values)."""
    if a.hi != b.hi and max(a.upper_tail, b.upper_tail) > 1e-9:
        raise ValueError("laws with an upper tail must list the same range")
    lo, hi = min(a.lo, b.lo), max(a.hi, b.hi)
    out = []
    for p in (a, b):
        cells = np.zeros(hi - lo + 2)
        cells[p.lo - lo : p.hi - lo + 1] = p.probs
        cells[-1] = p.upper_tail
        out.append(cells)
    return out[0], out[1]


def chi_square_power_ok(n: int, true: Pmf, wrong: Pmf) -> bool:
    """Whether n samples of ``true`` tested against ``wrong`` are rejected with
    probability at least 1 - ALPHA, by a normal approximation of Pearson's
    statistic under a fixed alternative.

    On the cells merged for ``wrong``, X2 has mean about df + lam with
    lam = n * sum((p - q)^2 / q) and variance about 2 df + 4 lam + 4 n V,
    V = Var_p((p - q) / q) (the spread of the sampled cell frequencies around
    p); the non-central chi-square variance 2 df + 4 lam alone understates it
    for alternatives this far away, so both terms are kept.  The test rejects
    when mean - z * sd still exceeds the critical value, z the 1 - ALPHA
    normal quantile.
    """
    p, q = _aligned(true, wrong)
    starts = merge_cells(n * q)
    p_cells = np.add.reduceat(p, starts)
    q_cells = np.add.reduceat(q, starts)
    df = len(starts) - 1
    if df == 0:
        return False
    r = (p_cells - q_cells) / q_cells
    lam = n * float(np.sum(p_cells * r) - np.sum(q_cells * r))  # n * sum((p-q)^2/q)
    var_r = float(np.sum(p_cells * r * r) - np.sum(p_cells * r) ** 2)
    sd = math.sqrt(2 * df + 4 * lam + 4 * n * var_r)
    critical = float(sps.chi2.isf(ALPHA, df))
    return df + lam - _Z * sd > critical


def chi_square_sample_size(true: Pmf, wrongs: Sequence[Pmf], floor: int = 10_000) -> int:
    """Smallest n (to within 2%) at least ``floor`` at which every law in
    ``wrongs`` is rejected with probability at least 1 - ALPHA."""
    n = floor
    for wrong in wrongs:
        hi = n
        while not chi_square_power_ok(hi, true, wrong):
            hi *= 2
            if hi > 10**9:
                raise ValueError("the wrong law is too close to the true one to detect")
        lo = hi // 2 if hi > n else hi
        while hi - lo > hi // 50:
            mid = (lo + hi) // 2
            if chi_square_power_ok(mid, true, wrong):
                hi = mid
            else:
                lo = mid
        n = max(n, hi)
    return n
