"""Both modules and the SQL companion under a type checker: every call below
is checked by `mypy --strict` against the stubs installed with the modules and
the companion's own annotations.

Run it as a script to see the values; run mypy on it to see the types hold.
Like a pipeline, it prints only what may be released: noisy sizes and bounded
statements, never a true count or a raw noise draw beside them.
"""

from __future__ import annotations

from collections.abc import Iterable

import _ruvadarada
import _talvex_join
import ruvadarada_sql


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
        print(f"  {name:<10} {noisy:>10}")
    missing: int = estimator.noisy_size("no_such_table")
    assert missing == -1
    return estimator.join_order(list(tables))


def release(sql: str, true_count: int, epsilon: float, delta: float) -> str:
    """Pad a query with the rewrites that keep it intact, then bound its result
    by a noisy top-level LIMIT of at least ``true_count``."""
    rewrites: list[ruvadarada_sql.Rewrite] = ["pad_column", "pad_delete", "pad_orderby"]
    padded: ruvadarada_sql.PadResult = ruvadarada_sql.pad(sql, rewrites)
    kept: tuple[ruvadarada_sql.Rewrite, ...] = padded.applied
    print("padding kept:", ", ".join(kept))
    for skipped in padded.skipped:
        reason: str = skipped.reason
        print(f"  skipped {skipped.rewrite}: {reason} ({ruvadarada_sql.PAD_REASONS[reason]})")
    return ruvadarada_sql.resize(padded.sql, true_count, epsilon, delta)


def refusal(sql: str) -> str | None:
    """Why resize refuses ``sql``, or None when it bounds it."""
    try:
        ruvadarada_sql.resize(sql, 1, epsilon=1.0, delta=1e-5, sensitivity=1.0)
    except ruvadarada_sql.UnboundedQueryError as error:
        reason: str = error.reason
        return reason
    return None


def noisy_total(true_total: int, epsilon: float, delta: float) -> int:
    """A count released with the noise of the query road, added by hand:
    truncated_laplace is never negative, so the total is never below the truth."""
    noise: int = _ruvadarada.truncated_laplace(epsilon, delta)
    return true_total + noise


def rounded_magnitude(true_total: int, scale: float) -> int:
    """laplace_sample is a raw double: round it before it touches a release."""
    raw: float = _talvex_join.laplace_sample(scale)
    return true_total + round(raw)


def raw_release(table: str, true_count: int) -> str:
    """The raw text rewrites, on a one-line statement this code builds itself
    (no comment, no LIMIT, no OFFSET): what they were made for."""
    padded = _ruvadarada.pad_delete(_ruvadarada.pad_column(f"SELECT * FROM {table} WHERE true"))
    return _ruvadarada.dp_resize(padded, true_count, epsilon=1.0, delta=1e-5)


def main() -> None:
    sizes = {"orders": 480_000, "customers": 12_500, "regions": 12}
    print("join order:", estimate(sizes, ["orders", "regions", "customers", "audit_log"]))
    print("noisy_count:", _talvex_join.noisy_count(100, 1.0, sensitivity=1.0))
    print("noisy total:", noisy_total(100, 1.0, 1e-5))
    print("rounded by hand:", rounded_magnitude(100, 2.0))
    sql = "SELECT *\nFROM orders\nWHERE status = 'open'\nORDER BY created_at  -- newest last\nLIMIT 100;"
    one_line: str = ruvadarada_sql.normalize(sql)
    print("normalized:", one_line)
    print("released:", release(sql, 37, 1.0, 1e-5))
    print("refused because:", refusal("DELETE FROM orders WHERE status = 'void'"))
    print("raw road:", raw_release("regions", 12))


if __name__ == "__main__":
    main()
