"""Before and after figures of two builds of the modules, from interleaved runs.

Runs bench/run.py (some sections, --quick) alternately with each build first
on PYTHONPATH, several times, and prints the median of each figure per build
and the ratio after / before. The floors and pure Python are timed in every
run too, so their columns show how much the machine itself drifted.

  python bench/compare.py --before DIR --after DIR --floor FLOOR_BUILD \\
      [--times 5] [--only estimator]

A build directory holds _talvex_join (and _ruvadarada, if it should differ
from the installed one). It is not a test.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def run_once(build: str, floor: str, only: list[str], out: Path) -> dict[str, dict[str, float]]:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([build, os.environ.get("PYTHONPATH", "")])}
    subprocess.run(
        [
            sys.executable,
            str(HERE / "run.py"),
            "--quick",
            "--floor",
            floor,
            "--json",
            str(out),
            "--only",
            *only,
        ],
        env=env,
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    data = json.loads(out.read_text())
    return {row["operation"]: row["seconds"] for row in data["results"]}


def fmt(seconds: float) -> str:
    for unit, factor in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= factor:
            return f"{seconds / factor:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="directory of the earlier build")
    parser.add_argument("--after", required=True, help="directory of the later build")
    parser.add_argument("--floor", required=True, help="directory of the built bench/floor")
    parser.add_argument("--times", type=int, default=5, help="runs of each build")
    parser.add_argument("--only", nargs="+", default=["estimator"], help="run.py sections")
    opts = parser.parse_args()
    figures: dict[str, list[dict[str, dict[str, float]]]] = {"before": [], "after": []}
    with tempfile.TemporaryDirectory() as scratch:
        for i in range(opts.times):
            # Alternate which build goes first, so neither always runs on a
            # warmer or colder machine.
            order = ["before", "after"] if i % 2 == 0 else ["after", "before"]
            for which in order:
                build = opts.before if which == "before" else opts.after
                figures[which].append(
                    run_once(build, opts.floor, opts.only, Path(scratch) / f"{which}.json")
                )
                print(f"run {i + 1}/{opts.times} {which} done", file=sys.stderr, flush=True)
    print(
        f"Medians of {opts.times} interleaved runs of each build (bench/run.py --quick "
        f"--only {' '.join(opts.only)}).\n"
    )
    print("| operation | contender | before | after | after / before |")
    print("|---|---|---|---|---|")
    for op in figures["after"][0]:
        for contender in figures["after"][0][op]:
            before = statistics.median(run[op][contender] for run in figures["before"])
            after = statistics.median(run[op][contender] for run in figures["after"])
            print(f"| {op} | {contender} | {fmt(before)} | {fmt(after)} | {after / before:.2f} |")


if __name__ == "__main__":
    main()
