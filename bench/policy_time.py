"""How much time one unit's rows add to a policy count: the time channel.

Under a policy the count is ``sum over units of min(rows of the unit, K)``,
computed inside PostgreSQL; nothing the data holds can make it fail, but the
time it takes still grows with the rows it reads, and the rows of one unit
are not bounded by the data's owner (only how many of them count is). This
script measures the largest difference one unit makes: the median time of
the bounded count on a table of 100,000 units of one row each, with and
without one more unit of r rows, for statements with 1, 2 and 3 references
to the protected table tied on the unit (a self-join multiplies one unit's
rows: r, r^2, r^3 before the bound, and K = k, k^2, k^3).

    python bench/policy_time.py              # a throwaway server (PostgreSQL 15 binaries)
    python bench/policy_time.py --dsn "..."  # an existing database (makes table bench_units)

Prints a table in milliseconds; docs/session.md quotes it.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import psycopg

UNITS = 100_000
ROWS = (0, 1, 10, 100, 1_000, 10_000, 100_000)
REFERENCES = (1, 2, 3)
K = 10
KS = (1, 10, 100, 10_000)
TIMEOUT_MS = 5_000
REPEAT = 7


@contextlib.contextmanager
def throwaway_server() -> Iterator[str]:
    bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not bins:
        raise SystemExit("no PostgreSQL server binaries under /usr/lib/postgresql")
    bin_dir = Path(bins[-1]).parent
    base = Path(tempfile.mkdtemp(prefix="policy-time-"))
    as_owner: list[str] = []
    if os.geteuid() == 0:
        shutil.chown(base, "postgres", "postgres")
        as_owner = ["runuser", "-u", "postgres", "--"]
    data = base / "data"
    run = subprocess.run
    run(
        [*as_owner, str(bin_dir / "initdb"), "-D", str(data), "-U", "postgres"]
        + ["--auth=trust", "--no-sync", "--locale=C"],
        check=True,
        capture_output=True,
    )
    port = "55471"
    options = f"-c listen_addresses='' -c port={port} -c unix_socket_directories='{base}'"
    run(
        [*as_owner, str(bin_dir / "pg_ctl"), "-D", str(data), "-l", str(base / "log")]
        + ["-o", options, "-w", "start"],
        check=True,
        capture_output=True,
    )
    try:
        yield f"host={base} port={port} dbname=postgres user=postgres"
    finally:
        run([*as_owner, str(bin_dir / "pg_ctl"), "-D", str(data), "-m", "fast", "stop"])
        shutil.rmtree(base, ignore_errors=True)


def bounded_count(references: int, k: int = K) -> str:
    """The shape of the generated count: one output per row, the unit, and
    the sum over units of min(rows, K)."""
    joins = "".join(
        f" JOIN public.bench_units t{i} ON t{i}.unit OPERATOR(pg_catalog.=) t0.unit"
        for i in range(1, references)
    )
    return (
        "SELECT pg_catalog.lpad(pg_catalog.sum(LEAST(q.n, "
        f"{k**references}))::text, 20, '0') FROM (SELECT t0.unit, pg_catalog.count(*) AS n"
        f" FROM public.bench_units t0{joins} GROUP BY t0.unit) AS q"
    )


def timed(conn: psycopg.Connection, sql: str) -> float | None:
    """Median milliseconds over REPEAT runs; None when it times out."""
    times = []
    for _ in range(REPEAT):
        with conn.transaction():
            conn.execute("SET LOCAL search_path = pg_catalog, pg_temp")
            conn.execute(f"SET LOCAL statement_timeout = {TIMEOUT_MS}")
            conn.execute("SET LOCAL jit = off")
            started = time.perf_counter()
            try:
                conn.execute(sql).fetchone()
            except psycopg.errors.QueryCanceled:
                return None
            times.append((time.perf_counter() - started) * 1000)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dsn", help="an existing database (default: a throwaway server)")
    args = parser.parse_args()
    with contextlib.ExitStack() as stack:
        dsn = args.dsn or stack.enter_context(throwaway_server())
        conn = stack.enter_context(psycopg.connect(dsn, autocommit=True))
        conn.execute("DROP TABLE IF EXISTS public.bench_units")
        conn.execute("CREATE TABLE public.bench_units (unit int NOT NULL, v int)")
        conn.execute(
            f"INSERT INTO public.bench_units SELECT g, g FROM generate_series(1, {UNITS}) g"
        )
        conn.execute("CREATE INDEX ON public.bench_units (unit)")
        print(f"{UNITS} units of one row; one more unit of r rows; k = {K}; median of {REPEAT}")
        print()
        print("| references (K) | " + " | ".join(f"r = {r}" for r in ROWS) + " |")
        print("|---|" + "---|" * len(ROWS))
        for references in REFERENCES:
            cells = []
            baseline = None
            for rows in ROWS:
                conn.execute("DELETE FROM public.bench_units WHERE unit = 0")
                if rows:
                    conn.execute(
                        "INSERT INTO public.bench_units SELECT 0, g FROM generate_series(1, %s) g",
                        (rows,),
                    )
                conn.execute("ANALYZE public.bench_units")
                ms = timed(conn, bounded_count(references))
                if ms is None:
                    cells.append("timeout")
                    continue
                if baseline is None:
                    baseline = ms
                    cells.append(f"{ms:.1f} ms")
                else:
                    cells.append(f"{ms - baseline:+.1f}")
            print(f"| {references} ({K**references}) | " + " | ".join(cells) + " |")
        # k itself only caps what a unit adds to the count: the time follows
        # the rows the unit has, whatever k is.
        rows = ROWS[-2]
        conn.execute("DELETE FROM public.bench_units WHERE unit = 0")
        conn.execute(
            "INSERT INTO public.bench_units SELECT 0, g FROM generate_series(1, %s) g", (rows,)
        )
        conn.execute("ANALYZE public.bench_units")
        print()
        print(f"one reference, one unit of r = {rows} rows, by k:")
        print()
        print("| k | " + " | ".join(str(k) for k in KS) + " |")
        print("|---|" + "---|" * len(KS))
        cells = [timed(conn, bounded_count(1, k)) for k in KS]
        print(
            "| time | "
            + " | ".join("timeout" if c is None else f"{c:.1f} ms" for c in cells)
            + " |"
        )
        conn.execute("DROP TABLE public.bench_units")


if __name__ == "__main__":
    main()
