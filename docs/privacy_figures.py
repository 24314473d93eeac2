"""The exact laws of the two integer samplers, and the figures of the privacy
notes computed from them.

    python docs/privacy_figures.py              # print the tables
    python docs/privacy_figures.py --write      # put them into the docs pages
    python docs/privacy_figures.py --cross-check  # compare with dp-accounting

Nothing here draws a sample. Each law is the one the module computes:

- ``truncated_laplace(eps, delta, sens)``: the shift
  eta0 = sens - ln((e^(eps/sens) + 1) * delta) * sens / eps (evaluated in the
  module's order), eta = eta0 - beta * copysign(ln(1 - 2|u|), u) with
  beta = sens / eps and u uniform on [-W, W], W = 0.5 - 1e-12, so eta lies
  within eta0 +- 26.937896057333415 * beta; then clamped at 0 and rounded half
  away from zero. u is taken as continuous: the engine's 2^64-point grid
  changes no figure printed here.
- ``noisy_count(n, eps, sens) - n``: -scale * ln(1 - u) with u uniform on
  [1e-10, 1) and scale = sens / eps, rounded half away from zero (adding an
  integer count below 2^53 does not change the rounding).

The delta a mechanism actually gives at its epsilon is the hockey-stick
divergence at e^eps between the output laws for neighbouring true counts c
and c + 1 (c + noise against c + 1 + noise), the larger of the two directions.

The tables are written between marker comments in docs/privacy.md and
docs/choosing-epsilon-delta.md; tests/test_docs.py recomputes them and holds
the pages to them. The cross-check needs Google's dp-accounting, which builds a
privacy-loss distribution from the same two probability mass functions and
computes the divergence with its own code.
"""

from __future__ import annotations

import argparse
import math
import re
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

DOCS = Path(__file__).resolve().parent

# truncated_laplace: u on [-W, W]; CUT = 1 - 2W is the smallest argument of the
# logarithm, so |ln(1 - 2|u|)| <= -ln(CUT) = 26.937896057333415.
W = 0.5 - 1e-12
CUT = 1.0 - 2.0 * W
TRUNCATION = -math.log(CUT)
# laplace_sample (behind noisy_count): u on [1e-10, 1).
U_LOW = 1e-10

# The (epsilon, delta) choices of the tables.
PRIVACY_EPSILONS = (0.1, 0.5, 1.0, 2.0, 5.0)
PRIVACY_DELTAS = (1e-3, 1e-5, 1e-7)
NOISY_COUNT_EPSILONS = (0.25, 0.5, 1.0, 2.0)
OVERHEAD_EPSILONS = (0.1, 0.5, 1.0, 2.0)
OVERHEAD_DELTAS = (1e-2, 1e-4, 1e-6, 1e-9)


# --------------------------------------------------------------------------
# truncated_laplace


def shift(epsilon: float, delta: float, sensitivity: float = 1.0) -> float:
    """eta0, step by step in the order the module evaluates it."""
    q = epsilon / sensitivity
    x = math.exp(q)
    s = x + 1.0
    p = s * delta
    n = math.log(p) * sensitivity / epsilon
    return sensitivity - n


def _mass_below(x: float, eta0: float, beta: float) -> float:
    """P(eta < x) for x <= eta0: (e^(-(eta0 - x)/beta) - CUT) / (4W), or 0 past the cut."""
    return max(math.exp(-(eta0 - x) / beta) - CUT, 0.0) / (4.0 * W)


def _mass_from(x: float, eta0: float, beta: float) -> float:
    """P(eta >= x) for x >= eta0, the mirror image."""
    return max(math.exp(-(x - eta0) / beta) - CUT, 0.0) / (4.0 * W)


def _cell(lo: float, hi: float, eta0: float, beta: float) -> float:
    """P(lo <= eta < hi), from tail masses on one side so that small cells stay exact."""
    if hi <= eta0:
        return _mass_below(hi, eta0, beta) - (
            0.0 if lo == -math.inf else _mass_below(lo, eta0, beta)
        )
    if lo >= eta0:
        return _mass_from(lo, eta0, beta) - _mass_from(hi, eta0, beta)
    below = 0.0 if lo == -math.inf else _mass_below(lo, eta0, beta)
    return 1.0 - below - _mass_from(hi, eta0, beta)


def truncated_laplace_pmf(epsilon: float, delta: float, sensitivity: float = 1.0) -> list[float]:
    """P(truncated_laplace(epsilon, delta, sensitivity) = k) for k = 0 .. the largest value.

    0 takes every eta below 1/2 (the clamp and the rounding), k >= 1 takes
    [k - 1/2, k + 1/2).
    """
    eta0 = shift(epsilon, delta, sensitivity)
    beta = sensitivity / epsilon
    top = max(math.floor(eta0 + beta * TRUNCATION + 0.5), 0)
    return [
        _cell(-math.inf if k == 0 else k - 0.5, k + 0.5 if k < top else math.inf, eta0, beta)
        for k in range(top + 1)
    ]


# --------------------------------------------------------------------------
# noisy_count


def noisy_count_pmf(epsilon: float, sensitivity: float = 1.0, tail: float = 1e-18) -> list[float]:
    """P(noisy_count(n, epsilon, sensitivity) - n = k) for k = 0 .. K, the mass above K below ``tail``."""
    scale = sensitivity / epsilon

    def at_least(t: float) -> float:  # P(X >= t) = (e^(-t/scale) - U_LOW) / (1 - U_LOW)
        return max(math.exp(-t / scale) - U_LOW, 0.0) / (1.0 - U_LOW)

    pmf = [1.0 - at_least(0.5)]
    k = 1
    while at_least(k - 0.5) > tail:
        pmf.append(at_least(k - 0.5) - at_least(k + 0.5))
        k += 1
    return pmf


# --------------------------------------------------------------------------
# What a release gives


def hockey_stick(p: Sequence[float], q: Sequence[float], epsilon: float) -> float:
    """sum_x max(0, p(x) - e^eps q(x)) for two pmfs on the integers from 0."""
    factor = math.exp(epsilon)
    size = max(len(p), len(q))
    terms = (
        (p[x] if x < len(p) else 0.0) - factor * (q[x] if x < len(q) else 0.0) for x in range(size)
    )
    return math.fsum(t for t in terms if t > 0.0)


def actual_delta(pmf: Sequence[float], epsilon: float) -> float:
    """delta of c + noise at e^eps for neighbouring counts c and c + 1, both directions."""
    at_c = list(pmf)
    at_c_plus_1 = [0.0, *pmf]
    return max(hockey_stick(at_c, at_c_plus_1, epsilon), hockey_stick(at_c_plus_1, at_c, epsilon))


def mean(pmf: Sequence[float]) -> float:
    return math.fsum(k * p for k, p in enumerate(pmf))


# --------------------------------------------------------------------------
# Tables


def sci(x: float) -> str:
    """Four significant digits, as 1.128e-05."""
    return f"{x:.3e}"


def power_of_ten(x: float) -> str:
    """A delta of the tables, as 1e-5."""
    exponent = round(math.log10(x))
    assert x == 10.0**exponent, x
    return f"1e{exponent}"


def privacy_table() -> str:
    lines = [
        "| ε | δ asked | P(result = 0) | δ actually given | given / asked |",
        "|---|---|---|---|---|",
    ]
    for epsilon in PRIVACY_EPSILONS:
        for delta in PRIVACY_DELTAS:
            pmf = truncated_laplace_pmf(epsilon, delta)
            given = actual_delta(pmf, epsilon)
            lines.append(
                f"| {epsilon:g} | {power_of_ten(delta)} | {sci(pmf[0])} | {sci(given)} | {given / delta:.4f} |"
            )
    return "\n".join(lines)


def noisy_count_table() -> str:
    lines = [
        "| ε | P(noise = 0) | δ actually given at ε | mean noise (rows) |",
        "|---|---|---|---|",
    ]
    for epsilon in NOISY_COUNT_EPSILONS:
        pmf = noisy_count_pmf(epsilon)
        lines.append(
            f"| {epsilon:g} | {pmf[0]:.4f} | {actual_delta(pmf, epsilon):.4f} | {mean(pmf):.3f} |"
        )
    return "\n".join(lines)


def overhead_table() -> str:
    header = " | ".join(f"δ = {power_of_ten(delta)}" for delta in OVERHEAD_DELTAS)
    lines = [f"| ε | {header} |", "|---" * (len(OVERHEAD_DELTAS) + 1) + "|"]
    for epsilon in OVERHEAD_EPSILONS:
        cells = []
        for delta in OVERHEAD_DELTAS:
            pmf = truncated_laplace_pmf(epsilon, delta)
            cells.append(f"{mean(pmf):.1f} (≤ {len(pmf) - 1})")
        lines.append(f"| {epsilon:g} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


# Marker name -> (page, table builder).
BLOCKS: dict[str, tuple[str, Callable[[], str]]] = {
    "truncated-laplace-delta": ("privacy.md", privacy_table),
    "noisy-count-delta": ("privacy.md", noisy_count_table),
    "limit-overhead": ("choosing-epsilon-delta.md", overhead_table),
}


def block_pattern(name: str) -> re.Pattern[str]:
    return re.compile(
        rf"(<!-- figures:{re.escape(name)} begin[^>]*-->\n)(.*?)(\n<!-- figures:{re.escape(name)} end -->)",
        re.DOTALL,
    )


def blocks_in(text: str) -> dict[str, str]:
    """The tables that a page holds between its markers, by marker name."""
    found = {}
    for name in BLOCKS:
        match = block_pattern(name).search(text)
        if match:
            found[name] = match.group(2)
    return found


def write(docs: Path = DOCS) -> list[Path]:
    changed = []
    for name, (page, build) in BLOCKS.items():
        path = docs / page
        text = path.read_text(encoding="utf-8")
        match = block_pattern(name).search(text)
        if not match:
            raise SystemExit(f"{path}: no markers for {name}")
        new = text[: match.start(2)] + build() + text[match.end(2) :]
        if new != text:
            path.write_text(new, encoding="utf-8")
            changed.append(path)
    return changed


# --------------------------------------------------------------------------
# Cross-check with an independent accountant


def accountant_delta(pmf: Sequence[float], epsilon: float, pessimistic: bool) -> float:
    """delta from dp-accounting's privacy-loss distribution of the same two pmfs."""
    from dp_accounting.pld import privacy_loss_distribution as pld  # type: ignore[import-untyped]

    def log_pmf(offset: int) -> dict[int, float]:
        return {k + offset: math.log(p) for k, p in enumerate(pmf) if p > 0.0}

    distribution = pld.from_two_probability_mass_functions(
        log_pmf(0),
        log_pmf(1),
        pessimistic_estimate=pessimistic,
        value_discretization_interval=1e-9,
        symmetric=False,
    )
    return float(distribution.get_delta_for_epsilon(epsilon))


def cross_check() -> int:
    """Print this script's delta beside dp-accounting's bracket; non-zero exit on disagreement."""
    cases: list[tuple[str, list[float], float]] = [
        (f"truncated_laplace eps={e:g} delta={d:g}", truncated_laplace_pmf(e, d), e)
        for e in PRIVACY_EPSILONS
        for d in PRIVACY_DELTAS
    ]
    cases += [(f"noisy_count eps={e:g}", noisy_count_pmf(e), e) for e in NOISY_COUNT_EPSILONS]
    failures = 0
    print("| mechanism | exact δ | dp-accounting optimistic | dp-accounting pessimistic | agrees |")
    print("|---|---|---|---|---|")
    for label, pmf, epsilon in cases:
        exact = actual_delta(pmf, epsilon)
        low = accountant_delta(pmf, epsilon, pessimistic=False)
        high = accountant_delta(pmf, epsilon, pessimistic=True)
        # The accountant rounds privacy losses to a 1e-9 grid, up (pessimistic)
        # or down (optimistic), so it brackets the exact value up to that grid.
        agrees = low * (1 - 1e-6) <= exact <= high * (1 + 1e-6) + 1e-9
        failures += not agrees
        print(f"| {label} | {exact:.6e} | {low:.6e} | {high:.6e} | {'yes' if agrees else 'NO'} |")
    return 1 if failures else 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Figures of the privacy notes, from the exact laws."
    )
    action = parser.add_mutually_exclusive_group()
    action.add_argument("--write", action="store_true", help="write the tables into the docs pages")
    action.add_argument("--cross-check", action="store_true", help="compare with dp-accounting")
    args = parser.parse_args(argv)
    if args.cross_check:
        return cross_check()
    if args.write:
        for path in write():
            print(f"updated {path}")
        return 0
    for name, (page, build) in BLOCKS.items():
        print(f"<!-- {name} ({page}) -->\n{build()}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
