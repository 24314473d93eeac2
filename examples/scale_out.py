"""The pipeline's two roads across the worker processes of a Dask cluster.

    python examples/scale_out.py [--workers N]

Join road: one task per catalog. The task builds a TableSizeEstimator, loads
that catalog's (relname, reltuples) pairs once and orders every join clause of
that catalog, so each catalog's noisy sizes are released exactly once however
many workers there are. Loading the same catalog again, in another task or on
another worker, would draw fresh noise for the same counts and spend its
epsilon a second time.

Query road: the queries are split into batches, one task per batch; each task
pads its queries with ruvadarada_sql.pad (which keeps a rewrite only where the
statement still parses) and bounds each by a noisy LIMIT with
ruvadarada_sql.resize (one release per query). resize keeps the smaller of a
query's own LIMIT and the noisy count, so a query that selects at most 10 rows
is never released with a larger LIMIT.

The modules' random engines are process state. A worker started by `fork`
replaces the key its engines inherited on its first draw, so forked workers
draw their own noise too; the cluster still uses `spawn` here (Dask's default,
pinned so that a configuration file cannot switch it), which shares nothing
with the driver, and the driver checks at start-up that no two workers draw
the same numbers.
"""

from __future__ import annotations

import argparse
import os
from collections.abc import Sequence

import dask
from dask.distributed import Client, LocalCluster

import _ruvadarada
import _talvex_join
import ruvadarada_sql

Catalog = list[tuple[str, int]]

# Two databases, each with its own catalog (relname, reltuples) and the join
# clauses its queries contain.
CATALOGS: dict[str, Catalog] = {
    "shop": [
        ("customers", 12_500),
        ("orders", 480_000),
        ("order_items", 1_920_000),
        ("products", 3_200),
        ("Regions", 12),
    ],
    "crm": [
        ("accounts", 9_000),
        ("contacts", 41_000),
        ("activities", 2_300_000),
        ("owners", 40),
    ],
}

JOIN_CLAUSES: dict[str, list[list[str]]] = {
    "shop": [
        ["order_items", "orders", "customers"],
        ["products", "order_items", "regions"],
        ["orders", "audit_log", "customers"],
    ],
    "crm": [
        ["activities", "contacts", "accounts"],
        ["owners", "accounts"],
    ],
}

# (SQL, true result cardinality) as the query road receives them.
QUERIES: list[tuple[str, int]] = [
    ("SELECT * FROM orders WHERE status = 'open' LIMIT 100;", 37),
    ("SELECT id FROM customers WHERE region = 'north'", 1_204),
    ("SELECT * FROM contacts WHERE owner_id = 7;", 88),
    ("SELECT a.name FROM accounts a JOIN owners o ON o.id = a.owner_id", 9_000),
    ("SELECT * FROM activities WHERE kind = 'call' LIMIT 10", 10),
    ("SELECT sku FROM products WHERE price > 100;", 412),
]

PADDING: list[ruvadarada_sql.Rewrite] = ["pad_query", "pad_column", "pad_delete"]
EPSILON = 0.5  # per catalog load and per released LIMIT
DELTA = 1e-5
START_UP_TIMEOUT = 60.0  # seconds for the workers to come up
TASK_TIMEOUT = 60.0  # seconds for any one result


def order_joins(catalog: Catalog, clauses: Sequence[Sequence[str]]) -> list[list[str]]:
    """Join road for one catalog: load it once, then order every clause."""
    estimator = _talvex_join.TableSizeEstimator(EPSILON)
    estimator.load(catalog)
    return [estimator.join_order(clause) for clause in clauses]


def release_queries(batch: Sequence[tuple[str, int]]) -> list[str]:
    """Query road for one batch: pad each query, then bound it by a noisy LIMIT
    (a statement's own smaller LIMIT stays). Without a database connection pad
    checks each rewrite with PostgreSQL's parser only."""
    released = []
    for sql, true_count in batch:
        padded = ruvadarada_sql.pad(sql, PADDING)
        released.append(ruvadarada_sql.resize(padded.sql, true_count, EPSILON, DELTA))
    return released


def engine_probe() -> tuple[int, list[float]]:
    """This worker's process id and a few raw draws of each engine, for the
    start-up check only; raw samples are never released."""
    draws = [_talvex_join.laplace_sample(1.0) for _ in range(4)]
    draws += [float(_ruvadarada.truncated_laplace(0.01, DELTA)) for _ in range(4)]
    return os.getpid(), draws


def check_independent_engines(client: Client) -> None:
    """Fail unless every worker draws its own noise. Two independent engines
    (keyed with 256 bits each) practically never agree on all of the probe's
    draws, which include four raw doubles."""
    workers = sorted(client.scheduler_info()["workers"])
    futures = [client.submit(engine_probe, pure=False, workers=[w]) for w in workers]
    probes = [future.result(timeout=TASK_TIMEOUT) for future in futures]
    seen: dict[tuple[float, ...], int] = {}
    for pid, draws in probes:
        other = seen.setdefault(tuple(draws), pid)
        if other != pid:
            raise SystemExit(
                f"scale_out: workers {other} and {pid} draw the same noise; "
                "start workers with 'spawn' or 'forkserver'"
            )


def batches(items: Sequence[tuple[str, int]], count: int) -> list[list[tuple[str, int]]]:
    """``items`` dealt round-robin into at most ``count`` non-empty batches."""
    dealt = [list(items[start::count]) for start in range(count)]
    return [batch for batch in dealt if batch]


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description="The pipeline's two roads across the worker processes of a Dask cluster."
    )
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")

    with (
        dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}),
        LocalCluster(  # type: ignore[no-untyped-call]  # distributed's __init__ is unannotated
            n_workers=args.workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
        ) as cluster,
        Client(cluster) as client,  # type: ignore[no-untyped-call]
    ):
        client.wait_for_workers(args.workers, timeout=START_UP_TIMEOUT)
        check_independent_engines(client)

        joins = {
            name: client.submit(order_joins, catalog, JOIN_CLAUSES[name], pure=False)
            for name, catalog in CATALOGS.items()
        }
        releases = [
            client.submit(release_queries, batch, pure=False)
            for batch in batches(QUERIES, args.workers)
        ]

        print("== join road (one task per catalog)")
        for name, future in joins.items():
            for clause, order in zip(
                JOIN_CLAUSES[name], future.result(timeout=TASK_TIMEOUT), strict=True
            ):
                print(f"{name}: {', '.join(clause)}  ->  {', '.join(order)}")
        print("== query road (one task per batch)")
        for future in releases:
            for released in future.result(timeout=TASK_TIMEOUT):
                print(released)


if __name__ == "__main__":
    main()
