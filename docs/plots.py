"""Render the noise pictures of the README into docs/img/.

    python docs/plots.py [--samples N] [--out DIR]

Three figures, each drawn from the installed modules' own samples and, beside
them, the exact law that the samplers implement:

- truncated_laplace.png: the distribution of _ruvadarada.truncated_laplace for
  a few (epsilon, delta) choices;
- noisy_count.png: the distribution of the one-sided noise that
  _talvex_join.noisy_count adds to a true row count, for a few epsilon;
- limit_overhead.png: the expected LIMIT overhead of dp_resize (the new limit
  minus the true count, which is one truncated_laplace sample) against
  epsilon for several delta, with the largest overhead a call can produce.

The exact laws are those of docs/privacy_figures.py. Needs matplotlib and
numpy (the `docs` dependency group) besides the modules.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.lines import Line2D
from matplotlib.ticker import MaxNLocator

import _ruvadarada
import _talvex_join
import privacy_figures  # beside this script

IMG_DIR = Path(__file__).resolve().parent / "img"
DPI = 100


def noisy_count_noise_pmf(epsilon: float, upto: int) -> np.ndarray:
    """P(noisy_count(n, epsilon) - n = k) for k = 0..upto."""
    pmf = privacy_figures.noisy_count_pmf(epsilon)[: upto + 1]
    return np.array(pmf + [0.0] * (upto + 1 - len(pmf)))


# --------------------------------------------------------------------------
# Figures


def plot_truncated_laplace(samples: int, out: Path) -> Path:
    choices = [(0.5, 1e-5), (1.0, 1e-5), (1.0, 1e-3), (2.0, 1e-2)]
    fig, axes = plt.subplots(2, 2, figsize=(10, 6.5), constrained_layout=True)
    for ax, (epsilon, delta) in zip(axes.flat, choices):
        draws = np.fromiter(
            (_ruvadarada.truncated_laplace(epsilon, delta) for _ in range(samples)),
            dtype=np.int64,
            count=samples,
        )
        pmf = np.array(privacy_figures.truncated_laplace_pmf(epsilon, delta))
        k = np.arange(pmf.size)
        freq = np.bincount(draws, minlength=pmf.size) / samples
        ax.bar(
            np.arange(freq.size),
            freq,
            width=1.0,
            color="#9ecae1",
            edgecolor="#6baed6",
            linewidth=0.4,
            label=f"{samples:,} samples",
        )
        ax.plot(k, pmf, "o", color="#08519c", markersize=3.5, label="exact pmf")
        eta0 = privacy_figures.shift(epsilon, delta)
        ax.axvline(
            eta0, color="#cb181d", linestyle="--", linewidth=1.0, label=f"shift η₀ = {eta0:.1f}"
        )
        mean = float(np.dot(pmf, k))
        # Show the bulk of the law: the range holding all but 1e-4 of its mass either side.
        cdf = np.cumsum(pmf)
        lo = int(np.searchsorted(cdf, 1e-4))
        hi = int(np.searchsorted(cdf, 1 - 1e-4)) + 1
        ax.set_xlim(max(lo, 0) - 0.6, hi + 0.6)
        ax.set_title(
            f"ε = {epsilon:g}, δ = {delta:g}:  mean {mean:.1f},  largest {pmf.size - 1},  P(0) = {pmf[0]:.3g}",
            fontsize=10,
        )
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_xlabel("sample (added to the true count as LIMIT overhead)")
        ax.set_ylabel("probability")
        ax.legend(fontsize=8, loc="upper right")
        ax.grid(alpha=0.3)
    fig.suptitle(
        "truncated_laplace(ε, δ), sensitivity 1: samples against the exact law", fontsize=12
    )
    path = out / "truncated_laplace.png"
    fig.savefig(path, dpi=DPI)
    plt.close(fig)
    return path


def plot_noisy_count(samples: int, out: Path) -> Path:
    epsilons = [0.25, 0.5, 1.0, 2.0]
    true_count = 1000
    fig, axes = plt.subplots(2, 2, figsize=(10, 6.5), constrained_layout=True)
    for ax, epsilon in zip(axes.flat, epsilons):
        noise = np.fromiter(
            (_talvex_join.noisy_count(true_count, epsilon) - true_count for _ in range(samples)),
            dtype=np.int64,
            count=samples,
        )
        # Show all but 1e-4 of the mass; the law has no upper bound worth drawing.
        upto = math.ceil(-math.log(1e-4) / epsilon)
        pmf = noisy_count_noise_pmf(epsilon, upto)
        k = np.arange(upto + 1)
        freq = np.bincount(np.minimum(noise, upto + 1), minlength=upto + 2)[: upto + 1] / samples
        ax.bar(
            k,
            freq,
            width=1.0,
            color="#fdae6b",
            edgecolor="#e6550d",
            linewidth=0.4,
            label=f"{samples:,} samples",
        )
        ax.plot(k, pmf, "o", color="#a63603", markersize=3.5, label="exact pmf")
        mean = privacy_figures.mean(privacy_figures.noisy_count_pmf(epsilon))
        ax.axvline(mean, color="#08519c", linestyle="--", linewidth=1.0, label=f"mean {mean:.2f}")
        ax.set_title(
            f"ε = {epsilon:g}:  scale 1/ε = {1 / epsilon:g},  P(noise = 0) = {pmf[0]:.2f}",
            fontsize=10,
        )
        ax.set_xlim(-0.6, upto + 0.6)
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_xlabel(f"noisy_count(n, ε) − n   (n = {true_count})")
        ax.set_ylabel("probability")
        ax.legend(fontsize=8, loc="upper right")
        ax.grid(alpha=0.3)
    fig.suptitle(
        "noisy_count(n, ε), sensitivity 1: one-sided noise, never below the true count", fontsize=12
    )
    path = out / "noisy_count.png"
    fig.savefig(path, dpi=DPI)
    plt.close(fig)
    return path


def plot_limit_overhead(samples: int, out: Path) -> Path:
    deltas = [1e-2, 1e-4, 1e-6, 1e-9]
    colors = ["#1b9e77", "#d95f02", "#7570b3", "#e7298a"]
    curve = np.geomspace(0.05, 5.0, 80)
    dots = np.geomspace(0.05, 5.0, 9)
    fig, ax = plt.subplots(figsize=(10, 5.5), constrained_layout=True)
    for delta, color in zip(deltas, colors):
        laws = [privacy_figures.truncated_laplace_pmf(float(e), delta) for e in curve]
        ax.plot(
            curve,
            [privacy_figures.mean(pmf) for pmf in laws],
            color=color,
            linewidth=1.8,
            label=f"δ = {delta:g}",
        )
        ax.plot(curve, [len(pmf) - 1 for pmf in laws], color=color, linewidth=0.9, linestyle=":")
        means = []
        for epsilon in dots:
            draws = [_ruvadarada.truncated_laplace(float(epsilon), delta) for _ in range(samples)]
            means.append(sum(draws) / samples)
        ax.plot(dots, means, "o", color=color, markersize=5.5, markeredgecolor="white")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ticks = [0.05, 0.1, 0.2, 0.5, 1, 2, 5]
    ax.set_xticks(ticks, [f"{x:g}" for x in ticks])
    yticks = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000]
    ax.set_yticks(yticks, [f"{y:g}" for y in yticks])
    ax.set_xlim(0.045, 5.5)
    ax.set_xlabel("ε (privacy budget of the release)")
    ax.set_ylabel("LIMIT overhead  c̃ − true count  (rows)")
    ax.set_title(
        "dp_resize: rows the noisy LIMIT adds to the true count (sensitivity 1)", fontsize=12
    )
    ax.grid(which="major", alpha=0.35)
    ax.grid(which="minor", alpha=0.12)
    by_delta = ax.legend(
        title="failure probability", fontsize=9, title_fontsize=9, loc="upper right"
    )
    ax.add_artist(by_delta)
    styles = [
        Line2D([], [], color="black", linewidth=1.8, label="expected overhead (exact)"),
        Line2D(
            [],
            [],
            color="black",
            marker="o",
            linestyle="",
            markersize=5.5,
            markeredgecolor="white",
            label=f"mean of {samples:,} truncated_laplace samples",
        ),
        Line2D(
            [],
            [],
            color="black",
            linewidth=0.9,
            linestyle=":",
            label="largest overhead a call can produce",
        ),
    ]
    ax.legend(handles=styles, fontsize=9, loc="lower left")
    path = out / "limit_overhead.png"
    fig.savefig(path, dpi=DPI)
    plt.close(fig)
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description="Render the noise pictures of the README.")
    parser.add_argument(
        "--samples", type=int, default=50_000, help="draws per histogram (default 50000)"
    )
    parser.add_argument(
        "--out", type=Path, default=IMG_DIR, help=f"output directory (default {IMG_DIR})"
    )
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    for path in (
        plot_truncated_laplace(args.samples, args.out),
        plot_noisy_count(args.samples, args.out),
        plot_limit_overhead(max(args.samples // 25, 200), args.out),
    ):
        print(f"wrote {path} ({path.stat().st_size:,} bytes)")


if __name__ == "__main__":
    main()
