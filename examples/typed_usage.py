"""Both modules under a type checker: every call below is checked by
`mypy --strict` against the stubs installed with the modules.

Run it as a script to see the values; run mypy on it to see the types hold.
"""

from __future__ import annotations

from collections.abc import Iterable

import _ruvadarada
import _talvex_join


def catalog_rows(sizes: dict[str, int]) -> list[tuple[str, int]]:
    """(relname, reltuples) pairs as a pipeline reads them from pg_class."""
    return sorted(sizes.items())


def estimate(sizes: dict[str, int], tables: Iterable[str], epsilon: float = 0.5) -> list[str]:
    """Load a catalog and return the join order of ``tables``, smallest noisy size first."""
    estimator = _talvex_join.TableSizeEstimator(epsilon)
    estimator.load(catalog_rows(sizes))
    count: int = estimator.table_count
    budget: float = estimator.epsilon
    print(f"{count} tables loaded with epsilon={budget}")
    for entry in estimator.heap_snapshot():
        name: str = entry.table_name
        noisy: int = entry.noisy_size
        print(f"  {name:<10} {noisy:>10}  (true {sizes[name]})")
    missing: int = estimator.noisy_size("no_such_table")
    assert missing == -1
    return estimator.join_order(list(tables))


def release(sql: str, true_count: int, epsilon: float, delta: float) -> str:
    """Pad a query, then bound its result by a noisy LIMIT of at least ``true_count``."""
    padded = _ruvadarada.pad_orderby(_ruvadarada.pad_column(sql))
    noise: int = _ruvadarada.truncated_laplace(epsilon, delta)
    print(f"one truncated Laplace sample for epsilon={epsilon}, delta={delta}: {noise}")
    return _ruvadarada.dp_resize(padded, true_count, epsilon=epsilon, delta=delta)


def main() -> None:
    sizes = {"orders": 480_000, "customers": 12_500, "regions": 12}
    print("join order:", estimate(sizes, ["orders", "regions", "customers", "audit_log"]))
    raw: float = _talvex_join.laplace_sample(2.0)
    print(f"one Laplace magnitude of scale 2: {raw:.3f}")
    print("noisy count of 100:", _talvex_join.noisy_count(100, 1.0, sensitivity=1.0))
    sql = "SELECT * FROM orders ORDER BY created_at LIMIT 100;"
    print("released:", release(sql, 37, 1.0, 1e-5))


if __name__ == "__main__":
    main()
