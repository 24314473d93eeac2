"""The pipeline's two roads on a catalog: the embedded sample, or pg_class.

Join road: true row counts -> TableSizeEstimator -> noisy sizes and a
smallest-first join order. Query road: a multi-line query padded by the
rewrites that keep it intact, then bounded by a noisy top-level LIMIT, both
through ruvadarada_sql, which reads the SQL with PostgreSQL's own parser.

With --dsn the join road reads (relname, reltuples) of the user tables from
pg_class through psycopg 3 instead of using the embedded sample.
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Iterable, Sequence

import _ruvadarada
import _talvex_join
import ruvadarada_sql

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

# As people write queries: several lines, comments, its own LIMIT.
QUERY = """\
SELECT *
FROM orders
WHERE status = 'open'         -- open orders only
ORDER BY created_at DESC, id
LIMIT 100;                    -- the newest hundred
"""

# pad_join and pad_orderby would break this statement; pad skips them.
REWRITES: list[ruvadarada_sql.Rewrite] = [
    "pad_query", "pad_column", "pad_delete", "pad_join", "pad_orderby",
]

# A statement resize refuses: a LIMIT would make it insert fewer rows.
REFUSED = "INSERT INTO orders_archive\nSELECT * FROM orders\nWHERE status = 'closed';"

# Ordinary tables (relkind 'r') outside the system schemas. reltuples is the
# planner's float estimate, -1 for a table that was never vacuumed or analysed.
CATALOG_SQL = """
    SELECT c.relname, c.reltuples
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE c.relkind = 'r'
      AND n.nspname NOT IN ('pg_catalog', 'information_schema')
    ORDER BY n.nspname, c.relname
"""

INT64_MAX = 2**63 - 1


def row_count(reltuples: float) -> int:
    """A reltuples estimate as the estimator's integer count: rounded, with
    -1 (never analysed) and any other negative value read as 0."""
    if math.isnan(reltuples) or reltuples <= 0:
        return 0
    if reltuples >= INT64_MAX:
        return INT64_MAX
    return round(reltuples)


def relname(value: object) -> str:
    """A name as the driver returns it: str, or bytes from a database whose
    encoding is SQL_ASCII, which the driver does not decode."""
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    return str(value)


def read_catalog(dsn: str) -> list[tuple[str, int]]:
    """(relname, row count) of every user table of the database at ``dsn``."""
    try:
        import psycopg
    except ImportError as exc:
        raise SystemExit(
            "pipeline_demo: --dsn needs psycopg 3 (pip install 'psycopg[binary]')"
        ) from exc
    try:
        with psycopg.connect(dsn, connect_timeout=10) as conn:
            rows = conn.execute(CATALOG_SQL).fetchall()
    except psycopg.Error as exc:
        raise SystemExit(f"pipeline_demo: cannot read pg_class: {exc}") from exc
    return [(relname(name), row_count(float(reltuples))) for name, reltuples in rows]


def table(headers: Sequence[str], rows: Iterable[Sequence[object]]) -> str:
    """Rows as an aligned text table: the first column left-aligned, the
    others right-aligned."""
    cells = [[str(value) for value in row] for row in rows]
    widths = [max([len(h), *(len(row[i]) for row in cells)]) for i, h in enumerate(headers)]

    def line(values: Sequence[str]) -> str:
        padded = [
            value.ljust(width) if i == 0 else value.rjust(width)
            for i, (value, width) in enumerate(zip(values, widths, strict=True))
        ]
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join("-" * (width + 2) for width in widths) + "|"
    return "\n".join([line(headers), rule, *(line(row) for row in cells)])


def join_road(catalog: list[tuple[str, int]], join_clause: list[str], epsilon: float) -> None:
    estimator = _talvex_join.TableSizeEstimator(epsilon)
    estimator.load(catalog)
    print(f"== join road: {estimator.table_count} tables, epsilon={estimator.epsilon}")
    entries = estimator.heap_snapshot()
    print(table(["table", "noisy size"], [(e.table_name, e.noisy_size) for e in entries]))
    print("\njoin order of", ", ".join(join_clause) if join_clause else "(no tables)")
    for position, name in enumerate(estimator.join_order(join_clause), start=1):
        noisy = estimator.noisy_size(name)
        print(f"  {position}. {name}" + ("  (not in the catalog)" if noisy < 0 else ""))


def indented(text: str) -> str:
    return "\n".join("    " + line for line in text.strip("\n").splitlines())


def query_road(true_count: int, epsilon: float, delta: float) -> None:
    print("\n== query road")
    print("original:")
    print(indented(QUERY))
    raw = _ruvadarada.dp_resize(QUERY, true_count, epsilon, delta)
    print("raw dp_resize, for comparison (it reads no SQL; PostgreSQL rejects this):")
    print(indented(raw))
    padded = ruvadarada_sql.pad(QUERY, REWRITES)
    skipped = ", ".join(f"{s.rewrite} ({s.reason})" for s in padded.skipped) or "none"
    print(f"padded with {', '.join(padded.applied)}; skipped {skipped}:")
    print(indented(padded.sql))
    released = ruvadarada_sql.resize(padded.sql, true_count, epsilon, delta)
    print(f"released (true count {true_count}, epsilon={epsilon}, delta={delta}):")
    print(indented(released))
    try:
        ruvadarada_sql.resize(REFUSED, true_count, epsilon, delta)
    except ruvadarada_sql.UnboundedQueryError as refusal:
        print(f"refused: {ruvadarada_sql.normalize(REFUSED)}")
        print(f"    {refusal}")


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        description="The pipeline's two roads on the embedded sample catalog or on pg_class."
    )
    parser.add_argument(
        "--dsn",
        help="read (relname, reltuples) of the user tables from pg_class of this "
        "database (a libpq connection string) instead of the embedded sample",
    )
    parser.add_argument(
        "--join",
        metavar="T1,T2,...",
        help="the tables of the join clause to order (default: the sample's clause, "
        "or with --dsn every table read)",
    )
    parser.add_argument("--epsilon", type=float, default=0.5, help="join-road budget")
    parser.add_argument("--query-epsilon", type=float, default=1.0)
    parser.add_argument("--delta", type=float, default=1e-5)
    args = parser.parse_args(argv)

    dsn: str | None = args.dsn
    join: str | None = args.join
    if dsn is None:
        catalog = SAMPLE_CATALOG
        print("catalog: embedded sample")
        join_clause = JOIN_CLAUSE
    else:
        catalog = read_catalog(dsn)
        print(f"catalog: pg_class, {len(catalog)} user tables")
        join_clause = [name for name, _ in catalog]
    if join is not None:
        join_clause = [name.strip() for name in join.split(",") if name.strip()]
    join_road(catalog, join_clause, args.epsilon)
    query_road(37, args.query_epsilon, args.delta)


if __name__ == "__main__":
    main()
