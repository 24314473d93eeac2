"""Before and after figures of the calls that draw from the random engine, from
interleaved runs of two installs of the modules.

Each run is a fresh interpreter of one install that times laplace_sample,
noisy_count and truncated_laplace per call (the best of 40 short timeit repeats)
and TableSizeEstimator.load of 10^6 (name, count) pairs (the best of a few
loads, each into a new estimator). The runs alternate between the installs,
each install first in every other round, and the table gives the median of
the runs of each install and the ratio after / before.

  python bench/engine.py --before /path/to/old/venv/bin/python \\
      --after .venv/bin/python [--times 5]

It is not a test: it prints figures.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys

from compare import fmt  # this script's folder is on sys.path

CHILD = r"""
import json, sys, time, timeit
import _ruvadarada as r
import _talvex_join as j

CALLS = {
    "laplace_sample": "j.laplace_sample(1.0)",
    "noisy_count": "j.noisy_count(1000, 0.5)",
    "truncated_laplace": "r.truncated_laplace(0.5, 1e-5)",
}
# Many short repeats: on a shared machine the best of them is the one that
# ran without being interrupted.
figures = {}
for name, statement in CALLS.items():
    timer = timeit.Timer(statement, globals={"j": j, "r": r})
    figures[name] = min(timer.repeat(repeat=40, number=20_000)) / 20_000

catalog = [(f"table_{i}", i) for i in range(10**6)]
loads = []
for _ in range(3):
    estimator = j.TableSizeEstimator(0.5)
    started = time.perf_counter()
    estimator.load(catalog)
    loads.append(time.perf_counter() - started)
    del estimator
figures["TableSizeEstimator.load 1e6 pairs"] = min(loads)
print(json.dumps(figures))
"""


def run_once(python: str) -> dict[str, float]:
    done = subprocess.run(
        [python, "-P", "-c", CHILD], capture_output=True, text=True, check=True, timeout=600
    )
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="interpreter of the earlier install")
    parser.add_argument("--after", required=True, help="interpreter of the later install")
    parser.add_argument("--times", type=int, default=5, help="runs of each install")
    parser.add_argument("--limit", type=float, default=1.15, help="largest after / before")
    opts = parser.parse_args()
    runs: dict[str, list[dict[str, float]]] = {"before": [], "after": []}
    for i in range(opts.times):
        order = ["before", "after"] if i % 2 == 0 else ["after", "before"]
        for which in order:
            runs[which].append(run_once(getattr(opts, which)))
            print(f"run {i + 1}/{opts.times} {which} done", file=sys.stderr, flush=True)
    print(f"Medians of {opts.times} interleaved runs of each install (bench/engine.py).\n")
    print("| call | before | after | after / before | within the limit |")
    print("|---|---|---|---|---|")
    for name in runs["before"][0]:
        before = statistics.median(run[name] for run in runs["before"])
        after = statistics.median(run[name] for run in runs["after"])
        ratio = after / before
        verdict = "yes" if ratio <= opts.limit else f"NO (> {opts.limit:.2f})"
        print(f"| {name} | {fmt(before)} | {fmt(after)} | {ratio:.2f} | {verdict} |")


if __name__ == "__main__":
    main()
