"""The noise samplers follow their exact laws.

Each sampler is called from Python many times and its output is compared with
the law its algorithm implies, derived independently below, by the tests of
``stats`` (type-I error 1e-6 each, so a correct sampler fails less than once
in a million runs).  Every fit is paired with a power check: the same samples
tested against the law of a sampler whose scale (or shift) is 10% off must be
rejected, with sample sizes computed so that this also fails less than once
in a million runs.
"""

import math

import numpy as np
import pytest

import _ruvadarada
import _talvex_join
import stats
from helpers import TRUNCATION, U_BOUND, U_EDGE, truncated_laplace_shift

pytestmark = pytest.mark.statistical

WRONG_FACTORS = (0.9, 1.1)


def draw(sampler, n, *args, dtype=np.int64):
    """n independent draws of ``sampler(*args)`` as a numpy array."""
    return np.fromiter((sampler(*args) for _ in range(n)), dtype=dtype, count=n)


# --------------------------------------------------------------------------
# One-sided Laplace noise: laplace_sample and noisy_count
#
# laplace_sample(scale) = -scale * ln(1 - u), u uniform on [1e-10, 1), so
# P(X > x) = min(1, exp(-x / scale) / (1 - 1e-10)): the exponential law with
# mean ``scale`` with its lowest 1e-10 of probability cut off.

U_FLOOR = 1e-10


def exponential_survival(scale):
    def survival(x):
        x = np.asarray(x, dtype=float)
        return np.where(x < 0, 1.0, np.minimum(1.0, np.exp(-x / scale) / (1.0 - U_FLOOR)))

    return survival


def exponential_cdf(scale):
    survival = exponential_survival(scale)
    return lambda x: 1.0 - survival(x)


@pytest.mark.parametrize("scale", [1e-3, 1.0, 250.0])
def test_laplace_sample_is_exponential_with_mean_scale(scale):
    true_cdf = exponential_cdf(scale)
    wrong_cdfs = [exponential_cdf(f * scale) for f in WRONG_FACTORS]
    grid = scale * np.linspace(0.0, 30.0, 300_001)
    # The 10%-off laws differ from the true one by about 0.035 in CDF, which
    # puts n near 24 000.
    n = max(stats.ks_sample_size(stats.sup_distance(true_cdf, w, grid)) for w in wrong_cdfs)

    samples = draw(_talvex_join.laplace_sample, n, scale, dtype=float)

    stats.assert_ks_fits(samples, true_cdf)
    for wrong in wrong_cdfs:
        stats.assert_ks_rejects(samples, wrong)


def noisy_count_pmf(true_count, scale, hi):
    """Law of noisy_count(true_count, epsilon, sensitivity), scale = sensitivity/epsilon,
    listed up to ``hi``: R = max(round_half_away(true_count + X), 0) with X as
    above, so R = r >= 1 when r - 1/2 <= true_count + X < r + 1/2, and R = 0 when
    true_count + X < 1/2.  Values below max(true_count, 0) are impossible."""
    survival = exponential_survival(scale)
    lo = max(true_count, 0)
    r = np.arange(lo, hi + 1)
    upper = survival(r + 0.5 - true_count)
    lower = np.where(r == 0, 1.0, survival(r - 0.5 - true_count))
    return stats.Pmf(lo, lower - upper, float(upper[-1]))


NOISY_COUNT_CASES = [
    # (true_count, epsilon, sensitivity)
    (100, 1.0, 1.0),
    (0, 2.0, 1.0),
    (7, 0.25, 2.0),
    (1_000_000, 0.1, 1.0),
    (-3, 0.5, 1.0),  # scale 2: the clamp at 0 takes 83% of the mass
]


@pytest.mark.parametrize(("true_count", "epsilon", "sensitivity"), NOISY_COUNT_CASES)
def test_noisy_count_follows_rounded_one_sided_laplace(true_count, epsilon, sensitivity):
    scale = sensitivity / epsilon
    # List values until the widest law's tail is below 1e-13 of mass.
    hi = max(true_count, 0) + math.ceil(max(WRONG_FACTORS) * scale * 30.0) + 1
    true_law = noisy_count_pmf(true_count, scale, hi)
    wrong_laws = [noisy_count_pmf(true_count, f * scale, hi) for f in WRONG_FACTORS]
    n = stats.chi_square_sample_size(true_law, wrong_laws, floor=50_000)

    samples = draw(_talvex_join.noisy_count, n, true_count, epsilon, sensitivity)

    stats.assert_fits_pmf(samples, true_law)
    for wrong in wrong_laws:
        stats.assert_rejects_pmf(samples, wrong)


# --------------------------------------------------------------------------
# Truncated Laplace: _ruvadarada.truncated_laplace
#
# u is uniform on [-B, B], B = U_BOUND = 0.5 - 1e-12, and eta = eta0 - beta *
# copysign(ln(1 - 2|u|), u).  The magnitude -ln(1 - 2|u|) is exponential with
# mean 1 cut off at G = TRUNCATION = -ln(1 - 2B), and its sign is fair, so
# (eta - eta0) / beta is a standard Laplace variable restricted to [-G, G]:
# for 0 <= z <= beta * G,
#     P(eta - eta0 > z) = (exp(-z / beta) - (1 - 2B)) / (4B),
# and the law is symmetric about eta0.  The result is eta clamped at 0 and
# rounded half away from zero.


def truncated_laplace_pmf(eta0, beta):
    """Law of the sampler's result for shift eta0 and scale beta (no saturation)."""

    def above(z):  # P(eta - eta0 > z) for z >= 0
        return np.maximum(0.0, (np.exp(-z / beta) - U_EDGE) / (4.0 * U_BOUND))

    def at_least(y):  # P(eta >= y)
        z = np.asarray(y, dtype=float) - eta0
        return np.where(z >= 0, above(np.abs(z)), 1.0 - above(np.abs(z)))

    hi = math.floor(eta0 + beta * TRUNCATION + 0.5) + 1
    k = np.arange(0, max(hi, 0) + 1)
    lower = np.where(k == 0, 1.0, at_least(k - 0.5))
    probs = lower - at_least(k + 0.5)
    return stats.Pmf(0, probs)


def perturbed(eta0, beta, what, factor):
    if what == "shift":
        return truncated_laplace_pmf(factor * eta0, beta)
    return truncated_laplace_pmf(eta0, factor * beta)


ALL_WRONG = [(w, f) for w in ("shift", "scale") for f in WRONG_FACTORS]

TRUNCATED_LAPLACE_CASES = [
    # (epsilon, delta, sensitivity, wrong laws that must be rejected)
    pytest.param(1.0, 1e-5, 1.0, ALL_WRONG, id="eps1-delta1e-5"),
    pytest.param(0.5, 1e-3, 2.0, ALL_WRONG, id="eps0.5-delta1e-3-sens2"),
    pytest.param(0.1, 1e-7, 1.0, ALL_WRONG, id="eps0.1-delta1e-7"),
    # eta0 = -0.0108 and most results are 0.  Moving a shift that small by 10%
    # changes the law by 4e-4 in total variation; telling that apart would take
    # about 2.4e8 samples, so only the scale is checked for power here.
    pytest.param(
        2.0, 0.9, 1.0, [("scale", f) for f in WRONG_FACTORS], id="eps2-delta0.9-negative-shift"
    ),
]


@pytest.mark.parametrize(("epsilon", "delta", "sensitivity", "wrong"), TRUNCATED_LAPLACE_CASES)
def test_truncated_laplace_follows_exact_pmf(epsilon, delta, sensitivity, wrong):
    eta0 = truncated_laplace_shift(epsilon, delta, sensitivity)
    beta = sensitivity / epsilon
    true_law = truncated_laplace_pmf(eta0, beta)
    wrong_laws = [perturbed(eta0, beta, what, f) for what, f in wrong]
    n = stats.chi_square_sample_size(true_law, wrong_laws, floor=50_000)

    samples = draw(_ruvadarada.truncated_laplace, n, epsilon, delta, sensitivity)

    stats.assert_fits_pmf(samples, true_law)
    for wrong_law in wrong_laws:
        stats.assert_rejects_pmf(samples, wrong_law)
