"""The pipeline's two roads on a small embedded catalog.

Join road: true row counts -> TableSizeEstimator -> noisy sizes and a
smallest-first join order. Query road: a query padded by a few rewrites, then
bounded by a noisy LIMIT with dp_resize.
"""

from __future__ import annotations

import argparse

import _ruvadarada
import _talvex_join

# (relname, reltuples) as a pipeline reads them from pg_class.
SAMPLE_CATALOG: list[tuple[str, int]] = [
    ("customers", 12_500),
    ("orders", 480_000),
    ("order_items", 1_920_000),
    ("products", 3_200),
    ("Regions", 12),
    ("shipments", 455_000),
]

JOIN_CLAUSE = ["order_items", "orders", "customers", "products", "regions", "audit_log"]

QUERY = "SELECT * FROM orders WHERE status = 'open' ORDER BY created_at LIMIT 100;"


def join_road(catalog: list[tuple[str, int]], epsilon: float) -> None:
    estimator = _talvex_join.TableSizeEstimator(epsilon)
    estimator.load(catalog)
    print(f"== join road: {estimator.table_count} tables, epsilon={estimator.epsilon}")
    print(f"{'table':<14}{'noisy size':>14}")
    for name, _ in catalog:
        print(f"{name:<14}{estimator.noisy_size(name):>14}")
    print("\njoin order of", JOIN_CLAUSE)
    print("  ->", estimator.join_order(JOIN_CLAUSE))
    print("\nheap snapshot:")
    for entry in estimator.heap_snapshot():
        print("  ", entry)


def query_road(true_count: int, epsilon: float, delta: float) -> None:
    print("\n== query road")
    print("original: ", QUERY)
    padded = _ruvadarada.pad_orderby(_ruvadarada.pad_column(QUERY))
    print("padded:   ", padded)
    released = _ruvadarada.dp_resize(padded, true_count, epsilon, delta)
    print(f"resized (true count {true_count}, epsilon={epsilon}, delta={delta}):")
    print("          ", released)
    wrapped = _ruvadarada.pad_query(released)
    print("wrapped:  ", wrapped.replace("\n", "\n           "))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epsilon", type=float, default=0.5, help="join-road budget")
    parser.add_argument("--query-epsilon", type=float, default=1.0)
    parser.add_argument("--delta", type=float, default=1e-5)
    args = parser.parse_args()
    join_road(SAMPLE_CATALOG, args.epsilon)
    query_road(37, args.query_epsilon, args.delta)


if __name__ == "__main__":
    main()
